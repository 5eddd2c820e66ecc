# What the workflow methods (pointwise log-likelihood, predictive draws,
# residuals, tidy summaries) read from a fit: the observations with their
# internal-scale designs and times, and the internal draws with their chain
# ids.  The model quantities are computed here draw by draw, with the
# arithmetic of the likelihood the sampler used.

# The observations of the fit: user-scale times, events, internal designs
# (centred and scaled like the fit, X with its intercept column), internal
# times and grid indices.
.ptcm_fit_data <- function(fit) {
  # the per-observation likelihood here is the right-censored one
  if (!is.null(fit$model$extension))
    .ptcm_input_error(paste("the pointwise likelihood, residuals and predictive draws are",
                            "available for right-censored fits without a background hazard",
                            "only, not for fits with delayed entry, interval censoring or",
                            "bhazard"), arg = "object")
  design <- .ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  time <- as.double(fit$y[, 1L])
  list(X = design$X, Z = design$Z, time = time, status = as.double(fit$y[, 2L]),
       u = design$time, gridindex = design$gridindex)
}

# Internal designs for new covariate rows (or the fit's own rows when
# `newdata` is NULL).
.ptcm_new_design <- function(fit, newdata) {
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata))
      .ptcm_input_error("must be a data frame or NULL", arg = "newdata")
    if (nrow(newdata) == 0L) .ptcm_input_error("has no rows", arg = "newdata")
  }
  if (is.null(newdata)) .ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  else .ptcm_matrices(fit$model, newdata)
}

# The internal draws with the chains stacked (chain 1 first), and the chain
# each draw came from.
.ptcm_draw_set <- function(fit) {
  post <- .ptcm_posterior(fit)
  nd <- nrow(post$theta)
  nchains <- dim(fit$draws)[2L]
  per <- dim(fit$draws)[1L]
  chain <- if (per * nchains == nd) rep(seq_len(nchains), each = per) else rep(1L, nd)
  c(post, list(chain = chain, ndraw = nd))
}

# Keeps the draws `idx` of a draw set.
.ptcm_draw_subset <- function(ds, idx) {
  list(beta = ds$beta[idx, , drop = FALSE], gamma = ds$gamma[idx, , drop = FALSE],
       theta = ds$theta[idx, , drop = FALSE], chain = ds$chain[idx], ndraw = length(idx))
}

# Draw indices for `ndraws` (NULL: all of them), spread evenly over the
# sample so that every chain is represented.
.ptcm_pick_draws <- function(ds, ndraws) {
  if (is.null(ndraws)) return(seq_len(ds$ndraw))
  if (!is.numeric(ndraws) || length(ndraws) != 1L || !is.finite(ndraws) || ndraws < 1 ||
      ndraws != round(ndraws))
    .ptcm_input_error("must be NULL or a positive whole number", arg = "ndraws")
  if (ndraws > ds$ndraw)
    .ptcm_input_error(sprintf("is %d, but the fit has only %d draws", as.integer(ndraws),
                              ds$ndraw), arg = "ndraws")
  unique(as.integer(round(seq(1, ds$ndraw, length.out = ndraws))))
}

# Cumulative baseline hazard at the grid points, by the rectangle rule of
# the likelihood: column s holds C_1, ..., C_ngrid of draw s.
.ptcm_grid_cumhaz <- function(fit, theta) {
  sp <- fit$model$spline
  g <- exp(.ptcm_bspline(sp$grid, sp) %*% t(theta)) * sp$gridstep
  C <- apply(g, 2L, cumsum)
  if (!is.matrix(C)) C <- matrix(C, nrow = nrow(g))
  C
}

# The long-term factor lambda and the short-term factor exp(z'gamma) of
# every row and draw (rows x draws).
.ptcm_factors <- function(X, Z, ds) {
  n <- nrow(X)
  lambda <- exp(X %*% t(ds$beta))
  ez <- if (ncol(Z) > 0L) exp(Z %*% t(ds$gamma)) else matrix(1, n, ds$ndraw)
  list(lambda = lambda, ez = ez, xb = X %*% t(ds$beta),
       w = if (ncol(Z) > 0L) Z %*% t(ds$gamma) else matrix(0, n, ds$ndraw))
}

# Promotion-time distribution F(t | z) = 1 - exp(-H0(t) exp(z'gamma)) for
# rows x draws, from the cumulative baseline hazard H0 of each draw (a
# vector over draws, or a matrix of the same shape as `ez`).
.ptcm_promotion <- function(H0, ez) {
  H <- if (is.matrix(H0)) H0 * ez else sweep(ez, 2L, H0, `*`)
  -expm1(-H)
}
