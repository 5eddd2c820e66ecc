# Prior-only fits: the sampler without observations, for prior predictive
# checks.

test_that("prior_only = TRUE samples the prior and feeds prior predictive draws", {
  d <- ptcm_small()
  expect_warning(
    fit <- ptcm_quick(data = d, prior_only = TRUE, iter = 3000, prior = ptcm_prior(sd = 2),
                      penalty_order = 3),
    class = "corvane_prior_warning")
  expect_true(fit$prior_only)
  # the internal coefficients follow their N(0, 2^2) prior, whatever the data say
  b <- fit$internal$beta
  expect_lt(max(abs(apply(b, 2, sd) - 2)), 0.5)
  expect_lt(max(abs(colMeans(b))), 0.6)
  y <- posterior_predict(fit, ndraws = 50, seed = 1)
  expect_identical(dim(y), c(50L, nrow(d)))
  cure <- predict(fit, d[1:2, ], type = "cure")
  expect_true(all(cure$lower >= 0 & cure$upper <= 1))
  for (f in list(log_lik, loo, residuals))
    expect_error(f(fit), class = "corvane_input_error")
  expect_error(ptcm_quick(data = d, prior_only = NA), class = "corvane_input_error")
  out <- capture.output(suppressWarnings(print(fit)))
  expect_true(any(grepl("Data: none \\(prior only", out)))
  # a first-order penalty has no free direction left: no warning
  expect_no_warning(ptcm_quick(data = d, prior_only = TRUE, penalty_order = 1))
})

test_that("update() refits with changed arguments", {
  dat <- ptcm_small()
  fit <- muffle_convergence(
    ptcm(survival::Surv(time, status) ~ x1 + x2, data = dat, chains = 1, iter = 200,
         thin = 1, seed = 1, quiet = TRUE, control = ptcm_control(pilot_iter = 200, pilot_runs = 1)))
  up <- muffle_convergence(update(fit, . ~ . - x2, iter = 300))
  expect_identical(up$model$names$long, c("(Intercept)", "x1"))
  expect_identical(up$sampler$iter, 300L)
  po <- suppressWarnings(update(fit, prior_only = TRUE))
  expect_true(po$prior_only)
  expect_false(isTRUE(up$prior_only))
})
