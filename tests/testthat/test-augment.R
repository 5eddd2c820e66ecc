# augment(): the data with the predictions and residuals of the fit.

test_that("the fit's own rows get predict()'s summaries and the residuals", {
  fit <- fixture_fit("short")
  a <- augment(fit)
  p <- predict(fit, type = "cure")
  expect_identical(names(a), c(names(fit$frame), ".fitted", ".lower", ".upper", ".resid"))
  expect_equal(a[c(".fitted", ".lower", ".upper")],
               setNames(p[c("estimate", "lower", "upper")], c(".fitted", ".lower", ".upper")))
  expect_equal(a$.resid, unname(residuals(fit)))
  # time-dependent types at each row's own time: fitted()'s survival
  s <- augment(fit, type = "survival", conf.int = FALSE, type.residuals = "martingale")
  expect_equal(s$.time, unname(fit$y[, 1]))
  expect_equal(s$.fitted, unname(fitted(fit, type = "survival")))
  expect_false(".lower" %in% names(s))
  expect_equal(s$.resid, unname(residuals(fit, type = "martingale")))
})

test_that("rows at times of their own agree with predict() in chunks of any size", {
  fit <- fixture_fit("short")
  nd <- sim_cure_data()[1:9, ]
  t <- c(0, 3, 0.2, 1, 1, 7, 0.5, 2.5, 0.05)
  p <- predict(fit, nd, type = "hazard", times = t)
  own <- p[p$time == t[p$row] & !duplicated(p[c("row", "time")]), ]
  b <- augment(fit, newdata = nd, type = "hazard", times = t)
  expect_identical(names(b), c(names(nd), ".time", ".fitted", ".lower", ".upper"))
  expect_equal(b$.fitted, own$estimate)
  expect_equal(b$.upper, own$upper)
  des <- Corvane:::.ptcm_matrices(fit$model, nd)
  nd_draws <- nrow(fit$internal$theta)
  small <- Corvane:::.ptcm_rowwise_summary(fit, des$X, des$Z, "hazard", t, c(0.025, 0.975),
                                           budget = 4 * nd_draws)
  expect_equal(small$estimate, own$estimate)
  expect_equal(augment(fit, newdata = nd, type = "survival", times = 2)$.fitted,
               predict(fit, nd, type = "survival", times = 2)$estimate)
})

test_that("rows the fit left out get NA, and bad requests are input errors", {
  d <- ptcm_small()
  d$x2[c(2, 5)] <- NA
  fit <- ptcm_quick(data = d, na.action = na.exclude)
  a <- augment(fit, data = d)
  expect_identical(nrow(a), nrow(d))
  expect_true(all(is.na(a[c(2, 5), c(".fitted", ".resid")])))
  expect_equal(a$.fitted[-c(2, 5)], augment(fit)$.fitted)
  expect_equal(a$.resid[-c(2, 5)], augment(fit)$.resid)
  cases <- list(
    times = list(newdata = d, type = "survival"),
    times = list(type = "survival", times = 1:3),
    data = list(data = d[1:10, ]),
    data = list(data = d, newdata = d),
    type = list(type = "median"),
    ... = list(interval = "confidence"))
  for (k in seq_along(cases)) {
    e <- tryCatch(do.call(augment, c(list(fit), cases[[k]])), error = identity)
    expect_s3_class(e, "corvane_input_error")
    expect_identical(e$arg, names(cases)[k], info = k)
  }
})

test_that("an interval-censored fit gets its predictions without residuals", {
  fit <- ptcm_quick(survival::Surv(left, right, type = "interval2") ~ x1, data = ext_small())
  a <- augment(fit, type = "survival", times = 1)
  expect_false(".resid" %in% names(a))
  expect_equal(a$.fitted, predict(fit, type = "survival", times = 1)$estimate)
})

test_that("a fit with background rates in a column gets its predictions, without residuals", {
  d <- ptcm_small()
  d$rate <- withr::with_seed(1, stats::rexp(nrow(d), 50))
  fit <- ptcm_quick(survival::Surv(time, status) ~ x1, data = d, bhazard = rate)
  # residuals() refuses such a fit: augment() leaves the column out
  expect_error(residuals(fit), class = "corvane_input_error")
  a <- augment(fit, type = "survival")
  expect_false(".resid" %in% names(a))
  expect_equal(a$.fitted[1:3], vapply(1:3, function(i)
    predict(fit, type = "survival", times = d$time[i])$estimate[i], 0))
})
