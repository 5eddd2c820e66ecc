# predict() for ptcm fits: shapes, intervals, the relations between the
# predicted quantities, and bad arguments.

nd <- data.frame(x = c(-1, 0, 1.5), g = c("a", "b", "b"), z = c(0.2, 0.5, 0.9))

test_that("every type returns a tidy frame with ordered intervals in range", {
  fit <- fixture_fit("short")
  times <- c(0, 0.5, 2, 4)
  for (type in c("cure", "survival", "promotion", "hazard")) {
    timed <- type != "cure"
    p <- predict(fit, nd, type = type, times = if (timed) times, level = 0.9)
    expect_identical(names(p), c("row", if (timed) "time", "estimate", "lower", "upper"))
    expect_identical(nrow(p), nrow(nd) * if (timed) length(times) else 1L)
    expect_identical(p$row, rep(seq_len(nrow(nd)), each = if (timed) length(times) else 1L))
    if (timed) expect_identical(p$time, rep(times, nrow(nd)))
    expect_true(all(p$lower <= p$upper), info = type)
    # the mean of draws piled up near 1 (F(t_end) often is) may lie below
    # the central interval; for the other types it lies inside
    if (type != "promotion")
      expect_true(all(p$lower <= p$estimate & p$estimate <= p$upper), info = type)
    expect_true(all(p$lower >= 0), info = type)
    if (type != "hazard") expect_true(all(p$upper <= 1), info = type)
    expect_identical(attr(p, "type"), type)
  }
  # wider level, wider interval
  p50 <- predict(fit, nd, type = "cure", level = 0.5)
  p99 <- predict(fit, nd, type = "cure", level = 0.99)
  expect_true(all(p99$lower <= p50$lower & p50$upper <= p99$upper))
  # unique abbreviations of the type are accepted
  expect_identical(predict(fit, nd, type = "surv", times = 1), predict(fit, nd, type = "survival", times = 1))
  # default times: 101 points over the follow-up
  expect_identical(nrow(predict(fit, nd[1, ], type = "survival")), 101L)
})

test_that("survival falls from 1 towards the cure probability; F rises from 0", {
  fit <- fixture_fit("short")
  times <- c(0, seq(0.1, max(fit$y[, 1]), length.out = 40), 3 * max(fit$y[, 1]))
  s <- predict(fit, nd, type = "survival", times = times)
  f <- predict(fit, nd, type = "promotion", times = times)
  cure <- predict(fit, nd, type = "cure")
  for (i in seq_len(nrow(nd))) {
    si <- s[s$row == i, ]
    fi <- f[f$row == i, ]
    expect_equal(si$estimate[1], 1)
    expect_equal(fi$estimate[1], 0)
    expect_true(all(diff(si$estimate) <= 1e-12))
    expect_true(all(diff(fi$estimate) >= -1e-12))
    # S = exp(-lambda F) >= exp(-lambda) draw by draw, so also in the mean
    expect_true(all(si$estimate >= cure$estimate[i] - 1e-12))
    # past the follow-up the curves stay at their last value
    expect_equal(si$estimate[length(times)], si$estimate[length(times) - 1L])
  }
  h <- predict(fit, nd, type = "hazard", times = c(1, 3 * max(fit$y[, 1])))
  expect_true(all(h$estimate[h$time == 1] > 0))
  expect_identical(unlist(h[h$time > 1, c("estimate", "lower", "upper")], use.names = FALSE),
                   rep(0, 3 * nrow(nd)))
})

test_that("on a one-point posterior S = cure^(F / F(t_end)) and the hazard is -d log S / dt", {
  fit <- point_fit(fixture_fit("short"))
  tmax <- max(fit$y[, 1])
  times <- seq(0.05, tmax, length.out = 400)
  cure <- predict(fit, nd, type = "cure")
  s <- predict(fit, nd, type = "survival", times = times)
  f <- predict(fit, nd, type = "promotion", times = times)
  h <- predict(fit, nd, type = "hazard", times = times)
  expect_equal(s$lower, s$upper)
  fend <- predict(fit, nd, type = "promotion", times = 2 * tmax)$estimate
  expect_equal(s$estimate, cure$estimate[s$row]^(f$estimate / fend[s$row]))
  # the population hazard integrates to -log S: trapezoid of the hazard over
  # [1, 4] (user time units, inside the spline domain that ends at the last
  # event) against the rectangle-rule cumulative hazard
  a <- 1; b <- min(4, 0.9 * max(fit$y[fit$y[, 2] == 1, 1]))
  for (i in seq_len(nrow(nd))) {
    hi <- h[h$row == i, ]
    inside <- hi$time >= a & hi$time <= b
    tt <- hi$time[inside]; hh <- hi$estimate[inside]
    integral <- sum(diff(tt) * (head(hh, -1) + tail(hh, -1)) / 2)
    logs <- -log(predict(fit, nd[i, ], type = "survival", times = range(tt))$estimate)
    expect_equal(integral, diff(logs), tolerance = 0.03, info = paste("row", i))
  }
})

