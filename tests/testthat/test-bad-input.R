# Bad input, case by case: each is refused or reported with a classed
# condition that names the variable and what was expected; and covariates
# far outside the data give the predictions their limits, not NaN.

test_that("extreme covariates give the limits of the predictions, and NaN only where undefined", {
  fit <- fixture_fit("short")
  # the signs of beta[x] and gamma[z] in every draw
  sgn <- apply(sign(fit$draws[, , c("beta[x]", "gamma[z]")]), 3L, function(s) unique(as.vector(s)))
  expect_length(sgn, 2L)
  # row 1: lambda = Inf; row 2: lambda = 0 (cure 1); row 3: exp(z'gamma) = Inf;
  # row 4: an ordinary row, to show that the others do not touch it
  nd <- data.frame(x = c(1e5, -1e5, 0, 0.3) * c(sgn[1], sgn[1], 1, 1), g = "a",
                   z = c(0.5, 0.5, 1e5 * sgn[2], 0.5))
  times <- c(0, 1, 4)
  S <- predict(fit, nd, type = "survival", times = times)
  expect_false(anyNA(S$estimate))
  expect_identical(S$estimate[S$time == 0], rep(1, 4))
  expect_identical(S$estimate[S$row == 1 & S$time > 0], c(0, 0))
  expect_identical(S$estimate[S$row == 2], c(1, 1, 1))
  # the ordinary row is the one predicted alone, bit for bit
  expect_identical(S[S$row == 4, -1], `row.names<-`(
    predict(fit, nd[4, ], type = "survival", times = times)[, -1], 10:12))
  # cure 1: the survival of the uncured is the limit (F_end - F(t)) / F_end
  U <- expect_no_warning(predict(fit, nd[1:3, ], type = "uncured_survival", times = times))
  expect_false(anyNA(U$estimate))
  expect_true(all(U$estimate >= 0 & U$estimate <= 1))
  expect_identical(U$estimate[U$time == 0], rep(1, 3))
  expect_true(all(diff(U$estimate[U$row == 2]) < 0))
  for (type in c("hazard", "cure_conditional", "promotion", "rmst"))
    expect_false(anyNA(predict(fit, nd, type = type, times = times)$estimate), info = type)
  expect_false(anyNA(predict(fit, nd, type = "cure")$estimate))
  # one extreme row leaves the standardised hazard defined
  h <- standsurv(fit, newdata = nd, type = "hazard", times = c(0.5, 2))
  expect_false(anyNA(h$estimate))
  # exp(z'gamma) = 0: no one uncured, so their survival is not defined
  nd0 <- data.frame(x = -1e5 * sgn[1], g = "a", z = -1e5 * sgn[2])
  expect_warning(u0 <- predict(fit, nd0, type = "uncured_survival", times = 1),
                 class = "corvane_undefined_warning", regexp = "uncured_survival.*row")
  expect_true(is.nan(u0$estimate))
})

