# The per-observation likelihood of the extended fits (delayed entry,
# interval censoring, a background hazard) for log_lik(), residuals() and
# posterior_predict(): the terms the extended sampler sums, draw by draw.

# The observations of an extended fit: those of .ptcm_fit_data() plus the
# grid positions of the entry times and of the left ends of the intervals
# (R/extended-data.R; 0 for a cumulative hazard of 0, -1 for no interval), the
# entry times in the data's units, and the background rate at each exit
# time per unit of internal time (NULL without a background hazard).
.ptcm_extended_fit_data <- function(fit) {
  design <- .ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  resp <- .ptcm_extended_response(fit$y)
  n <- design$n
  list(X = design$X, Z = design$Z, time = as.double(resp$exit),
       status = as.double(resp$status), u = design$time, gridindex = design$gridindex,
       entryindex = design$entryindex %||% integer(n),
       leftindex = design$leftindex %||% rep(-1L, n),
       entry = resp$entry %||% double(n),
       bhazard = .ptcm_fit_bhazard(fit, resp$exit))
}

# The background rate of every observation at its exit time, per unit of
# internal time, recomputed from the model frame as ptcm() computed it.
.ptcm_fit_bhazard <- function(fit, exit) {
  if (!isTRUE(fit$model$extension$background)) return(NULL)
  bg <- list(extras = list(TRUE), ratetable = .ptcm_fit_table(fit))
  .ptcm_internal_rates(fit$model, .ptcm_extended_background(fit$frame, exit, nrow(fit$frame), bg))
}

# log(b + exp(a)) for b >= 0, without overflow or loss for either size.
.ptcm_log_add_exp <- function(a, b) {
  lb <- log(b)
  m <- pmax(a, lb)
  out <- m + log1p(exp(-abs(a - lb)))
  out[b == 0] <- a[b == 0]
  out
}

# log(expm1(v)) for v >= 0, stable for small and large v.
.ptcm_log_expm1 <- function(v) ifelse(v > 30, v + log1p(-exp(-v)), log(expm1(v)))

# Log-likelihood contributions (rows x draws) of the rows `rows` of the
# extended data `dat`, on the internal time scale:
#   event at t:              log(h*(t) + lambda f(t)) - lambda F(t)
#                            (f = 0 after the end of the domain)
#                            (log lambda + log f(t) without background)
#   right-censored at t:     -lambda F(t)
#   interval (L, R]:         log(exp(-lambda F(L)) - exp(-lambda F(R)))
#                            = -lambda F(R) + log(expm1(lambda (F(R) - F(L))))
#   delayed entry at a:      + lambda F(a)
# with C the rectangle-rule cumulative baseline hazard at the grid points
# (C0 = c(0, C) by grid position + 1) and fac the factors of the draws.
.ptcm_extended_loglik_rows <- function(fit, dat, ds, C0, rows) {
  X <- dat$X[rows, , drop = FALSE]
  Z <- dat$Z[rows, , drop = FALSE]
  fac <- .ptcm_factors(X, Z, ds)
  # H at the grid positions k of the rows sel
  at <- function(k, sel) C0[k + 1L, , drop = FALSE] * fac$ez[sel, , drop = FALSE]
  all <- rep(TRUE, length(rows))
  HR <- at(dat$gridindex[rows], all)
  ll <- -fac$lambda * -expm1(-HR)
  left <- dat$leftindex[rows]
  itv <- left >= 0
  ev <- dat$status[rows] == 1 & !itv
  if (any(ev)) {
    sp <- fit$model$spline
    eta <- .ptcm_bspline(dat$u[rows][ev], sp) %*% t(ds$theta)
    logf <- fac$xb[ev, , drop = FALSE] + eta + fac$w[ev, , drop = FALSE] -
      HR[ev, , drop = FALSE]                                 # log(lambda f)
    # f is 0 after the end of the domain (a death there, which a ratetable's
    # domain allows, has the background hazard alone)
    logf[dat$u[rows][ev] > sp$xr, ] <- -Inf
    b <- if (is.null(dat$bhazard)) 0 else dat$bhazard[rows][ev]
    ll[ev, ] <- ll[ev, , drop = FALSE] + .ptcm_log_add_exp(logf, b)
  }
  if (any(itv)) {
    HL <- at(left[itv], itv)
    dF <- exp(-HL) * -expm1(-(HR[itv, , drop = FALSE] - HL))
    ll[itv, ] <- ll[itv, , drop = FALSE] + .ptcm_log_expm1(fac$lambda[itv, , drop = FALSE] * dF)
  }
  ent <- dat$entryindex[rows] > 0
  if (any(ent)) {
    Ha <- at(dat$entryindex[rows][ent], ent)
    ll[ent, ] <- ll[ent, , drop = FALSE] + fac$lambda[ent, , drop = FALSE] * -expm1(-Ha)
  }
  ll
}