test_that("predictions follow the covariates and match the fitting data", {
  fit <- fixture_fit("short")
  # newdata = NULL predicts for the fitting data, in its order
  all <- predict(fit, type = "cure")
  rows <- c(2L, 10L, 33L)
  some <- predict(fit, sim_cure_data()[rows, ], type = "cure")
  expect_equal(some$estimate, all$estimate[rows])
  # a larger long-term predictor lowers the cure probability (beta[x] > 0 here)
  expect_gt(coef(fit)[["x"]], 0)
  p <- predict(fit, data.frame(x = c(-1, 1), g = "a", z = 0.5), type = "cure")
  expect_gt(p$estimate[1], p$estimate[2])
  # factor levels are taken from the fit, whatever newdata's own levels
  q <- predict(fit, data.frame(x = 0, g = factor("b"), z = 0.5), type = "cure")
  r <- predict(fit, data.frame(x = 0, g = factor("b", levels = c("b", "a")), z = 0.5),
               type = "cure")
  expect_equal(q$estimate, r$estimate)
  # a missing covariate gives NA for its row only
  m <- predict(fit, transform(nd, x = c(NA, 0, 1.5)), type = "survival", times = c(1, 2))
  expect_true(all(is.na(m[m$row == 1, c("estimate", "lower", "upper")])))
  expect_equal(m[m$row > 1, ], predict(fit, nd, type = "survival", times = c(1, 2))[m$row > 1, ],
               ignore_attr = TRUE)
})

test_that("bad arguments are input errors", {
  fit <- fixture_fit("short")
  cases <- list(
    type = list(type = "density"),
    type = list(type = ""),
    type = list(type = c("cure", "survival")),
    level = list(level = 1),
    level = list(level = c(0.9, 0.95)),
    level = list(level = NA_real_),
    times = list(type = "survival", times = -1),
    times = list(type = "survival", times = c(1, NA)),
    times = list(type = "hazard", times = "1"),
    times = list(type = "survival", times = numeric(0)),
    newdata = list(newdata = as.matrix(nd)),
    newdata = list(newdata = nd[0, ]),
    newdata = list(newdata = nd[c("x", "g")]),            # z missing
    newdata = list(newdata = transform(nd, g = "c")),     # unknown level
    # an argument predict() does not use is not passed over in silence
    interval = list(interval = "credible"),
    ... = list(se.fit = TRUE),
    keep_data = list(keep_data = NA),
    keep_data = list(keep_data = TRUE, summary = FALSE)
  )
  for (k in seq_along(cases)) {
    args <- c(list(fit), cases[[k]])
    if (is.null(args$newdata)) args$newdata <- nd
    err <- expect_error(do.call(predict, args), class = "corvane_input_error",
                        info = names(cases)[k])
    expect_match(conditionMessage(err), names(cases)[k], fixed = TRUE)
  }
  # arguments meant for another type, or overridden, are named in a warning
  unused <- list(times = list(type = "cure", times = 1),
                 cure_level = list(type = "survival", times = 1, cure_level = 0.9),
                 level = list(type = "cure", level = 0.9, probs = 0.5))
  for (k in seq_along(unused)) {
    w <- expect_warning(do.call(predict, c(list(fit, nd), unused[[k]])),
                        class = "corvane_unused_warning")
    expect_match(conditionMessage(w), paste0("`", names(unused)[k], "`"), fixed = TRUE)
  }
})

