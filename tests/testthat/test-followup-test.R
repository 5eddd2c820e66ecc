# The tests of sufficient follow-up: followup_test() on a formula or a fit,
# the practical test's Grenander tail and Maller and Zhou's statistic.

fut <- function(name) get(name, envir = asNamespace("Corvane"))

# Promotion time cure data (Weibull promotion time, shape 1.2) with uniform
# censoring up to `cmax`: 8 leaves a long plateau with hundreds at risk,
# 1.5 ends the follow-up while a third of the uncured's events are to come.
fut_sim <- function(n, cmax, seed, cure = 0.4) {
  withr::with_seed(seed, {
    theta <- -log(cure)
    Ft <- -log(1 - stats::runif(n) * (1 - cure)) / theta
    t <- (-log(1 - Ft))^(1 / 1.2)
    t[stats::runif(n) < cure] <- Inf
    c <- stats::runif(n, 0, cmax)
    data.frame(time = pmin(t, c), status = as.integer(t <= c),
               g = rep(c("a", "b"), length.out = n))
  })
}

test_that("the least concave majorant and the extrapolated tail", {
  h <- fut(".ptcm_fut_lcm")(c(0, 1, 2, 3, 4), c(0, 0.5, 0.6, 0.9, 1))
  expect_equal(h$x, c(0, 1, 3, 4))
  expect_equal(h$slope, c(0.5, 0.2, 0.1))
  # an exponential density in the tail is extrapolated exactly: cure 0.4,
  # uncured Exp(1), follow-up to 2 gives 1 - F_u(2) = exp(-2)
  t <- seq(0.001, 2, by = 0.001)
  curve <- list(time = t, surv = 1 - 0.6 * (1 - exp(-t)), tau = 2)
  curve$S_tau <- curve$surv[length(t)]
  tail <- fut(".ptcm_fut_tail")
  est <- tail(curve, 0.5)
  expect_equal(est[["statistic"]], exp(-2), tolerance = 1e-3)
  expect_equal(est[["F0"]], 0.6 * (1 - exp(-est[["tau0"]])))
  expect_lte(est[["F0"]], 0.5 * (1 - curve$S_tau))
  # a level stretch of 1 after the last event leaves exp(-1) of the mass
  curve$tau <- 3
  expect_equal(tail(curve, 0.5)[["statistic"]], exp(-3) / (1 - exp(-2) + exp(-3)),
               tolerance = 5e-3)
  # no decay over the tail: unbounded; no events: nothing to estimate
  flat <- list(time = 1:10, surv = 1 - (1:10) / 20, tau = 10, S_tau = 0.5)
  expect_identical(tail(flat, 0.5)[["statistic"]], 1)
  expect_true(is.na(tail(list(time = double(0), surv = double(0), tau = 5, S_tau = 1), 0.5)[["statistic"]]))
})

test_that("each kind of data is tested on its own estimate", {
  d <- ext_small()
  curve <- fut(".ptcm_fut_curve")
  at <- function(f, t) summary(f, times = t, extend = TRUE)$surv
  # delayed entry: Kaplan-Meier with risk sets entry < t <= exit
  ce <- curve(list(time = d$time, status = d$status, entry = d$entry))
  km <- survival::survfit(survival::Surv(entry, time, status) ~ 1, data = d)
  expect_equal(ce$surv, at(km, ce$time))
  # a background: Ederer II net survival, the follow-up check's at every
  # event time; rate 0 is the Kaplan-Meier estimate
  cb <- curve(list(time = d$time, status = d$status, rate = d$rate))
  ed <- vapply(cb$time, function(u) Corvane:::.ptcm_net_ederer(d$time, d$status == 1,
                                                               double(nrow(d)), d$rate, u), 0)
  expect_equal(cb$surv, ed)
  # its tail ends at the last excess event, not at the last death
  last <- fut(".ptcm_fut_last_event")(list(time = d$time, status = d$status, rate = 5 * d$rate))
  cb5 <- curve(list(time = d$time, status = d$status, rate = 5 * d$rate))
  expect_lt(last, max(d$time[d$status == 1]))
  expect_identical(fut(".ptcm_fut_tail")(cb5, 0.5)[["t_star"]], last)
  c0 <- curve(list(time = d$time, status = d$status, rate = 0 * d$rate))
  expect_equal(c0$surv, at(survival::survfit(survival::Surv(time, status) ~ 1, data = d), c0$time))
  # intervals: Turnbull's estimate on the grid of the follow-up check
  # (survfit's there), with iterations that end
  left <- ifelse(d$status == 1, d$left, NA)
  ci <- curve(list(time = d$time, status = 0 * d$status, left = left))
  tb <- turnbull_survfit(ifelse(is.na(left), d$time, left),
                         ifelse(is.na(left), Inf, d$time), max(d$time[!is.na(left)]))
  expect_equal(ci$surv, at(tb, ci$time), tolerance = 1e-3)   # survfit stops at 5e-5
  expect_equal(ci$S_tau, at(tb, max(d$time)), tolerance = 1e-3)
  # the estimate each result names, and Maller and Zhou's test is not
  # available on intervals
  kinds <- list(
    list(f = survival::Surv(time, status) ~ 1, est = "Kaplan-Meier"),
    list(f = survival::Surv(entry, time, status) ~ 1, est = "Kaplan-Meier (risk sets from entry)"),
    list(f = survival::Surv(left, right, type = "interval2") ~ 1, est = "Turnbull"))
  for (k in kinds) {
    r <- withr::with_seed(1, followup_test(k$f, data = d, nboot = 19))
    expect_identical(unique(r$table$estimate), k$est)
  }
  expect_true(all(is.na(r$table[r$table$method == "maller_zhou", c("statistic", "p.value")])))
  expect_match(capture.output(print(r)), "not available for interval-censored data", all = FALSE)
  r <- withr::with_seed(1, followup_test(survival::Surv(time, status) ~ 1, data = d,
                                         bhazard = rate, nboot = 19))
  expect_identical(unique(r$table$estimate), "Ederer II net survival")
})

