# Starting values and the pilot runs that tune the sampler.

# Crude starting values on the internal scale, from the Kaplan-Meier
# estimate of the data on the internal time scale (the last event at u = xr,
# the right end of the spline domain [0, xr]; censored times may lie beyond).
#  - Intercept: the plateau p of the Kaplan-Meier curve estimates the cure
#    fraction exp(-lambda), so b0 = log(-log(p)) at the mean covariates.
#  - Spline: under the model the population survival is exp(-lambda F(u)),
#    so F(u) = log S(u) / log p.  A Weibull curve H(u) = c u^k is fitted to
#    H = -log(1 - F) by least squares on the log scale, and each spline
#    coefficient starts at the log hazard at its basis function's centre
#    (its Greville abscissa); the last one is 10, as in every proposal.
.ptcm_start_values <- function(u, status, nbeta, ngamma, nseg, xr) {
  ord <- order(u)
  u <- u[ord]
  st <- status[ord]
  ut <- unique(u[st == 1])
  atrisk <- vapply(ut, function(t) sum(u >= t), 0)
  events <- vapply(ut, function(t) sum(u == t & st == 1), 0)
  S <- cumprod(1 - events / atrisk)
  p <- min(c(1, S))
  p <- min(max(p, 0.02), 0.98)
  b0 <- log(-log(p))
  Fu <- pmin(log(pmax(S, 1e-300)) / log(p), 0.99)
  H <- -log(1 - Fu)
  ok <- is.finite(H) & H > 0 & Fu > 0.01 & Fu < 0.98
  k <- 1
  c0 <- 1
  if (sum(ok) >= 3L) {
    fit <- stats::lm.fit(cbind(1, log(ut[ok])), log(H[ok]))$coefficients
    if (all(is.finite(fit))) {
      k <- min(max(fit[2L], 0.3), 5)
      c0 <- exp(fit[1L])
    }
  } else if (any(ok)) {
    c0 <- mean(H[ok] / ut[ok])
  }
  if (!is.finite(c0) || c0 <= 0) c0 <- 1
  ncoef <- nseg + 3L
  dx <- xr / nseg
  gre <- (seq_len(ncoef) - 2) * dx
  gre <- pmin(pmax(gre, 0.05 * xr), xr)
  theta <- log(c0 * k) + (k - 1) * log(gre)
  theta <- pmin(pmax(theta, -10), 10)
  theta[ncoef] <- 10
  list(theta = theta, beta = c(b0, rep(0, nbeta - 1L)), gamma = rep(0, ngamma),
       tau = 1, delta = 1)
}

# Proposal covariance from spline draws (rows = draws): the sample
# covariance of the first ncoef - 1 coefficients, symmetrised and made
# positive definite by raising every eigenvalue to at least `floor` times
# the largest.
.ptcm_sigma <- function(theta_draws, floor) {
  m <- ncol(theta_draws) - 1L
  Y <- t(theta_draws[, seq_len(m), drop = FALSE])
  out <- .C("covariance_", nvar = as.integer(m), nsamp = as.integer(ncol(Y)),
            Y = as.double(Y), V = double(m * m), NAOK = TRUE, PACKAGE = "Corvane")
  .ptcm_pd(matrix(out$V, m, m), floor)
}

.ptcm_pd <- function(V, floor) {
  m <- nrow(V)
  if (any(!is.finite(V))) return(diag(m) * 0.01)
  V <- (V + t(V)) / 2
  e <- eigen(V, symmetric = TRUE)
  top <- max(e$values[1L], 1e-12)
  vals <- pmax(e$values, top * floor)
  V <- e$vectors %*% (vals * t(e$vectors))
  (V + t(V)) / 2
}

# New proposal scale from the acceptance rate `acc` observed at scale `s`:
# for a random-walk Metropolis step on a near-Gaussian target the
# acceptance rate is about 2 * pnorm(-c * s) for some c, so the scale that
# hits `target` is s * qnorm(target / 2) / qnorm(acc / 2).  The change is
# limited to a factor of 10 either way.
.ptcm_rescale <- function(s, acc, target, nobs) {
  acc <- min(max(acc, 0.5 / nobs), 1 - 0.5 / nobs)
  ratio <- stats::qnorm(target / 2) / stats::qnorm(acc / 2)
  s * min(max(ratio, 0.1), 10)
}

# Pilot runs in this process.  Every run starts where the last one ended,
# runs without adaptation at known scales, and hands on the covariance of
# its spline draws and the scales corrected by its acceptance rates.
# Returns the tuned Sigma and scales, the states to start chains from, and
# the time per iteration.
.ptcm_tune <- function(d, start, prior, control, nchains) {
  ncoef <- d$nseg + 3L
  target <- control$target
  m <- ncoef - 1L
  Sigma <- diag(m) * 0.05
  scales <- c(theta = 2.38 / sqrt(m),
              beta = 2.38 / sqrt(d$nbeta) / sqrt(max(1, sum(d$status))),
              gamma = if (d$ngamma) 2.38 / sqrt(d$ngamma) / sqrt(max(1, sum(d$status))) else 0.1)
  state <- start
  t0 <- proc.time()[["elapsed"]]
  niter_done <- 0
  history <- list()
  for (r in seq_len(control$pilot_runs)) {
    # Each run is twice as long as the one before: the covariance of the
    # spline block needs many draws, since its chain moves slowly.
    np <- as.integer(control$pilot_iter * 2^(r - 1L))
    res <- .ptcm_driver(d, np, 0L, state$theta, state$beta, state$gamma,
                        state$tau, state$delta, scales, Sigma, target, prior)
    niter_done <- niter_done + np
    half <- seq.int(floor(np / 5) + 1L, np)
    acc <- rowMeans(res$accept[, half, drop = FALSE])
    ok <- all(is.finite(res$theta)) && all(is.finite(res$beta)) && all(is.finite(res$gamma))
    if (ok) {
      # After the first run the covariance changes from the crude initial
      # one to the learnt one, for which the usual random-walk scale
      # 2.38 / sqrt(dimension) is the right start; later runs correct the
      # scale by their acceptance rate.
      scales[1L] <- if (r == 1L) 2.38 / sqrt(m)
                    else .ptcm_rescale(scales[1L], acc[1L], target[1L], length(half))
      Sigma <- .ptcm_sigma(t(res$theta[, half, drop = FALSE]), control$eigen_floor)
      state <- list(theta = res$theta[, np], beta = res$beta[, np], gamma = res$gamma[, np],
                    tau = res$tau[np + 1L], delta = res$delta[np + 1L])
    } else {
      scales[1L] <- scales[1L] / 4
    }
    if (d$nbeta) scales[2L] <- .ptcm_rescale(scales[2L], acc[2L], target[2L], length(half))
    if (d$ngamma) scales[3L] <- .ptcm_rescale(scales[3L], acc[3L], target[3L], length(half))
    history[[r]] <- list(accept = acc, scales = scales)
  }
  seconds <- proc.time()[["elapsed"]] - t0
  # Chains start from states spread over the second half of the last pilot.
  picks <- unique(round(seq(floor(np / 2) + 1, np, length.out = nchains)))
  picks <- rep_len(picks, nchains)
  starts <- lapply(picks, function(j) list(theta = res$theta[, j], beta = res$beta[, j],
                                           gamma = res$gamma[, j], tau = res$tau[j + 1L],
                                           delta = res$delta[j + 1L]))
  list(Sigma = Sigma, scales = scales, starts = starts, seconds = seconds,
       per_iter = seconds / niter_done, history = history)
}
