# The prediction types at a fixed draw against the closed forms of a
# constant baseline hazard, and the summaries of draws.

# A fit whose every draw is one point with a constant baseline hazard (per
# internal time unit) that reaches H0 = 0.021 at the end of the domain: the
# rectangle rule then gives H0 = h0 k gridstep at grid point k, and the
# continuous model has closed forms.
constant_fit <- function() {
  fit <- point_fit(fixture_fit("short"), ndraw = 3L)
  fit$internal$theta[] <- log(0.021 / fit$model$spline$xr)
  fit
}

test_that("each prediction type matches its closed form at a fixed draw", {
  fit <- constant_fit()
  h0 <- exp(fit$internal$theta[1, 1])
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
    expect_equal(q("uncured_survival", times)[3, i, ],
                 (S_at(u, i) - cure[i]) / (1 - cure[i]), tolerance = 1e-12)
    # restricted mean: the steps of the survival are the midpoint rule of
    # the continuous survival's integral, but for the first step, which
    # starts at 0 with the value of the first grid point: an error of order
    # gridstep^2 times the population hazard at 0
    rm <- q("rmst", times[-1])[1, i, ]
    ref <- vapply(u[-1], function(e) integrate(S_at, 0, e, i = i, rel.tol = 1e-10)$value, 0) * ts
    expect_lt(max(abs(rm - ref)), gs^2 * ts * max(1, lam[i] * h0 * ez[i]))
    # the median of the uncured solves S_u = 1/2; the step version lies
    # within half a grid cell of it
    Fm <- -log((1 + cure[i]) / 2) / lam[i]
    um <- -log(1 - Fm) / (h0 * ez[i])
    expect_lte(abs(q("uncured_median")[1, i] / ts - um), gs / 2 + 1e-12)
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
  expect_equal(q("uncured_survival", 0)[1, , 1], c(1, 1))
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

test_that("predict gives the draws of every type, their summaries and quantiles", {
  fit <- fixture_fit("short")
  nd <- data.frame(x = c(-1, 0, 1.5), g = c("a", "b", "b"), z = c(0.2, 0.5, NA))
  times <- c(0, 1, 3)
  nd_draws <- length(fit$internal$tau)
  for (type in c("cure", "survival", "promotion", "hazard", "cure_conditional",
                 "uncured_survival", "uncured_median", "rmst", "time_to_cure")) {
    timed <- !type %in% c("cure", "uncured_median", "time_to_cure")
    tm <- if (timed) times
    d <- predict(fit, nd, type = type, times = tm, summary = FALSE)
    expect_identical(dim(d), c(nd_draws, 3L, if (timed) 3L), info = type)
    expect_identical(attr(d, "type"), type)
    # the missing covariate gives NA, the others finite draws
    expect_true(all(is.na(if (timed) d[, 3, ] else d[, 3])), info = type)
    expect_true(all(is.finite(if (timed) d[, 1:2, ] else d[, 1:2])), info = type)
    p <- predict(fit, nd, type = type, times = tm, probs = c(0.1, 0.5, 0.9))
    v <- if (timed) d[, 2, 2] else d[, 2]
    r <- if (timed) which(p$row == 2 & p$time == 1) else 2L
    expect_equal(p$estimate[r], mean(v), info = type)
    expect_equal(unlist(p[r, c("Q10", "Q50", "Q90")], use.names = FALSE),
                 unname(quantile(v, c(0.1, 0.5, 0.9))), info = type)
  }
  expect_identical(attr(p, "probs"), c(0.1, 0.5, 0.9))
  # the probability of cure given survival rises to 1 at the end of the domain
  cc <- predict(fit, nd[1:2, ], type = "cure_conditional",
                times = c(0, 2, max(fit$y[, 1])))
  expect_equal(cc$estimate[cc$time == 0], predict(fit, nd[1:2, ], type = "cure")$estimate)
  expect_true(all(diff(cc$estimate[cc$row == 1]) > 0))
  expect_equal(cc$estimate[cc$time == max(fit$y[, 1])], c(1, 1))
  # a higher level takes longer to reach
  t90 <- predict(fit, nd[1:2, ], type = "time_to_cure", cure_level = 0.9, summary = FALSE)
  t99 <- predict(fit, nd[1:2, ], type = "time_to_cure", cure_level = 0.99, summary = FALSE)
  expect_true(all(t90 <= t99))
  for (bad in list(list(probs = 2), list(summary = NA), list(cure_level = 1)))
    expect_error(do.call(predict, c(list(fit, nd, type = "time_to_cure"), bad)),
                 class = "corvane_input_error")
})

test_that("summaries are formed once per distinct row, in blocks, as from all draws", {
  d <- ptcm_small()
  d$x2 <- round(d$x2)          # repeated rows
  d$x2[5] <- NA
  fit <- ptcm_quick(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ grp,
                    na.action = na.exclude)
  design <- Corvane:::.ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  for (type in c("cure", "survival")) {
    times <- if (type == "survival") c(0.5, 2, 4)
    full <- Corvane:::.ptcm_summary_frame(
      Corvane:::.ptcm_quantity_draws(fit, design$X, design$Z, type, times), times,
      c(0.025, 0.975), TRUE)
    for (budget in c(2^22, 1)) {   # one block, and one row per block
      got <- Corvane:::.ptcm_summary_rows(fit, design$X, design$Z, type, times, 0.95,
                                          c(0.025, 0.975), TRUE, budget = budget)
      expect_identical(got, full, info = paste(type, budget))
    }
  }
  g <- Corvane:::.ptcm_row_groups(cbind(c(1, 2, 1, 2, NA, 1), c(0, 0, 0, 1, 0, 0)))
  expect_identical(g$group, c(1L, 2L, 1L, 3L, 4L, 1L))
  expect_identical(g$first, c(1L, 2L, 4L, 5L))
})

test_that("na.exclude pads predictions to the rows given", {
  d <- ptcm_small()
  d$x2[c(3, 10)] <- NA
  fit <- ptcm_quick(data = d, na.action = na.exclude)
  p <- predict(fit, type = "cure")
  expect_identical(nrow(p), nrow(d))
  expect_identical(which(is.na(p$estimate)), c(3L, 10L))
  s <- predict(fit, type = "survival", times = c(1, 2))
  expect_identical(nrow(s), 2L * nrow(d))
  expect_identical(unique(s$row[is.na(s$estimate)]), c(3L, 10L))
  dr <- predict(fit, type = "rmst", times = 2, summary = FALSE)
  expect_identical(dim(dr)[2], nrow(d))
  expect_identical(dimnames(dr)[[2]][3], rownames(d)[3])
  omit <- ptcm_quick(data = d)
  expect_identical(nrow(predict(omit, type = "cure")), nrow(d) - 2L)
})
