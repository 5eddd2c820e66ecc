# The posterior draws as the quantities of a fit use them: the
# internal-scale draws with the chains stacked, and the pieces of the model
# every quantity is built from (the grid cumulative baseline hazard, the
# long-term and short-term factors of design rows, the promotion-time
# distribution).  No method and no fitting step is called from here.

# The internal-scale draws with the chains stacked, as predictions use them.
.ptcm_posterior <- function(fit) {
  int <- fit$internal
  nd <- nrow(int$theta)
  as_mat <- function(m) {
    if (is.null(m) || length(m) == 0L) return(matrix(0, nd, 0L))
    m <- as.matrix(m)
    if (nrow(m) != nd) m <- matrix(m, nrow = nd)
    m
  }
  list(beta = as_mat(int$beta), gamma = as_mat(int$gamma), theta = as_mat(int$theta))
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

# Draw indices for `ndraws` (NULL: all of them; see .ptcm_check_ndraws()),
# spread evenly over the sample so that every chain is represented.
.ptcm_pick_draws <- function(ds, ndraws) {
  if (is.null(ndraws)) return(seq_len(ds$ndraw))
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

# A vector of stacked draws (chains one after another) as an
# iterations x chains matrix, for R-hat and effective sample sizes.
.ptcm_by_chain <- function(fit, v) {
  nchains <- dim(fit$draws)[2L]
  matrix(v, ncol = nchains)
}
