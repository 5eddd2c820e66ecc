# ptcm() with delayed entry, interval censoring and a background hazard: the
# extension reaches the extended sampler, the plain fit stays with
# Corvane's, and bad inputs are refused naming the argument.

test_that("each extension reaches the sampler; without one the fit is unchanged", {
  d <- ext_small()
  ns <- asNamespace("Corvane")
  # the sampler's data side for ptcm(formula, data = d, ...)
  data_of <- function(formula, ...) {
    mcall <- match.call(ptcm, as.call(c(quote(ptcm), list(formula, data = quote(d)),
                                        as.list(substitute(list(...)))[-1L])))
    input <- ns$.ptcm_build_frame(formula, NULL, d, , mcall, environment())
    model <- ns$.ptcm_describe(input, 5L, 3L, 100L, ptcm_control(time_max = 30))
    ns$.ptcm_sampler_data(model, input$frame, input$ext$bhazard)
  }
  plain <- data_of(survival::Surv(time, status) ~ x1)
  expect_false(ns$.ptcm_is_extended(plain))
  entry <- data_of(survival::Surv(entry, time, status) ~ x1)
  expect_true(any(entry$entryindex > 0) && all(entry$entryindex <= entry$gridindex))
  itv <- data_of(survival::Surv(left, right, type = "interval2") ~ x1)
  expect_identical(itv$leftindex >= 0, d$status == 1)
  expect_true(all(itv$leftindex < itv$gridindex))
  expect_true(all(itv$status == 0))
  bg <- data_of(survival::Surv(time, status) ~ x1, bhazard = rate)
  # rates per unit of internal time
  scale <- max(d$time[d$status == 1]) / 30
  expect_equal(bg$bhazard, d$rate * scale)
  rt <- data_of(survival::Surv(time, status) ~ x1, bhazard = survival::survexp.us,
                rmap = list(age = age, sex = sex, year = year))
  expect_true(all(rt$bhazard > 0))

  # the fits differ from the plain one, which stays Corvane's
  f0 <- ptcm_quick(survival::Surv(time, status) ~ x1, data = d)
  f1 <- ptcm_quick(survival::Surv(entry, time, status) ~ x1, data = d)
  f2 <- ptcm_quick(survival::Surv(left, right, type = "interval2") ~ x1, data = d)
  f3 <- ptcm_quick(survival::Surv(time, status) ~ x1, data = d, bhazard = rate)
  for (f in list(f1, f2, f3)) {
    expect_s3_class(f, "ptcm")
    expect_false(isTRUE(all.equal(f$draws, f0$draws)))
    expect_true(all(is.finite(f$draws)))
  }
  expect_null(f0$model$extension)
  expect_true(f3$model$extension$background)
  expect_identical(f2$nevent, sum(d$status == 1))
})

test_that("arguments naming columns pass through the dots of a wrapper", {
  d <- ext_small()
  own <- d$rate * 2   # a variable of the wrapper's caller, not a column
  wrap <- function(...) muffle_convergence(muffle_extrapolation(
    ptcm(..., data = d, iter = 200, thin = 1, chains = 1, seed = 1, quiet = TRUE,
         control = ptcm_control(pilot_iter = 200, pilot_runs = 1))))
  rt_map <- quote(list(age = age, sex = sex, year = year))
  fits <- list(
    column = wrap(survival::Surv(time, status) ~ x1, bhazard = rate),
    variable = wrap(survival::Surv(time, status) ~ x1, bhazard = own),
    ratetable = wrap(survival::Surv(time, status) ~ x1, bhazard = survival::survexp.us,
                     rmap = list(age = age, sex = sex, year = year)),
    short = wrap(survival::Surv(time, status) ~ x1, short = ~ x2, subset = x1 > -1))
  expect_identical(fits$column$frame[["(bhazard)"]], d$rate)
  expect_identical(fits$variable$frame[["(bhazard)"]], own)
  expect_identical(fits$ratetable$frame[["(rmap.year)"]], d$year)
  expect_identical(fits$ratetable$model$extension$rmap, rt_map)
  expect_identical(fits$short$model$names$short, "x2")
  expect_identical(nrow(fits$short$frame), sum(d$x1 > -1))
  # the stored call holds the expressions, not the wrapper's ..1, ..2
  for (f in fits) expect_false(any(grepl("^[.][.][0-9]+$", all.names(f$call))))
  again <- muffle_convergence(update(fits$short, iter = 300))
  expect_identical(again$model$names$short, "x2")
  expect_identical(nrow(again$frame), nrow(fits$short$frame))
})

