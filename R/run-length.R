# The run length: the quantities whose convergence decides it, their R-hat
# and effective sample sizes over the chains, and the decision.

# The quantities whose convergence decides the run length, one column each,
# from the kept draws of one chain: the coefficients on the user's scale,
# the cure probability at the reference profile, and tau.  `mon` holds the
# linear map of the long-term coefficients to the user's scale and the
# reference profile's design row (internal scale).
.ptcm_monitor_values <- function(mon, draws) {
  b <- draws$beta
  user_b <- if (is.null(mon$beta_map)) b else b %*% mon$beta_map
  eta <- if (is.null(mon$cure_x)) b[, 1L] else drop(b %*% mon$cure_x)
  cure <- if (is.null(mon$cure)) exp(-exp(eta)) else mon$cure(draws)
  cbind(user_b, draws$gamma, cure, draws$tau)
}

# R-hat and bulk and tail effective sample sizes of every monitored
# quantity over the chains' draws after `warm` iterations.
.ptcm_run_diagnostics <- function(mon, chains, warm) {
  vals <- lapply(chains, function(ch) {
    k <- ch$iter > warm
    .ptcm_monitor_values(mon, list(beta = ch$beta[k, , drop = FALSE],
                                   gamma = ch$gamma[k, , drop = FALSE],
                                   theta = ch$theta[k, , drop = FALSE], tau = ch$tau[k]))
  })
  q <- ncol(vals[[1L]])
  out <- matrix(NA_real_, q, 3L, dimnames = list(NULL, c("rhat", "ess_bulk", "ess_tail")))
  if (nrow(vals[[1L]]) < 4L) return(out)
  for (j in seq_len(q)) {
    x <- vapply(vals, function(v) v[, j], double(nrow(vals[[1L]])))
    x <- matrix(x, ncol = length(vals))
    if (any(!is.finite(x))) next
    out[j, ] <- suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x),
                                   posterior::ess_tail(x)))
  }
  out
}

.ptcm_run_converged <- function(diag, rhat, ess) {
  all(is.finite(diag)) && all(diag[, "rhat"] < rhat) &&
    all(diag[, c("ess_bulk", "ess_tail")] >= ess)
}
