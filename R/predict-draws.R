# Draw-level values of every prediction type, and their posterior summaries.
#
# The cumulative baseline hazard of a time is the rectangle-rule sum of the
# fit up to and including the time's grid point, so every quantity of a time
# is a step function: it takes the value of grid point k on the times whose
# grid index is k, that is from b_k = (k - 1/2) * gridstep (b_1 = 0) up to
# b_(k+1), and time 0 has cumulative hazard 0.  The medians, restricted
# means and times to cure below are those of these step functions, so that
# they agree with the curves that predict() reports.

.ptcm_timed_types <- c("survival", "promotion", "hazard", "cure_conditional",
                       "uncured_survival", "rmst")
.ptcm_untimed_types <- c("cure", "uncured_median", "time_to_cure")
.ptcm_types <- c("cure", "survival", "promotion", "hazard", "cure_conditional",
                 "uncured_survival", "uncured_median", "rmst", "time_to_cure")

# Draws of one prediction type for the rows of internal designs X and Z:
# a draws x rows matrix for the types without time, a draws x rows x times
# array for the others.  Times are in the units of the data.
.ptcm_quantity_draws <- function(fit, X, Z, type, times = NULL, cure_level = 0.95) {
  ds <- .ptcm_draw_set(fit)
  sp <- fit$model$spline
  ts <- fit$model$time$scale
  n <- nrow(X)
  nd <- ds$ndraw
  C <- .ptcm_grid_cumhaz(fit, ds$theta)                 # ngrid x ndraw
  fac <- .ptcm_factors(X, Z, ds)                        # rows x ndraw
  # the cure probability and F(t_end | z) of every row and draw
  cd <- .ptcm_cure_draws(fit, X, Z)
  b <- c(0, (seq_len(sp$ngrid)[-1L] - 0.5) * sp$gridstep)   # start of each step
  timed <- type %in% .ptcm_timed_types
  if (timed) {
    u <- times / ts
    idx <- .ptcm_index(u, sp$gridstep, sp$ngrid)
    H0 <- matrix(0, length(times), nd)
    pos <- times > 0
    if (any(pos)) H0[pos, ] <- C[idx[pos], , drop = FALSE]
    if (type == "hazard") {
      h0 <- exp(.ptcm_bspline(u, sp) %*% t(ds$theta))
      # past the end of the spline domain the hazard is 0
      h0[u > sp$xr * (1 + 8 * .Machine$double.eps), ] <- 0
    }
    out <- array(NA_real_, c(nd, n, length(times)))
  } else out <- matrix(NA_real_, nd, n)
  for (i in seq_len(n)) {
    lam <- fac$lambda[i, ]
    ez <- fac$ez[i, ]
    if (anyNA(lam) || anyNA(ez)) next
    Fend <- cd$promotion[i, ]
    cure <- cd$cure[i, ]
    Fgrid <- function() -expm1(-sweep(C, 2L, ez, `*`))           # ngrid x ndraw
    lamF <- function(Fm) sweep(Fm, 2L, lam, `*`)
    val <- switch(type,
      cure = cure,
      survival = exp(-lamF(-expm1(-sweep(H0, 2L, ez, `*`)))),
      promotion = -expm1(-sweep(H0, 2L, ez, `*`)),
      hazard = {
        H <- sweep(H0, 2L, ez, `*`)
        sweep(sweep(h0, 2L, ez, `*`) * exp(-H), 2L, lam, `*`) / ts
      },
      cure_conditional = {
        # cure / S(t) = exp(-lambda (F(t_end) - F(t)))
        Ft <- -expm1(-sweep(H0, 2L, ez, `*`))
        exp(-sweep(sweep(-Ft, 2L, Fend, `+`), 2L, lam, `*`))
      },
      uncured_survival = {
        St <- exp(-lamF(-expm1(-sweep(H0, 2L, ez, `*`))))
        sweep(sweep(St, 2L, cure, `-`), 2L, 1 - cure, `/`)
      },
      uncured_median = {
        Su <- sweep(sweep(exp(-lamF(Fgrid())), 2L, cure, `-`), 2L, 1 - cure, `/`)
        k <- colSums(Su > 0.5) + 1L
        b[pmin(k, sp$ngrid)] * ts
      },
      time_to_cure = {
        # P(cured | event-free at t) = exp(-lambda (F(t_end) - F(t))) rises
        # with t; the first step on which it reaches the level
        ratio <- exp(-sweep(sweep(-Fgrid(), 2L, Fend, `+`), 2L, lam, `*`))
        k <- colSums(ratio < cure_level) + 1L
        b[pmin(k, sp$ngrid)] * ts
      },
      rmst = {
        Sg <- exp(-lamF(Fgrid()))                                # ngrid x ndraw
        w <- c(diff(b), 0)
        I <- rbind(0, apply(Sg * w, 2L, cumsum))[seq_len(sp$ngrid), , drop = FALSE]
        k <- ifelse(times > 0, idx, 1L)
        (I[k, , drop = FALSE] + Sg[k, , drop = FALSE] * (u - b[k])) * ts
      })
    if (timed) out[, i, ] <- t(val) else out[, i] <- val
  }
  out
}

# Posterior mean and quantiles of draws (draws in the first dimension); one
# row per row (and time) with the rows varying slowest.  `probs` of length 2
# from a `level` give the columns lower and upper, other probs the columns
# Q<100 p>.
.ptcm_summary_frame <- function(draws, times, probs, names_from_level) {
  timed <- length(dim(draws)) == 3L
  n <- dim(draws)[2L]
  m <- if (timed) {
    nt <- dim(draws)[3L]
    mm <- matrix(aperm(draws, c(1L, 3L, 2L)), nrow = dim(draws)[1L])  # draws x (times within rows)
    mm
  } else draws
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