test_that("bad extension inputs are refused naming the argument", {
  d <- ext_small()
  d$neg <- -d$rate
  d$miss <- replace(d$rate, 3, NA)
  d$late <- d$time + 1
  d$bad_left <- d$left + 10
  d$sexnum <- 7
  cases <- list(
    list(quote(ptcm(survival::Surv(late, time, status) ~ x1, data = d)), "formula",
         "entry time must be before the exit time"),
    list(quote(ptcm(survival::Surv(bad_left, right, type = "interval2") ~ x1, data = d)),
         "formula", "left > right"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = neg)), "bhazard",
         ">= 0"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = miss)), "bhazard",
         "missing"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = "a")), "bhazard",
         "numeric"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = rate[-1])),
         "bhazard", "one rate per observation"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = survival::survexp.us)),
         "rmap", "must map"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = survival::survexp.us,
                    rmap = list(age = age, sex = sex))), "rmap", "year"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = survival::survexp.us,
                    rmap = list(age = age, sex = sexnum, year = year))), "rmap", "sex"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = survival::survexp.us,
                    rmap = list(age = age, sex = x1, year = year))), "rmap", "does not know"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, rmap = list(age = age))),
         "rmap", "without a ratetable"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    label <- deparse1(case[[1]])
    expect_s3_class(err, "corvane_input_error")
    expect_identical(err$arg, case[[2]], label = label)
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE, label = label)
  }
})

test_that("relative survival fits report net quantities and all-cause survival", {
  d <- ext_small()
  f <- suppressWarnings(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = survival::survexp.us,
            rmap = list(age = age, sex = sex, year = year), iter = 200, thin = 1, chains = 2,
            seed = 1, quiet = TRUE, control = ptcm_control(pilot_iter = 200, pilot_runs = 2)))
  # (200 iterations do not converge; summary() says so)
  expect_output(print(suppressWarnings(summary(f))), "Relative (net) cure fraction", fixed = TRUE)
  nd <- data.frame(x1 = c(0, 1), age = c(50, 75) * 365.25, sex = c("male", "female"),
                   year = as.Date(c("2001-03-01", "2004-06-30")))
  net <- predict(f, nd, type = "survival", times = c(0, 2))
  all <- predict(f, nd, type = "survival", times = c(0, 2), allcause = TRUE)
  bs <- survival::survexp(t ~ 1, data = transform(nd, t = 2), ratetable = survival::survexp.us,
                          rmap = list(age = age, sex = sex, year = year),
                          method = "individual.s")
  bs <- unname(bs)
  expect_equal(all$estimate, net$estimate * c(1, bs[1], 1, bs[2]))
  expect_equal(all$upper, net$upper * c(1, bs[1], 1, bs[2]))
  draws <- predict(f, nd, type = "survival", times = 2, allcause = TRUE, summary = FALSE)
  expect_equal(apply(draws, c(2, 3), mean)[, 1], all$estimate[c(2, 4)], ignore_attr = TRUE)
  err <- tryCatch(predict(f, nd, type = "cure", allcause = TRUE), error = identity)
  expect_s3_class(err, "corvane_input_error")
  # the plot draws net survival against the Pohar-Perme estimate when relsurv
  # is there, and left-truncated fits against Kaplan-Meier with delayed entry
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(f))
  e <- ptcm_quick(survival::Surv(entry, time, status) ~ x1, data = d)
  expect_silent(plot(e))
})

