# The quantities of a fitted model, draw by draw, for rows of data: the
# observations of the fit and their pointwise log-likelihood (every kind of
# data; the terms of delayed entry, intervals and background hazards are
# those of R/extended-loglik.R), the per-row draws of every reported type (the
# registry of R/report-types.R), the cure probability, and their posterior
# summaries in bounded memory.  Everything is computed with the arithmetic
# of the likelihood the sampler used.  The methods read the fit through
# these; nothing here calls a method or a step of the fitting.

# The observations of the fit: user-scale times, events, internal designs
# (centred and scaled like the fit, X with its intercept column), internal
# times and grid indices; for a fit with delayed entry, intervals or a
# background hazard also their grid positions and rates
# (.ptcm_extended_fit_data()).
.ptcm_fit_data <- function(fit) {
  if (!is.null(fit$model$extension)) return(.ptcm_extended_fit_data(fit))
  design <- .ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  time <- as.double(fit$y[, 1L])
  list(X = design$X, Z = design$Z, time = time, status = as.double(fit$y[, 2L]),
       u = design$time, gridindex = design$gridindex)
}

# Internal designs for new covariate rows (or the fit's own rows when
# `newdata` is NULL).
.ptcm_new_design <- function(fit, newdata) {
  .ptcm_check_newdata(newdata)
  .ptcm_check_newdata_columns(fit, newdata)
  if (is.null(newdata)) .ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  else .ptcm_matrices(fit$model, newdata)
}

# Draws x observations matrix of the log-likelihood contributions of every
# observation of the fit, densities of exact events per unit of the data's
# time.
.ptcm_pointwise_loglik <- function(fit, ds = .ptcm_draw_set(fit)) {
  dat <- .ptcm_fit_data(fit)
  if (!is.null(fit$model$extension)) {
    ll <- .ptcm_extended_loglik_matrix(fit, dat, ds)
    exact <- dat$status == 1 & (dat$leftindex %||% rep(-1L, length(dat$status))) < 0
  } else {
    ll <- .ptcm_loglik_matrix(fit, dat, ds)
    exact <- dat$status == 1
  }
  # The sampler's densities are per unit of internal time, whose unit
  # depends on the model (ptcm_control(time_max)); per unit of the data's
  # time every model of the same data is on one scale.
  if (any(exact)) ll[, exact] <- ll[, exact, drop = FALSE] - log(fit$model$time$scale)
  ll
}

# Draws x observations matrix of the log-likelihood contributions.
.ptcm_loglik_matrix <- function(fit, dat, ds) {
  sp <- fit$model$spline
  C <- .ptcm_grid_cumhaz(fit, ds$theta)
  fac <- .ptcm_factors(dat$X, dat$Z, ds)
  eta <- .ptcm_bspline(dat$u, sp) %*% t(ds$theta)        # n x ndraw
  H <- C[dat$gridindex, , drop = FALSE] * fac$ez
  ll <- -fac$lambda * -expm1(-H)
  ev <- dat$status == 1
  if (any(ev))
    ll[ev, ] <- ll[ev, , drop = FALSE] + fac$xb[ev, , drop = FALSE] +
      eta[ev, , drop = FALSE] + fac$w[ev, , drop = FALSE] - H[ev, , drop = FALSE]
  out <- t(ll)
  dimnames(out) <- list(NULL, rownames(fit$frame) %||% NULL)
  out
}

