# Starting values of a fit: crude ones from the data, those the user gives
# in `init`, and a start whose log-posterior is finite.

# The starting values of the first pilot run: crude ones from the data
# (.ptcm_start_values()), replaced by those the user gives in `init`.
# `setup`: the run set-up (or the data side as one list).
.ptcm_start <- function(setup, model, init) {
  d <- .ptcm_call_data(setup)
  # an interval-censored observation starts as an event at its right end
  st <- d$status
  if (!is.null(d$leftindex)) st <- pmax(st, as.integer(d$leftindex >= 0))
  start <- .ptcm_start_values(d$time, st, d$nbeta, d$ngamma, d$nseg, d$xr)
  if (!is.null(init)) start <- .ptcm_init(init, start, model)
  start
}

# Crude starting values on the internal scale, from the Kaplan-Meier
# estimate of the data on the internal time scale (the last event at
# u = time_max, the spline domain [0, xr] with xr = time_max * domain_end a
# little beyond it; censored times may lie beyond xr).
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
  # with u sorted, the observations at risk at t are those from the first
  # one equal to t on
  atrisk <- as.double(length(u) - match(ut, u) + 1L)
  events <- as.double(tabulate(match(u[st == 1], ut), nbins = length(ut)))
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

# Starting values given by the user, moved to the internal scale.
.ptcm_init <- function(init, start, model) {
  if (!is.list(init) || (length(init) && is.null(names(init))) ||
      !all(names(init) %in% c("beta", "gamma", "theta", "tau", "delta")))
    .ptcm_input_error("must be NULL or a named list with elements among beta, gamma, theta, tau, delta",
                      "init")
  num <- function(x, len, nm) {
    if (!is.numeric(x) || length(x) != len || any(!is.finite(x)))
      .ptcm_input_error(sprintf("must be %d finite number%s", len, if (len == 1L) "" else "s"),
                        paste0("init$", nm))
    as.double(x)
  }
  ncoef <- model$spline$ncoef
  user <- list(beta = if (!is.null(init$beta)) num(init$beta, length(model$names$long), "beta"),
               gamma = if (!is.null(init$gamma)) num(init$gamma, length(model$names$short), "gamma"))
  internal <- .ptcm_to_internal(model, user$beta, user$gamma)
  if (!is.null(internal$beta)) start$beta <- internal$beta
  if (!is.null(internal$gamma)) start$gamma <- internal$gamma
  if (!is.null(init$theta)) {
    start$theta <- num(init$theta, ncoef, "theta")
    start$theta[ncoef] <- 10
  }
  for (nm in c("tau", "delta")) if (!is.null(init[[nm]])) {
    v <- num(init[[nm]], 1L, nm)
    if (v <= 0) .ptcm_input_error("must be positive", paste0("init$", nm))
    start[[nm]] <- v
  }
  if (any(abs(start$beta) > 700) || any(abs(start$gamma) > 700))
    .ptcm_input_error("the starting values are too large on the internal scale", "init")
  start
}

# Whether the log-posterior at `st` is finite.  The check itself draws no
# random number; it then moves the uniform stream on by one iteration's
# draws, which keeps the stream layout of the fits (they are laid out from
# the position after the check).
.ptcm_start_finite <- function(setup, st, prior) {
  lp <- .ptcm_native_logpost(setup, st$theta, st$beta, st$gamma, st$tau, prior)
  .ptcm_skip_uniforms(1)
  isTRUE(is.finite(lp))
}

# A start with a finite log-posterior: the given one, or for automatic
# starting values a flat log hazard with the cure intercept at 0 and the
# other coefficients at 0.  A start the user gave that is not finite is
# refused.
.ptcm_finite_start <- function(setup, start, prior, user_init) {
  if (.ptcm_start_finite(setup, start, prior)) return(start)
  if (user_init)
    .ptcm_input_error("gives a log-posterior that is not finite (every proposal would be rejected); choose starting values closer to the data, for example leave `theta` to the automatic start",
                      "init")
  d <- .ptcm_call_data(setup)
  ncoef <- d$nseg + 3L
  rate <- sum(d$status) / max(sum(d$time), 1e-300)
  flat <- list(theta = c(rep(log(rate), ncoef - 1L), 10), beta = double(d$nbeta),
               gamma = double(d$ngamma), tau = 1, delta = 1)
  if (.ptcm_start_finite(setup, flat, prior)) return(flat)
  .ptcm_input_error("no starting values with a finite log-posterior were found for these data and settings; give them in `init`",
                    "init")
}
