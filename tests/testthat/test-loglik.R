# Pointwise log-likelihood against the library's log-posterior, and the loo
# methods built on it.

test_that("log_lik row sums are the log-likelihood part of logpost_ at each draw", {
  fit <- fixture_fit("short")
  ll <- log_lik(fit)
  expect_identical(dim(ll), c(length(fit$internal$tau), fit$n))
  sp <- fit$model$spline
  des <- Corvane:::.ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  u <- fit$y[, 1] / fit$model$time$scale
  Btime <- Corvane:::.ptcm_bspline(u, sp)
  Bgrid <- Corvane:::.ptcm_bspline(sp$grid, sp)
  gi <- Corvane:::.ptcm_time_index(fit$model, fit$y[, 1])
  n <- fit$n
  for (s in c(1L, 77L, nrow(ll))) {
    # tau = 0 and an infinite prior sd leave the log-likelihood alone
    lp <- native_logpost(n, fit$y[, 2], sp$ncoef, fit$internal$theta[s, ], Btime, Bgrid,
                         sp$ngrid, sp$gridstep, gi, diag(sp$ncoef), 0, des$X,
                         fit$internal$beta[s, ], ncol(des$X), des$Z,
                         fit$internal$gamma[s, ], ncol(des$Z), Inf)
    # (log_lik's event densities are per unit of the data's time)
    expect_lt(abs(sum(ll[s, ]) + fit$nevent * log(fit$model$time$scale) - lp), 1e-10)
  }
  # a censored row contributes exactly -lambda F
  i <- which(fit$y[, 2] == 0)[1]
  lam <- exp(drop(des$X[i, ] %*% fit$internal$beta[1, ]))
  C <- cumsum(exp(Bgrid %*% fit$internal$theta[1, ]) * sp$gridstep)
  H <- C[gi[i]] * exp(sum(des$Z[i, ] * fit$internal$gamma[1, ]))
  expect_equal(unname(ll[1, i]), -lam * (1 - exp(-H)), tolerance = 1e-12)
})

test_that("log_lik is the density per unit of the data's time, whatever the internal unit", {
  # at a one-point posterior an event row contributes log(h S) and a
  # censored one log S, with the population hazard predicted per unit of
  # the data's time (the internal unit differs from it by the time scale)
  fit <- point_fit(fixture_fit("short"), ndraw = 1L)
  expect_gt(abs(log(fit$model$time$scale)), 0.5)
  p <- own_time_predictions(fit)
  expect_equal(drop(log_lik(fit)),
               ifelse(fit$y[, 2] == 1, log(p$hazard), 0) + log(p$survival),
               tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("loo, waic and loo_compare work on fits, with chain-based efficiencies", {
  a <- fixture_fit("long")
  b <- fixture_fit("short")
  la <- suppressWarnings(loo(a))
  expect_s3_class(la, "psis_loo")
  expect_identical(dim(la$pointwise)[1], a$n)
  # the relative efficiencies come from the two chains
  ll <- log_lik(a)
  r <- loo::relative_eff(exp(ll), chain_id = rep(1:2, each = dim(a$draws)[1]))
  expect_equal(la$diagnostics$n_eff, suppressWarnings(loo::loo(ll, r_eff = r))$diagnostics$n_eff)
  expect_length(loo::pareto_k_values(la), a$n)
  expect_true(any(grepl("Pareto k", capture.output(print(la)))))
  w <- suppressWarnings(waic(a))
  expect_s3_class(w, "waic")
  expect_equal(w$estimates["elpd_waic", "Estimate"],
               sum(log(colMeans(exp(ll)))) - sum(apply(ll, 2, var)))
  cmp <- suppressWarnings(loo_compare(a, b))
  expect_setequal(rownames(cmp), c("a", "b"))
  expect_equal(unname(cmp[1, "elpd_diff"]), 0)
  expect_error(loo_compare(a, fixture_fit("plain")$call), class = "corvane_input_error")
})

test_that("the generics of rstantools find the methods", {
  skip_if_not_installed("rstantools")
  fit <- fixture_fit("plain")
  expect_identical(rstantools::log_lik(fit), log_lik(fit))
  expect_identical(rstantools::posterior_predict(fit, ndraws = 3, seed = 1),
                   posterior_predict(fit, ndraws = 3, seed = 1))
  expect_identical(rstantools::prior_summary(fit), prior_summary(fit))
})