test_that("Maller and Zhou's q_n counts the events in (2 t* - t_(n), t*]", {
  d <- data.frame(time = c(1, 2, 3, 4, 5, 6, 10), status = c(1, 1, 1, 1, 0, 1, 0))
  r <- withr::with_seed(1, followup_test(survival::Surv(time, status) ~ 1, data = d,
                                         method = "maller_zhou", nboot = 99))
  expect_identical(r$table$method, "maller_zhou")
  expect_equal(r$table$statistic, 3 / 7)   # events at 3, 4, 6 in (2, 6]
  expect_equal(r$tests[[1L]]$parameter[["N_n"]], 3)
  expect_gte(r$table$p.value, 1 / 100)
  # with a background its expected deaths in the window are taken off:
  # rate 0.01 over the time at risk in (2, 6] of every row, 11 in all
  d$rate <- 0.01
  q <- fut(".ptcm_fut_mz_q")(list(time = d$time, status = d$status, rate = d$rate), 6)
  expect_equal(q[["E"]], 0.01 * (0 + 0 + 1 + 2 + 3 + 4 + 4))
  expect_equal(q[["q"]], (3 - q[["E"]]) / 7)
})

test_that("a long plateau is found sufficient, follow-up that stops mid-way is not", {
  plateau <- fut_sim(400, cmax = 8, seed = 11)
  short <- fut_sim(400, cmax = 1.5, seed = 12)
  test <- function(d) withr::with_seed(5, followup_test(survival::Surv(time, status) ~ 1,
                                                        data = d, nboot = 199))$table
  p <- test(plateau)
  s <- test(short)
  expect_identical(p$decision, c("sufficient", "sufficient"))
  expect_identical(s$decision, c("not shown", "not shown"))
  expect_lt(p$statistic[1], 0.05)
  expect_gt(s$statistic[1], 0.05)
  expect_gt(s$p.value[1], 0.5)
  # a stricter threshold asks more of the same plateau
  strict <- withr::with_seed(5, followup_test(survival::Surv(time, status) ~ 1, data = plateau,
                                              method = "practical", epsilon = 1e-6,
                                              nboot = 199))$table
  expect_gt(strict$p.value, p$p.value[1])
})

test_that("groups are tested on their own, a small one included", {
  d <- fut_sim(300, cmax = 8, seed = 3)
  d <- rbind(d, data.frame(time = c(0.5, 1, 2), status = c(1, 0, 1), g = "c"))
  r <- withr::with_seed(2, followup_test(survival::Surv(time, status) ~ g, data = d,
                                         nboot = 19))$table
  expect_identical(r$group, rep(c("g=a", "g=b", "g=c"), each = 2))
  expect_identical(r$n, rep(c(150L, 150L, 3L), each = 2))
  one <- withr::with_seed(2, followup_test(survival::Surv(time, status) ~ 1,
                                           data = d[d$g == "b", ], nboot = 19))$table
  expect_equal(r$statistic[r$group == "g=b"], one$statistic)
  expect_identical(r$decision[r$group == "g=c"], c("not shown", "not shown"))
  expect_error(followup_test(survival::Surv(time, status) ~ time, data = d),
               "must come from categorical variables", class = "corvane_input_error")
})

