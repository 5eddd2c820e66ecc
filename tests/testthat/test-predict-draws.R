# The prediction types at a fixed draw against the closed forms of a
# constant baseline hazard, and the summaries of draws.

# A fit whose every draw is one point with the constant baseline hazard h0
# (per internal time unit): the rectangle rule then gives H0 = h0 k gridstep
# at grid point k, and the continuous model has closed forms.
constant_fit <- function(h0 = 0.02) {
  fit <- point_fit(fixture_fit("short"), ndraw = 3L)
  fit$internal$theta[] <- log(h0)
  fit
}

test_that("each prediction type matches its closed form at a fixed draw", {
  h0 <- 0.02
  fit <- constant_fit(h0)
  sp <- fit$model$spline
  ts <- fit$model$time$scale
  gs <- sp$gridstep
  nd <- data.frame(x = c(-0.5, 1), g = c("a", "b"), z = c(0.2, 0.9))
  des <- Corvane:::.ptcm_matrices(fit$model, nd)
  lam <- exp(drop(des$X %*% fit$internal$beta[1, ]))
  ez <- exp(drop(des$Z %*% fit$internal$gamma[1, ]))
  q <- function(type, times = NULL, ...)
    Corvane:::.ptcm_quantity_draws(fit, des$X, des$Z, type, times, ...)
  k <- c(1, 7, 60, 250)
  times <- k * gs * ts                           # ends of grid cells
  F_at <- function(u, i) 1 - exp(-h0 * u * ez[i])
  S_at <- function(u, i) exp(-lam[i] * F_at(u, i))
  Fend <- 1 - exp(-h0 * sp$xr * ez)
  cure <- exp(-lam * Fend)
  expect_equal(q("cure")[1, ], unname(cure), tolerance = 1e-12)
  for (i in 1:2) {
    u <- k * gs
    expect_equal(q("survival", times)[2, i, ], S_at(u, i), tolerance = 1e-12)
    expect_equal(q("cure_conditional", times)[1, i, ], cure[i] / S_at(u, i), tolerance = 1e-12)
    expect_equal(q("survival_uncured", times)[3, i, ],
                 (S_at(u, i) - cure[i]) / (1 - cure[i]), tolerance = 1e-12)
    # restricted mean: the steps of the survival are the midpoint rule of
    # the continuous survival's integral, but for the first step, which
    # starts at 0 with the value of the first grid point: an error of order
    # gridstep^2
    rm <- q("rmst", times[-1])[1, i, ]
    ref <- vapply(u[-1], function(e) integrate(S_at, 0, e, i = i, rel.tol = 1e-10)$value, 0) * ts
    expect_lt(max(abs(rm - ref)), gs^2 * ts)
    # the median of the uncured solves S_u = 1/2; the step version lies
    # within half a grid cell of it
    Fm <- -log((1 + cure[i]) / 2) / lam[i]
    um <- -log(1 - Fm) / (h0 * ez[i])
    expect_lte(abs(q("median_uncured")[1, i] / ts - um), gs / 2 + 1e-12)
    # time to cure: exp(-lambda (F(t_end) - F(t))) = level
    for (lev in c(0.9, 0.95)) {
      Fc <- Fend[i] + log(lev) / lam[i]
      uc <- if (Fc <= 0) 0 else -log(1 - Fc) / (h0 * ez[i])
      tc <- q("time_to_cure", cure_level = lev)[1, i] / ts
      expect_lte(abs(tc - uc), gs / 2 + 1e-12)
      # and predict's conditional cure reaches the level there, not a cell earlier
      at <- q("cure_conditional", c(tc, max(tc - gs, 0)) * ts)[1, i, ]
      expect_gte(at[1], lev)
      if (tc > 0) expect_lt(at[2], lev)
    }
  }
  # time 0: survival 1, nothing accumulated yet
  expect_equal(q("rmst", 0)[1, , 1], c(0, 0))
  expect_equal(q("survival_uncured", 0)[1, , 1], c(1, 1))
})

test_that("summaries of draws give the mean and the requested quantiles", {
  set.seed(1)
  d <- array(rnorm(200 * 2 * 3), c(200, 2, 3))
  s <- Corvane:::.ptcm_summary_frame(d, c(0, 1, 2), c(0.1, 0.5, 0.9), FALSE)
  expect_identical(names(s), c("row", "time", "estimate", "Q10", "Q50", "Q90"))
  expect_identical(s$row, rep(1:2, each = 3))
  expect_equal(s$estimate[5], mean(d[, 2, 2]))
  expect_equal(s$Q90[3], unname(quantile(d[, 1, 3], 0.9)))
  m <- Corvane:::.ptcm_summary_frame(d[, , 1], NULL, c(0.025, 0.975), TRUE)
  expect_identical(names(m), c("row", "estimate", "lower", "upper"))
})