test_that("each bad input is refused with a classed condition naming the variable", {
  fit <- fixture_fit("long")                                # ~ x + g
  d <- sim_cure_data()
  quick <- function(formula, data)
    bquote(ptcm(.(formula), data = .(data), iter = 200, thin = 1, quiet = TRUE))
  dup <- cbind(d, x = d$z)
  fstatus <- transform(d, status = factor(status, labels = c("alive", "dead")))
  iv <- transform(d, l = ifelse(status == 1, time / 2, time), r = ifelse(status == 1, time, NA))
  iv0 <- iv
  cens <- which(d$status == 0)[1:2]
  iv0$l[cens] <- 0                                          # (0, NA]: censored at 0
  iv0inf <- transform(iv0, r = ifelse(is.na(r), Inf, r))
  ivna <- transform(iv, l = NA)                             # logical, all missing
  nd <- data.frame(x = 0.5, g = "b")
  rmap_rt <- function(age, ...)
    Corvane:::.ptcm_rt_check_rmap(survival::survexp.us, list(age = age, sex = rep("male", length(age)),
                                  year = rep(as.Date("2001-01-01"), length(age))), length(age), ...)
  cases <- list(
    list(quote(ptcm_control(foo = 1)), "corvane_input_error", "unused argument: foo"),
    list(quote(summary(fit, foo = 1)), "corvane_input_error", "unused argument: foo"),
    list(quote(tidy(fit, conf.level = 5)), "corvane_input_error", "^`conf.level`"),
    list(quote(augment(fit, conf.level = 5)), "corvane_input_error", "^`conf.level`"),
    list(quick(quote(survival::Surv(time, status) ~ x), quote(dup)), "corvane_input_error",
         "^`data`: has 2 columns named `x`"),
    list(quote(predict(fit, cbind(nd, x = 1), type = "cure")), "corvane_input_error",
         "^`newdata`: has 2 columns named `x`"),
    list(quote(predict(fit, transform(nd, x = "0.5"), type = "cure")), "corvane_input_error",
         "column `x` is text, but the fit read it as numbers"),
    list(quote(standsurv(fit, newdata = transform(nd, x = "0.5"), times = 1)),
         "corvane_input_error", "column `x` is text"),
    list(quote(predict(fit, transform(nd, g = 2), type = "cure")), "corvane_input_error",
         "column `g` is numeric, but it is a factor in the fit; expected its levels \\(a, b\\)"),
    list(quick(quote(survival::Surv(time, status) ~ x), quote(fstatus)), "corvane_input_error",
         "event indicator `status` is a factor \\(levels alive, dead\\).*status == \"dead\""),
    list(quick(quote(survival::Surv(l, r, type = "interval2") ~ x), quote(iv0)),
         "corvane_input_error", paste0("row\\(s\\) ", cens[1], ", ", cens[2],
                                 " are censored at time 0 \\(`l` is 0 and `r`")),
    list(quick(quote(survival::Surv(l, r, type = "interval2") ~ x), quote(iv0inf)),
         "corvane_input_error", paste0("row\\(s\\) ", cens[1], ", ", cens[2], " are censored")),
    list(quick(quote(survival::Surv(l, r, type = "interval2") ~ x), quote(ivna)),
         "corvane_input_error", "left ends `l` are all missing"),
    list(quote(rmap_rt(c(30, 120))), "corvane_input_error", "`age` looks like years"),
    list(quote(Corvane:::.ptcm_rt_check_followup(survival::survexp.us, c(0.5, 4.2))),
         "corvane_units_warning", "all 4.2 or less, but the ratetable counts days"),
    list(quote(standsurv(fit, newdata = data.frame(x = c(0, NA), g = "a"), times = 1)),
         "corvane_missing_warning", "1 of 2 rows with a missing covariate"))
  for (case in cases) {
    label <- deparse1(case[[1]])
    cond <- tryCatch(eval(case[[1]]), condition = function(c) c)
    expect_s3_class(cond, case[[2]])
    expect_s3_class(cond, if (grepl("warning", case[[2]])) "corvane_warning" else "corvane_error")
    expect_match(conditionMessage(cond), case[[3]], label = label)
  }
})

test_that("small ratetable ages are accepted where they are days by construction", {
  rmap_rt <- function(age, ...)
    Corvane:::.ptcm_rt_check_rmap(survival::survexp.us, list(age = age, sex = rep("male", length(age)),
                                  year = rep(as.Date("2001-01-01"), length(age))), length(age), ...)
  expect_identical(rmap_rt(c(0, 0))$age, c(0, 0))                     # newborns
  expect_identical(rmap_rt(c(3, 60), labels = list(age = "agey * 365.241"))$age, c(3, 60))
  withr::with_options(list(corvane.ratetable_days = TRUE), {
    expect_identical(rmap_rt(c(30, 120))$age, c(30, 120))
    expect_no_warning(Corvane:::.ptcm_rt_check_followup(survival::survexp.us, c(0.5, 4.2)))
  })
  expect_no_warning(Corvane:::.ptcm_rt_check_followup(survival::survexp.us, c(20, 2000)))
})