test_that("bad population and covariate values are refused before sampling and in predict()", {
  d <- ext_small()
  d$age_years <- d$age / 365.25
  d$age_neg <- replace(d$age, 4, -365)
  d$age_inf <- replace(d$age, 4, Inf)
  d$year_bare <- as.numeric(format(d$year, "%Y"))
  d$x_inf <- replace(d$x1, 5, -Inf)
  rt_fit <- function(age = quote(age), year = quote(year), formula = quote(survival::Surv(time, status) ~ x1))
    bquote(ptcm(.(formula), data = d, bhazard = survival::survexp.us,
                rmap = list(age = .(age), sex = sex, year = .(year)), iter = 200, thin = 1,
                quiet = TRUE))
  fits <- list(
    list(rt_fit(age = quote(age_years)), "rmap", "`age` (age_years) looks like years"),
    list(rt_fit(age = quote(age_neg)), "rmap", "`age` (age_neg) must be 0 or more"),
    list(rt_fit(age = quote(age_inf)), "rmap", "`age` (age_inf) must be finite"),
    list(rt_fit(year = quote(year_bare)), "rmap", "`year` (year_bare) looks like calendar years"),
    list(rt_fit(formula = quote(survival::Surv(time, status) ~ x_inf)), "formula", "'x_inf'"))
  # a relative survival fit with a short-term covariate, and a variable of
  # the formula's environment that newdata must not borrow
  sex <- c("male", "female", "male")
  f <- ptcm_quick(survival::Surv(time, status) ~ x1, data = d, short = ~ x2,
                  bhazard = survival::survexp.us, rmap = list(age = age, sex = sex, year = year))
  nd <- data.frame(x1 = c(0, 1), x2 = c(0.5, -0.5), age = c(50, 75) * 365.25,
                   sex = c("male", "female"), year = as.Date(c("2001-03-01", "2004-06-30")))
  allcause <- function(newdata)
    bquote(predict(f, .(newdata), type = "survival", times = 1, allcause = TRUE))
  preds <- list(
    list(quote(predict(f, transform(nd, x1 = c(-Inf, 1)), type = "cure")), "newdata", "'x1'"),
    list(quote(predict(f, transform(nd, x2 = c(0, Inf)), type = "survival", times = 1)),
         "newdata", "'x2'"),
    list(allcause(quote(nd[, names(nd) != "sex"])), "newdata", "has no column `sex`"),
    list(allcause(quote(transform(nd, sex = c("m", "female")))), "newdata", "`sex` takes value(s)"),
    list(allcause(quote(transform(nd, sex = c(NA, "female")))), "newdata", "`sex` has missing"),
    list(allcause(quote(transform(nd, age = c(50, 75)))), "newdata", "`age` looks like years"),
    list(allcause(quote(transform(nd, age = c(-1, Inf)))), "newdata", "`age` must be finite"),
    list(allcause(quote(transform(nd, year = c(2001, 2004)))), "newdata",
         "`year` looks like calendar years"))
  for (case in c(fits, preds)) {
    label <- deparse1(case[[1]])
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_s3_class(err, "corvane_input_error")
    expect_identical(err$arg, case[[2]], label = label)
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE, label = label)
  }
  # the table's own level names in another case, and codes, are the levels
  # the fit took: all-cause survival is the same
  same <- predict(f, nd, type = "survival", times = 1, allcause = TRUE)
  expect_equal(predict(f, transform(nd, sex = c("Male", "FEMALE")), type = "survival",
                       times = 1, allcause = TRUE), same)
  expect_equal(predict(f, transform(nd, sex = 1:2), type = "survival", times = 1,
                       allcause = TRUE), same)
})

test_that("with a ratetable the domain ends where the deaths exceed the background's no more", {
  ns <- asNamespace("Corvane")
  # excess deaths in the first 100 days only, background deaths (1 per 1000
  # per day) to the end of the follow-up
  withr::with_seed(3, {
    n <- 2000
    tb <- rexp(n, 1e-3)
    te <- ifelse(runif(n) < 0.5, runif(n, 0, 100), Inf)
  })
  time <- pmin(tb, te, 2000)
  status <- as.integer(pmin(tb, te) <= 2000)
  end <- ns$.ptcm_excess_end(time, status, rep(1e-3, n), rep(1e-3, n))
  expect_gt(end, 80)
  expect_lt(end, 400)
  # within one sd of the background's noise the end comes no later
  expect_lte(ns$.ptcm_excess_end(time, status, rep(1e-3, n), rep(1e-3, n), band = 1), end)
  # without a background it is the last event
  expect_equal(ns$.ptcm_excess_end(time, status, double(n), double(n)), max(time[status == 1]))
  # a fit: deaths after the end of the domain have the background hazard
  # alone, log h*(t) - lambda F(t_end)
  withr::with_seed(4, {
    m <- 300
    d <- data.frame(x1 = rnorm(m), age = round(runif(m, 60, 80)) * 365.25,
                    sex = sample(c("male", "female"), m, replace = TRUE),
                    year = as.Date("1990-01-01") + round(runif(m, 0, 3000)))
    h0 <- ns$.ptcm_rt_hazard(survival::survexp.us, d[c("age", "sex", "year")], double(m))
    tb <- rexp(m, h0)
    te <- ifelse(runif(m) < 0.5, rexp(m, 1 / 200), Inf)
  })
  d$time <- pmin(tb, te, 6000)
  d$status <- as.integer(pmin(tb, te) <= 6000)
  f <- ptcm_quick(survival::Surv(time, status) ~ x1, data = d, bhazard = survival::survexp.us,
                  rmap = list(age = age, sex = sex, year = year))
  t_end <- ns$.ptcm_t_end(f)
  expect_lt(t_end, max(d$time[d$status == 1]) / 2)
  late <- which(d$status == 1 & d$time > t_end)
  expect_gt(length(late), 10)
  rate <- ns$.ptcm_rt_hazard(survival::survexp.us, d[late, c("age", "sex", "year")],
                                    d$time[late])
  # the sampler takes them as censored there: their term log h* is constant
  all_rates <- ns$.ptcm_rt_hazard(survival::survexp.us, d[c("age", "sex", "year")], d$time)
  expect_equal(ns$.ptcm_sampler_data(f$model, f$frame, all_rates)$status[late], rep(0L, length(late)))
  cure <- predict(f, d[late, ], type = "cure", summary = FALSE)
  expect_equal(log_lik(f)[, late], sweep(log(cure), 2, log(rate), "+"),
               ignore_attr = TRUE)
})
