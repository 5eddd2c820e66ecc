# The run length: the quantities whose convergence decides it, their R-hat
# and effective sample sizes over the chains, the decision, and the lines
# that tell how long the chains ran, why they stopped and on which engine.

# The quantities whose convergence decides the run length, one column each,
# from the kept draws of one chain: the coefficients on the user's scale,
# the cure probability at the reference profile, and tau.  `mon` holds the
# linear map of the long-term coefficients to the user's scale and the
# reference profile's design row (internal scale); `beta_keep`, when set,
# the long-term coefficients that are watched (under delayed entry without
# early entrants all but the intercept, which the data do not identify).
.ptcm_monitor_values <- function(mon, draws) {
  b <- draws$beta
  user_b <- if (is.null(mon$beta_map)) b else b %*% mon$beta_map
  if (!is.null(mon$beta_keep)) user_b <- user_b[, mon$beta_keep, drop = FALSE]
  eta <- if (is.null(mon$cure_x)) b[, 1L] else drop(b %*% mon$cure_x)
  cure <- if (is.null(mon$cure)) exp(-exp(eta)) else mon$cure(draws)
  cbind(user_b, draws$gamma, cure, draws$tau)
}

# R-hat and bulk and tail effective sample sizes of every monitored
# quantity over the chains' draws after `warm` iterations.
.ptcm_run_diagnostics <- function(mon, chains, warm) {
  vals <- lapply(chains, function(ch) {
    k <- ch$iter > warm
    .ptcm_monitor_values(mon, .ptcm_chain_draws(ch, k))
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

# What the run length is decided on, from the model description and the
# decisions of the fit (.ptcm_decide()): the map of the internal long-term
# coefficients to the user's scale, and the cure probability at summary()'s
# reference profile, exp(-lambda F(t_end | z)) (and exp(-lambda) beside it,
# the long-term factor alone).
#
# With delayed entry and a default landmark a > 0 (.ptcm_risk_landmark())
# the data identify neither of these nor the long-term intercept: the
# chains wait on the cure probability for a person alive at a,
# exp(-lambda (F(t_end | z) - F(a | z))), the number summary() reports, and
# on the long-term coefficients other than the intercept (contrasts, which
# the data identify); the intercept is reported as not identified
# (.ptcm_unidentified_intercept()).
.ptcm_monitor <- function(model, decided, d) {
  nb <- d$nbeta
  ng <- d$ngamma
  beta_map <- diag(nb)
  if (nb > 1L) for (j in seq_len(nb)) {
    e <- matrix(0, 1L, nb)
    e[1L, j] <- 1
    beta_map[j, ] <- .ptcm_to_user(model, e, matrix(0, 1L, ng))$beta
  }
  x_ref <- drop(decided$reference$X)
  z_ref <- if (!ng) double(ng) else drop(decided$reference$Z)
  Bgrid <- .ptcm_bspline(d$grid, d)
  step <- d$gridstep
  a <- decided$landmark$time
  if (a > 0) {
    sp <- model$spline
    ia <- .ptcm_index(a / model$time$scale, sp$gridstep, sp$ngrid)
    return(list(beta_map = beta_map, cure_x = x_ref, beta_keep = seq_len(nb)[-1L],
                landmark = a,
                cure = function(draws) {
                  eta <- drop(draws$beta %*% x_ref)
                  ez <- if (ng) exp(drop(draws$gamma %*% z_ref)) else 1
                  G <- exp(Bgrid %*% t(draws$theta)) * step
                  H0 <- colSums(G)
                  Ha <- colSums(G[seq_len(ia), , drop = FALSE])
                  # exp(-lambda (F(t_end) - F(a)))
                  cbind(exp((expm1(-H0 * ez) - expm1(-Ha * ez)) * exp(eta)))
                }))
  }
  list(beta_map = beta_map, cure_x = x_ref,
       cure = function(draws) {
         eta <- drop(draws$beta %*% x_ref)
         ez <- if (ng) exp(drop(draws$gamma %*% z_ref)) else 1
         H0 <- colSums(exp(Bgrid %*% t(draws$theta))) * step
         cbind(exp(expm1(-H0 * ez) * exp(eta)), exp(-exp(eta)))
       })
}

# One line on how long the chains ran and why they stopped; `except`, the
# reported quantities the run length does not wait on (not identified).
.ptcm_run_text <- function(run, except = NULL) {
  if (is.null(run)) return(NULL)
  but <- if (length(except))
    sprintf(" but %s (not identified)", paste(except, collapse = ", ")) else ""
  why <- switch(run$reason,
    converged = sprintf("stopped when every reported quantity%s reached R-hat < %g and bulk and tail ESS >= %g",
                        but, run$rhat, run$ess),
    cap = sprintf("reached the limit iter = %s before R-hat < %g and ESS >= %g", run$cap,
                  run$rhat, run$ess),
    fixed = "fixed run length",
    nonfinite = "stopped: a chain produced non-finite values",
    run$reason)
  sprintf("%s iterations per chain (warm-up %s) in %s; %s", format(run$iterations),
          format(run$warmup), sub("^about ", "", .ptcm_format_seconds(run$seconds)), why)
}

# What the Run line adds about the engine of the chains: nothing for the
# exact and the extended engine, the counted sums of the grouped one, the
# fast one's name.
.ptcm_engine_text <- function(run) {
  if (identical(run$engine, "fast")) return("; on the fast engine")
  if (!identical(run$engine, "grouped")) return("")
  if (is.null(run$cells)) return("; on the grouped engine")
  sprintf("; on the grouped engine (sums over %s distinct cells)",
          formatC(run$cells, format = "d", big.mark = " "))
}
