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
# array for the others.  Times are in the units of the data.  For "cure",
# a landmark a > 0 gives the cure probability of a person alive at a.
.ptcm_quantity_draws <- function(fit, X, Z, type, times = NULL, cure_level = 0.95,
                                 landmark = 0) {
  ds <- .ptcm_draw_set(fit)
  sp <- fit$model$spline
  ts <- fit$model$time$scale
  n <- nrow(X)
  nd <- ds$ndraw
  C <- .ptcm_grid_cumhaz(fit, ds$theta)                 # ngrid x ndraw
  fac <- .ptcm_factors(X, Z, ds)                        # rows x ndraw
  # the cure probability and F(t_end | z) of every row and draw
  cd <- .ptcm_cure_draws(fit, X, Z)
  if (type == "cure" && landmark > 0) cl <- .ptcm_cure_draws(fit, X, Z, landmark)
  b <- c(0, (seq_len(sp$ngrid)[-1L] - 0.5) * sp$gridstep)   # start of each step
  # the same in the units of the data, nudged up where the rounding of
  # t / scale would put the start of a step into the step before
  bt <- b * ts
  early <- .ptcm_index(bt / ts, sp$gridstep, sp$ngrid) < seq_len(sp$ngrid)
  early[1L] <- FALSE
  bt[early] <- bt[early] * (1 + 8 * .Machine$double.eps)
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
    lamF <- function(Fm) .ptcm_by_col(Fm, lam, `*`)
    val <- switch(type,
      cure = if (landmark > 0) cl$cure[i, ] else cure,
      survival = exp(-lamF(-expm1(-.ptcm_by_col(H0, ez, `*`)))),
      promotion = -expm1(-.ptcm_by_col(H0, ez, `*`)),
      hazard = {
        H <- .ptcm_by_col(H0, ez, `*`)
        .ptcm_by_col(.ptcm_by_col(h0, ez, `*`) * exp(-H), lam, `*`) / ts
      },
      cure_conditional = {
        # cure / S(t) = exp(-lambda (F(t_end) - F(t)))
        Ft <- -expm1(-.ptcm_by_col(H0, ez, `*`))
        exp(-.ptcm_by_col(.ptcm_by_col(-Ft, Fend, `+`), lam, `*`))
      },
      uncured_survival = {
        St <- exp(-lamF(-expm1(-.ptcm_by_col(H0, ez, `*`))))
        .ptcm_by_col(.ptcm_by_col(St, cure, `-`), 1 - cure, `/`)
      },
      uncured_median = {
        # the survival of the uncured is at most 1/2 where lambda F >= q,
        # that is where the cumulative baseline hazard reaches c_star
        q <- -log((1 + cure) / 2) / lam
        Su_at <- function(Ck, j)
          (exp(-((-expm1(-(Ck * ez[j]))) * lam[j])) - cure[j]) / (1 - cure[j])
        k <- .ptcm_first_step(C, -log1p(-q) / ez, function(Ck, j) Su_at(Ck, j) <= 0.5)
        bt[k]
      },
      time_to_cure = {
        # P(cured | event-free at t) = exp(-lambda (F(t_end) - F(t))) rises
        # with t; the first step on which it reaches the level
        Fc <- Fend + log(cure_level) / lam
        ratio_at <- function(Ck, j) exp(-((-(-expm1(-(Ck * ez[j]))) + Fend[j]) * lam[j]))
        k <- .ptcm_first_step(C, ifelse(Fc > 0, -log1p(-Fc) / ez, 0),
                              function(Ck, j) ratio_at(Ck, j) >= cure_level)
        bt[k]
      },
      rmst = {
        K <- max(idx)                                  # the steps up to the last time
        Ck <- C[seq_len(K), , drop = FALSE]
        Sg <- exp(-lamF(-expm1(-.ptcm_by_col(Ck, ez, `*`))))     # K x ndraw
        # the whole steps before each time's own step, width times value
        w <- c(diff(b), 0)[seq_len(K)]
        M <- outer(seq_len(K), idx, `<`) * w                  # K x ntimes
        (crossprod(M, Sg) + Sg[idx, , drop = FALSE] * (u - b[idx])) * ts
      })
    if (timed) out[, i, ] <- t(val) else out[, i] <- val
  }
  out
}

# sweep(M, 2, v, op) without sweep's overhead: op between every column j of
# M and v[j], element by element.
.ptcm_by_col <- function(M, v, op) op(M, rep(v, each = nrow(M)))

# For every draw (column of the grid cumulative hazards C, increasing down
# each column), the first grid step k at which `holds(C_k, draw)` is TRUE, for a
# condition that, once true, stays true as C grows.  `cstar` (one per draw)
# is where the condition turns true in exact arithmetic; the step found from
# it is then moved by the condition itself, evaluated as the predictions do,
# so that rounding cannot shift it.  The last step when it never holds.
.ptcm_first_step <- function(C, cstar, holds) {
  ng <- nrow(C)
  nd <- ncol(C)
  cs <- ifelse(is.na(cstar), Inf, cstar)
  k <- as.integer(colSums(C < rep(cs, each = ng))) + 1L
  k <- pmin(k, ng)
  all <- seq_len(nd)
  repeat {                                      # forward while it fails
    up <- !holds(C[cbind(k, all)], all) & k < ng
    up[is.na(up)] <- FALSE
    if (!any(up)) break
    k[up] <- k[up] + 1L
  }
  repeat {                                      # back while it already held
    dn <- k > 1L
    j <- which(dn)
    dn[j] <- holds(C[cbind(k[j] - 1L, j)], j)
    dn[is.na(dn)] <- FALSE
    if (!any(dn)) break
    k[dn] <- k[dn] - 1L
  }
  k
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