test_that("no events, all events and ties at the end", {
  run <- function(time, status) withr::with_seed(1, followup_test(
    survival::Surv(time, status) ~ 1, data = data.frame(time = time, status = status),
    nboot = 19))
  none <- run(1:20, rep(0, 20))
  expect_true(all(is.na(none$table$statistic)))
  expect_identical(none$table$decision, c("not shown", "not shown"))
  expect_match(capture.output(print(none)), "note: no tail to estimate", all = FALSE)
  for (r in list(run(1:20, rep(1, 20)), run(c(1:20, 20, 20), c(rep(1, 20), 0, 0)))) {
    expect_identical(r$table$decision, c("not shown", "not shown"))
    expect_identical(r$table$statistic[1], 1)
  }
})

test_that("a fit is tested on the data it was fitted to, of every kind", {
  skip_on_cran()
  d <- ext_small()
  cases <- list(
    list(f = survival::Surv(time, status) ~ x1, args = list()),
    list(f = survival::Surv(entry, time, status) ~ x1, args = list()),
    list(f = survival::Surv(left, right, type = "interval2") ~ x1, args = list()),
    list(f = survival::Surv(time, status) ~ x1, args = list(bhazard = quote(rate))),
    list(f = survival::Surv(time, status) ~ x1,
         args = list(bhazard = survival::survexp.us, rmap = quote(list(age = age, sex = sex, year = year)))))
  for (k in cases) {
    fit <- suppressWarnings(do.call(ptcm_quick, c(list(k$f, data = d), k$args)))
    from_fit <- withr::with_seed(4, followup_test(fit, nboot = 19))$table
    f1 <- k$f
    f1[[3L]] <- 1
    from_data <- withr::with_seed(4, do.call(followup_test, c(list(f1, data = d, nboot = 19),
                                                               k$args)))$table
    from_data$group <- NA_character_
    expect_equal(from_fit, from_data)
  }
  by <- withr::with_seed(4, followup_test(fit, by = ~ I(x1 > 0), nboot = 19))$table
  expect_identical(unique(by$group), c("I(x1 > 0)=FALSE", "I(x1 > 0)=TRUE"))
  expect_equal(sum(by$n) / 2, nrow(d))
  expect_error(followup_test(fit, by = "x1"), class = "corvane_input_error")
  expect_error(followup_test(fit, by = ~ absent), "absent", class = "corvane_input_error")
})

test_that("bad arguments are input errors that name the argument", {
  d <- fut_sim(50, cmax = 3, seed = 1)
  f <- survival::Surv(time, status) ~ 1
  bad <- list(
    list(args = list(f, d, method = "mz"), arg = "method"),
    list(args = list(f, d, level = 1), arg = "level"),
    list(args = list(f, d, epsilon = 0), arg = "epsilon"),
    list(args = list(f, d, quantile = 1.5), arg = "quantile"),
    list(args = list(f, d, nboot = 5), arg = "nboot"),
    list(args = list(~ time, d), arg = "x"),
    list(args = list(f, as.list(d)), arg = "data"),
    list(args = list(time ~ 1, d), arg = "x"),
    list(args = list(f, d, bhazard = 1:3), arg = "bhazard"),
    list(args = list(f, d, nbot = 99), arg = "..."))
  for (b in bad) {
    e <- tryCatch(do.call(followup_test, b$args), corvane_input_error = function(e) e)
    expect_s3_class(e, "corvane_input_error")
    expect_identical(e$arg, b$arg)
  }
})

test_that("the result prints like htest and tidies to its table", {
  d <- fut_sim(200, cmax = 8, seed = 7)
  r <- withr::with_seed(1, followup_test(survival::Surv(time, status) ~ 1, data = d, nboot = 19))
  out <- capture.output(print(r))
  expect_match(out, "Test of practically sufficient follow-up", all = FALSE)
  expect_match(out, "Maller and Zhou's test of sufficient follow-up", all = FALSE)
  expect_match(out, "alternative hypothesis: true probability of an event after the end of follow-up \\(uncured\\) is less than 0.05",
               all = FALSE)
  expect_match(out, "^decision at level 0.05: ", all = FALSE)
  expect_s3_class(r$tests[[1L]], "htest")
  expect_identical(tidy(r), r$table)
  expect_named(r$table, c("group", "method", "statistic", "p.value", "decision", "level", "n",
                          "events", "estimate", "last_event", "tau", "epsilon", "quantile",
                          "tau0"))
  expect_error(tidy(r, conf.int = TRUE), class = "corvane_input_error")
})