# Draws of one reported type (a row of .ptcm_report_types with per-row
# draws) for the rows of internal designs X and Z: a draws x rows matrix
# for the types without time, a draws x rows x times array for the others.
# Times are in the units of the data.  For "cure", a landmark a > 0 gives
# the cure probability of a person alive at a.
.ptcm_quantity_draws <- function(fit, X, Z, type, times = NULL, cure_level = 0.95,
                                 landmark = 0) {
  row <- .ptcm_report_type(type)
  ds <- .ptcm_draw_set(fit)
  sp <- fit$model$spline
  ts <- fit$model$time$scale
  n <- nrow(X)
  nd <- ds$ndraw
  g <- new.env(parent = emptyenv())
  g$ts <- ts
  g$cure_level <- cure_level
  g$landmark <- landmark
  g$C <- .ptcm_grid_cumhaz(fit, ds$theta)               # ngrid x ndraw
  fac <- .ptcm_factors(X, Z, ds)                        # rows x ndraw
  # the cure probability and F(t_end | z) of every row and draw
  cd <- .ptcm_cure_draws(fit, X, Z)
  delayedAssign("cl", .ptcm_cure_draws(fit, X, Z, landmark), assign.env = g)
  b <- c(0, (seq_len(sp$ngrid)[-1L] - 0.5) * sp$gridstep)   # start of each step
  # the same in the units of the data, nudged up where the rounding of
  # t / scale would put the start of a step into the step before
  bt <- b * ts
  early <- .ptcm_index(bt / ts, sp$gridstep, sp$ngrid) < seq_len(sp$ngrid)
  early[1L] <- FALSE
  bt[early] <- bt[early] * (1 + 8 * .Machine$double.eps)
  g$b <- b
  g$bt <- bt
  if (row$timed) {
    u <- times / ts
    idx <- .ptcm_index(u, sp$gridstep, sp$ngrid)
    H0 <- matrix(0, length(times), nd)
    pos <- times > 0
    if (any(pos)) H0[pos, ] <- g$C[idx[pos], , drop = FALSE]
    g$u <- u
    g$idx <- idx
    g$H0 <- H0
    delayedAssign("h0", {
      h0 <- exp(.ptcm_bspline(u, sp) %*% t(ds$theta))
      # past the end of the spline domain the hazard is 0
      h0[u > sp$xr * (1 + 8 * .Machine$double.eps), ] <- 0
      h0
    }, assign.env = g)
    out <- array(NA_real_, c(nd, n, length(times)))
  } else out <- matrix(NA_real_, nd, n)
  undefined <- integer(0)
  for (i in seq_len(n)) {
    r <- list(i = i, lam = fac$lambda[i, ], ez = fac$ez[i, ], Fend = cd$promotion[i, ],
              cure = cd$cure[i, ])
    if (anyNA(r$lam) || anyNA(r$ez)) next
    val <- row$draws(g, r)
    if (anyNA(val)) undefined <- c(undefined, i)
    if (row$timed) out[, i, ] <- t(val) else out[, i] <- val
  }
  if (length(undefined)) .ptcm_undefined_warning(type, undefined, fac)
  out
}

# The warning for the rows whose value of a type is not defined for some
# draws (such as the survival of the uncured of a profile without any);
# their values are NaN, the other rows' are unaffected.
.ptcm_undefined_warning <- function(type, rows, fac) {
  lp <- range(fac$xb[rows, ], fac$w[rows, ])
  .corvane_warning("corvane_undefined_warning", sprintf(paste0(
    "`%s` is not defined for %d row(s) (%s) under some draws, whose values are NaN: ",
    "their linear predictors reach %s, where the cure probability or the promotion ",
    "time distribution degenerates; expected covariates within the range of the data"),
    type, length(rows), paste(utils::head(rows, 5L), collapse = ", "),
    paste(signif(lp, 3), collapse = " to ")), type = type, rows = rows)
}

# The cure probability.
#
# The baseline hazard is modelled on the spline domain [0, t_end] and is 0
# after it, so the cumulative hazard of a profile stops growing at t_end and
# its population survival exp(-lambda F(t | z)) stays at
#
#     cure = exp(-lambda F(t_end | z)),   F(t_end | z) = 1 - exp(-H0(t_end) exp(z' gamma)),
#
# from t_end on.  That plateau is the cure probability every method reports:
# the long-term survival of the profile, the share of its members who never
# have the event.  exp(-lambda) alone would be the plateau only if every
# susceptible had had the event by t_end (F(t_end | z) = 1); F(t_end | z) is
# reported beside it as the share of the susceptibles whose event falls
# within the model's horizon.
#
# Both are computed draw by draw with the arithmetic of the survival
# predictions (H0 the rectangle-rule sum over the whole grid, formed as the
# last element of the same running sum), so that the survival predicted at
# any time at or after t_end equals the cure probability bit for bit.