# Draws x observations matrix of the log-likelihood of an extended fit.
.ptcm_extended_loglik_matrix <- function(fit, dat, ds) {
  C0 <- rbind(0, .ptcm_grid_cumhaz(fit, ds$theta))
  out <- t(.ptcm_extended_loglik_rows(fit, dat, ds, C0, seq_len(nrow(dat$X))))
  dimnames(out) <- list(NULL, rownames(fit$frame) %||% NULL)
  out
}

# Posterior mean of the population cumulative hazard accrued over each
# observation's follow-up, lambda (F(t) - F(a)) from entry a (0 without
# delayed entry) to exit t; each distinct (covariates, exit and entry grid
# points) row is evaluated once, in blocks of at most `budget` values.
.ptcm_extended_cumhaz_mean <- function(fit, budget = 2^22) {
  dat <- .ptcm_extended_fit_data(fit)
  ds <- .ptcm_draw_set(fit)
  C0 <- rbind(0, .ptcm_grid_cumhaz(fit, ds$theta))
  key <- cbind(dat$X, dat$Z, dat$gridindex, dat$entryindex)
  by <- .ptcm_by_distinct_rows(key, max(1L, ds$ndraw), budget, function(r, k) {
    fac <- .ptcm_factors(dat$X[r, , drop = FALSE], dat$Z[r, , drop = FALSE], ds)
    F <- function(g) .ptcm_promotion(C0[g + 1L, , drop = FALSE], fac$ez)
    rowMeans(fac$lambda * (F(dat$gridindex[r]) - F(dat$entryindex[r])))
  })
  unlist(by$parts, use.names = FALSE)[by$group]
}

# Cox-Snell residuals of an extended fit: the posterior mean of the
# all-cause cumulative hazard over each observation's follow-up, from entry
# to exit, with the background's from its ratetable.  Refused where the fit
# does not define it.
.ptcm_extended_coxsnell <- function(fit) {
  ext <- fit$model$extension
  if (isTRUE(ext$interval))
    .ptcm_input_error(paste("was fitted to interval-censored data; the time of an",
                            "interval-censored event is unknown, so its residual is only",
                            "known to lie in an interval and residuals() does not give one"),
                      arg = "object")
  if (isTRUE(ext$background) && is.null(.ptcm_fit_table(fit)))
    .ptcm_input_error(paste("has a background hazard given as rates at the exit times;",
                            "the residuals need the background cumulative hazard over the",
                            "follow-up, which a ratetable in `bhazard` gives"), arg = "object")
  r <- .ptcm_extended_cumhaz_mean(fit)
  if (isTRUE(ext$background)) {
    resp <- .ptcm_extended_response(fit$y)
    entry <- resp$entry %||% double(length(r))
    r <- r + .ptcm_extended_background_cumhaz(fit, resp$exit) -
      ifelse(entry > 0, .ptcm_extended_background_cumhaz(fit, pmax(entry, 0)), 0)
  }
  r
}

# Background cumulative hazard -log S*(t_i) of every observation of the fit
# at its own time t_i (days, from the start of follow-up), from the fit's
# ratetable.
.ptcm_extended_background_cumhaz <- function(fit, times) {
  rt <- .ptcm_fit_table(fit)
  .ptcm_rt_cumhaz(rt, .ptcm_rt_frame_rmap(rt, fit$frame), times)
}
