# fitted(), residuals(), model.matrix() and prior_summary() of ptcm fits.

test_that("fitted and residuals are the survival and cumulative hazard at the observed times", {
  fit <- point_fit(fixture_fit("short"))
  f <- fitted(fit)
  r <- residuals(fit)
  expect_length(f, fit$n)
  # at a single posterior point the Cox-Snell residual is -log S(t_i)
  expect_equal(unname(r), unname(-log(f)), tolerance = 1e-12)
  expect_equal(unname(residuals(fit, type = "martingale")), unname(fit$y[, 2] - r))
  # fitted survival is predict()'s survival at each row's own time
  d <- fit$frame
  nd <- data.frame(x = d$x, g = d$g, z = d$z)
  for (i in c(1L, 50L)) {
    p <- predict(fit, nd[i, ], type = "survival", times = fit$y[i, 1])
    expect_equal(unname(f[i]), p$estimate)
  }
  cure <- fitted(fit, type = "cure")
  expect_true(all(cure <= f + 1e-12))
  expect_error(residuals(fit, type = "deviance"), class = "corvane_input_error")
})

test_that("na.exclude pads fitted values and residuals to the rows given", {
  d <- ptcm_small()
  d$x2[c(3, 10)] <- NA
  fit <- ptcm_quick(data = d, na.action = na.exclude)
  expect_identical(fit$n, nrow(d) - 2L)
  for (v in list(residuals(fit), fitted(fit))) {
    expect_length(v, nrow(d))
    expect_identical(unname(which(is.na(v))), c(3L, 10L))
  }
  omit <- ptcm_quick(data = d)
  expect_length(residuals(omit), nrow(d) - 2L)
})

test_that("fitted values and residuals are formed per distinct row, in blocks, as from all draws", {
  d <- ptcm_small()
  d$x2 <- round(d$x2)          # repeated rows
  fit <- ptcm_quick(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ grp)
  ds <- Corvane:::.ptcm_draw_set(fit)
  dat <- Corvane:::.ptcm_fit_data(fit)
  fac <- Corvane:::.ptcm_factors(dat$X, dat$Z, ds)
  C <- Corvane:::.ptcm_grid_cumhaz(fit, ds$theta)
  H <- fac$lambda * Corvane:::.ptcm_promotion(C[dat$gridindex, , drop = FALSE], fac$ez)
  full <- list(cumhaz = rowMeans(H), survival = rowMeans(exp(-H)),
               cure = rowMeans(Corvane:::.ptcm_cure_draws(fit, dat$X, dat$Z)$cure))
  for (what in names(full))
    for (budget in c(2^22, 1))   # one block, and one row per block
      expect_identical(Corvane:::.ptcm_own_mean(fit, what, budget = budget), unname(full[[what]]),
                       info = paste(what, budget))
})

test_that("model.matrix gives the designs on the covariates' scale", {
  fit <- fixture_fit("short")
  X <- model.matrix(fit)
  expect_identical(colnames(X), c("(Intercept)", "x", "gb"))
  expect_equal(unname(X[, "x"]), fit$frame$x)
  expect_equal(unname(X[, "gb"]), as.double(fit$frame$g == "b"))
  Z <- model.matrix(fit, part = "short")
  expect_identical(colnames(Z), "z")
  expect_identical(ncol(model.matrix(fixture_fit("long"), part = "short")), 0L)
})

test_that("prior_summary translates the coefficient priors to the covariates' scale", {
  fit <- fixture_fit("short")
  ps <- prior_summary(fit)
  expect_s3_class(ps, "prior_summary.ptcm")
  sdp <- fit$sampler$prior$sd
  expect_equal(ps$sd[ps$parameter == "beta[x]"], sdp / sd(fit$frame$x))
  expect_equal(ps$sd[ps$parameter == "gamma[z]"], sdp / sd(fit$frame$z))
  expect_equal(ps$sd[ps$parameter == "beta[(Intercept)]"], sdp)
  expect_true(all(c("theta", "tau", "delta") %in% ps$parameter))
  expect_true(any(grepl("tau +~ gamma", capture.output(print(ps)))))
})