#' Draws of the cure probability and of F(t_end) for covariate profiles
#'
#' @param fit a `ptcm` fit.
#' @param X long-term design on the sampler's scale (centred and scaled like
#'   the fit, with the intercept column), one row per profile.
#' @param Z short-term design on the sampler's scale, one row per profile
#'   (`NULL` or zero columns for a model without short-term covariates).
#' @param landmark a time a >= 0: for a > 0 `cure` is the cure probability
#'   of a person alive at a, exp(-lambda (F(t_end | z) - F(a | z))), with
#'   F(a | z) from the cumulative baseline hazard of a's grid point, as
#'   `predict(type = "cure_conditional")` takes it.
#' @return A list of two matrices with one row per profile and one column per
#'   draw (the chains one after another, in the order of the fit's stacked
#'   internal draws): `cure`, the cure probability exp(-lambda F(t_end | z)),
#'   and `promotion`, F(t_end | z).
#' @keywords internal
#' @noRd
.ptcm_cure_draws <- function(fit, X, Z = NULL, landmark = 0) {
  post <- .ptcm_posterior(fit)
  nd <- nrow(post$theta)
  X <- as.matrix(X)
  n <- nrow(X)
  lambda <- exp(X %*% t(post$beta))                     # n x ndraw
  ez <- if (!is.null(Z) && ncol(Z) > 0L) exp(as.matrix(Z) %*% t(post$gamma))
        else matrix(1, n, nd)
  # H0(t_end) per draw: the last grid point of the running sum, which the
  # survival predictions take at every time at or after t_end
  H0 <- .ptcm_grid_cumhaz(fit, post$theta)
  H0 <- H0[nrow(H0), ]
  cure <- promotion <- matrix(NA_real_, n, nd)
  for (i in seq_len(n)) {
    e <- expm1(-.ptcm_mul0(H0, ez[i, ]))
    promotion[i, ] <- -e
    cure[i, ] <- exp(.ptcm_mul0(e, lambda[i, ]))
  }
  if (landmark > 0) {
    # F(a | z) at a's grid point, as the survival predictions take it
    sp <- fit$model$spline
    Ha <- .ptcm_grid_cumhaz(fit, post$theta)[
      .ptcm_index(landmark / fit$model$time$scale, sp$gridstep, sp$ngrid), ]
    for (i in seq_len(n))
      cure[i, ] <- exp(-.ptcm_mul0(promotion[i, ] + expm1(-.ptcm_mul0(Ha, ez[i, ])),
                                   lambda[i, ]))
  }
  list(cure = cure, promotion = promotion)
}

# Posterior mean and quantiles of draws (draws in the first dimension); one
# row per row (and time) with the rows varying slowest.  `probs` of length 2
# from a `level` give the columns lower and upper, other probs the columns
# Q<100 p>.
.ptcm_summary_frame <- function(draws, times, probs, names_from_level) {
  timed <- length(dim(draws)) == 3L
  n <- dim(draws)[2L]
  nt <- if (timed) dim(draws)[3L] else 1L
  # draws x (times within rows)
  m <- if (timed) matrix(aperm(draws, c(1L, 3L, 2L)), nrow = dim(draws)[1L]) else draws
  est <- colMeans(m)
  q <- matrix(NA_real_, ncol(m), length(probs))
  ok <- colSums(is.na(m)) == 0L
  if (any(ok))
    q[ok, ] <- t(apply(m[, ok, drop = FALSE], 2L, stats::quantile, probs = probs,
                       names = FALSE, type = 7))
  qn <- if (names_from_level) c("lower", "upper") else
    paste0("Q", format(100 * probs, trim = TRUE, drop0trailing = TRUE))
  colnames(q) <- qn
  lead <- if (timed) data.frame(row = rep(seq_len(n), each = nt), time = rep(times, n))
          else data.frame(row = seq_len(n))
  cbind(lead, estimate = est, as.data.frame(q))
}