test_that("keep_data binds the rows' covariates next to their predictions", {
  fit <- fixture_fit("short")
  nd <- data.frame(x = c(-1, 1), g = c("a", "b"), z = 0.5, time = c(7, 8), id = c("p", "q"))
  p <- predict(fit, nd, type = "survival", times = c(1, 2), keep_data = TRUE)
  plain <- predict(fit, nd, type = "survival", times = c(1, 2))
  expect_identical(names(p), c("row", "x", "g", "z", "time.data", "id", "time", "estimate",
                               "lower", "upper"))
  expect_identical(p$id, c("p", "p", "q", "q"))
  expect_identical(p[names(plain)], plain, ignore_attr = TRUE)
  expect_identical(attr(p, "type"), "survival")
  # without newdata: the model frame's covariates, NA where na.exclude left a row out
  d <- sim_cure_data()
  d$x[c(2, 5)] <- NA
  f <- ptcm_quick(survival::Surv(time, status) ~ x + g, data = d, na.action = na.exclude)
  q <- predict(f, type = "cure", keep_data = TRUE)
  expect_identical(nrow(q), nrow(d))
  expect_identical(q$x, d$x)
  expect_identical(q$g, replace(d$g, c(2, 5), NA))
})

test_that("predictions at the data reproduce the likelihood the sampler used", {
  # On a one-point posterior, sum_i status_i log(lambda_i f_i) - lambda_i F_i
  # from the predicted hazard and survival at each observation's own time
  # equals the log-likelihood of logpost_ (no penalty: tau = 0; flat prior).
  fit <- point_fit(fixture_fit("short"), ndraw = 1L)
  int <- fit$internal
  sp <- fit$model$spline
  time <- fit$y[, 1]
  status <- fit$y[, 2]
  p <- own_time_predictions(fit)
  des <- p$design
  haz <- p$hazard * fit$model$time$scale    # internal time units
  surv <- p$survival
  loglik <- sum(log(haz[status == 1])) + sum(log(surv))

  basis <- function(x) matrix(.C("cubicbsplines_", as.double(x), length(x), as.double(sp$xl),
                                 as.double(sp$xr), as.integer(sp$nseg),
                                 B = double(length(x) * sp$ncoef), PACKAGE = "Corvane")$B,
                              length(x), sp$ncoef)
  n <- length(time)
  expect_equal(des$time, time / fit$model$time$scale, ignore_attr = TRUE)
  lp <- native_logpost(n, status, sp$ncoef, int$theta[1, ], basis(des$time),
                       basis(sp$grid), sp$ngrid, sp$gridstep, des$gridindex, diag(sp$ncoef), 0,
                       des$X, int$beta[1, ], ncol(des$X), des$Z, int$gamma[1, ],
                       ncol(des$Z), 1e150)
  expect_equal(loglik, lp, tolerance = 1e-10)
})

test_that("new data are coded as the fitting data: poly(), ns(), factors, interactions", {
  d <- sim_cure_data()
  d$h <- c("u", "v", "w")[seq_len(nrow(d)) %% 3 + 1]       # a character column
  fit <- muffle_convergence(muffle_extrapolation(
    ptcm(survival::Surv(time, status) ~ poly(x, 2) + g * log(z + 1) + h,
         short = ~ splines::ns(z, df = 2) + g:x, data = d, chains = 1, iter = 60,
         warmup = 30, thin = 3, seed = 2, quiet = TRUE,
         control = ptcm_control(pilot_iter = 200, pilot_runs = 1))))
  own <- Corvane:::.ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  # rows of the data one at a time, a few together in another order, and
  # with factors and characters given as newdata's own types
  subsets <- list(7L, c(40L, 3L, 120L, 3L), which(d$g == "b")[1:5])
  for (rows in subsets) {
    nd <- d[rows, c("x", "g", "z", "h")]
    m <- Corvane:::.ptcm_matrices(fit$model, nd)
    expect_equal(m$X, own$X[rows, , drop = FALSE], tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(m$Z, own$Z[rows, , drop = FALSE], tolerance = 1e-12, ignore_attr = TRUE)
    nd$g <- as.character(nd$g)
    nd$h <- factor(nd$h)
    for (type in c("cure", "survival", "hazard")) {
      tm <- if (type != "cure") c(0.5, 2)
      at_new <- predict(fit, nd, type = type, times = tm)
      at_fit <- predict(fit, type = type, times = tm)
      keep <- unlist(lapply(rows, function(r) which(at_fit$row == r)))
      expect_equal(at_new$estimate, at_fit$estimate[keep], tolerance = 1e-10,
                   info = paste(type, paste(rows, collapse = ",")))
      expect_equal(at_new$upper, at_fit$upper[keep], tolerance = 1e-10)
    }
  }
  # a level the fit never saw is refused, naming newdata
  expect_error(predict(fit, transform(d[1:2, ], h = "zz")), "newdata",
               class = "corvane_input_error")
})