# The summary frame of .ptcm_summary_frame() for the rows of designs X and Z
# in bounded memory: the draws are formed once per distinct row of (X, Z)
# (a profile's draws depend on its row alone), for a block of rows at a
# time of at most `budget` values, and the summaries of the distinct rows
# are then given to every row that has them.
.ptcm_summary_rows <- function(fit, X, Z, type, times, cure_level, probs, names_from_level,
                               budget = 2^22, landmark = 0) {
  nd <- max(1L, nrow(as.matrix(fit$internal$theta)))
  nt <- max(1L, length(times))
  by <- .ptcm_by_distinct_rows(cbind(X, Z), nd * nt, budget, function(r, k) {
    draws <- .ptcm_quantity_draws(fit, X[r, , drop = FALSE], Z[r, , drop = FALSE], type,
                                  times, cure_level, landmark)
    f <- .ptcm_summary_frame(draws, times, probs, names_from_level)
    f$row <- f$row + (k[1L] - 1L)
    f
  })
  fr <- do.call(rbind, by$parts)
  n <- nrow(X)
  take <- rep((by$group - 1L) * nt, each = nt) + rep(seq_len(nt), n)
  res <- fr[take, , drop = FALSE]
  res$row <- rep(seq_len(n), each = nt)
  rownames(res) <- NULL
  res
}

# The summaries that summary() and plot() show for covariate profiles (the
# model's design matrices from .ptcm_matrices(): centred and scaled like the
# fit, the long-term one with its intercept column): posterior mean and
# central interval of one type, in predict()'s layout, in the bounded
# memory of .ptcm_summary_rows().
.ptcm_predict_design <- function(fit, X, Z, type, times, level, landmark = 0) {
  res <- .ptcm_summary_rows(fit, X, Z, type, times, 0.95,
                            c((1 - level) / 2, (1 + level) / 2), TRUE, landmark = landmark)
  attr(res, "type") <- type
  attr(res, "level") <- level
  res
}

# Posterior mean, for every observation of the fit, of its cure probability
# (`what = "cure"`; for a person alive at `landmark` when it is > 0, and
# for every kind of fit), or of its population cumulative hazard
# lambda_i F(t_i | z_i) at its own time (`"cumhaz"`) or the survival
# exp(-lambda_i F(t_i | z_i)) there (`"survival"`).  Each distinct
# (covariates, grid point) row is evaluated once, a block of at most
# `budget` values (draws x rows) at a time, so that memory stays bounded
# whatever the number of observations.
.ptcm_own_mean <- function(fit, what, budget = 2^22, landmark = 0) {
  ds <- .ptcm_draw_set(fit)
  dat <- if (what == "cure") .ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
         else .ptcm_fit_data(fit)
  C <- if (what != "cure") .ptcm_grid_cumhaz(fit, ds$theta)
  key <- cbind(dat$X, dat$Z, if (what != "cure") dat$gridindex)
  by <- .ptcm_by_distinct_rows(key, max(1L, ds$ndraw), budget, function(r, k) {
    X <- dat$X[r, , drop = FALSE]
    Z <- dat$Z[r, , drop = FALSE]
    if (what == "cure") return(rowMeans(.ptcm_cure_draws(fit, X, Z, landmark)$cure))
    fac <- .ptcm_factors(X, Z, ds)
    H <- fac$lambda * .ptcm_promotion(C[dat$gridindex[r], , drop = FALSE], fac$ez)
    rowMeans(if (what == "survival") exp(-H) else H)
  })
  unlist(by$parts, use.names = FALSE)[by$group]
}
