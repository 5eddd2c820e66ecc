# How much each reported quantity rests on the prior: power-scaling of the
# prior and of the likelihood by importance sampling of the draws
# (Kallioinen, Paananen, Buerkner and Vehtari 2023).

#' Sensitivity of a fit to power-scaling its prior and its likelihood
#'
#' For every reported quantity (each coefficient on the user's scale, `tau`
#' and the cure probability at the reference profile of [summary.ptcm()]),
#' how much its posterior moves when the prior, or the likelihood, is raised
#' to a power `alpha` near 1. The draws are reweighted by importance
#' sampling, with log-weights `(alpha - 1)` times the log-prior (or the
#' log-likelihood) of each draw, Pareto-smoothed by [loo::psis()]; no chain
#' is run again.
#'
#' The log-likelihood of a draw is the sum of the pointwise terms of
#' [log_lik()], each times the row's case weight (so that the rows of a
#' power prior count as likelihood, with their weight `a0`); its log-prior
#' is the log-posterior of the sampler without observations: the priors of
#' the coefficients (or the Beta prior on a profile's cure), the P-spline
#' prior of the spline coefficients and the prior of `tau`.
#'
#' The sensitivity of a quantity is the cumulative Jensen-Shannon distance
#' between its draws and its reweighted draws, at `alpha = 1 / (1 + step)`
#' and `1 + step`, summed and divided by the distance between the two
#' powers on the log2 scale: an estimate of the derivative of the distance
#' in `log2(alpha)`. A quantity whose prior sensitivity reaches `threshold`
#' is diagnosed with a "prior-data conflict" when its likelihood
#' sensitivity reaches it too (prior and data pull apart), with a "weak
#' likelihood" when it does not (the posterior is mostly the prior). A
#' Pareto k above 0.7 marks a reweighting that cannot be trusted.
#'
#' What this does not see: the model's hazard is 0 after the end of the
#' spline domain, a little after the last event, so the cure probability
#' is where the fitted curve stands there, which the data fix even when
#' the follow-up ends before the curve levels off (on [survival::lung] the
#' cure's sensitivity to the prior is below 0.02). That case is a choice of
#' the model, not of the prior: the follow-up check of [ptcm()] reports it.
#' The smoothing precision `tau`, whose prior includes the spline's
#' penalty, shows a sensitivity to its prior on most data.
#'
#' @param fit a fit returned by [ptcm()], with its data (not `prior_only`).
#' @param step how far `alpha` goes from 1, a number in (0, 0.5).
#' @param threshold the sensitivity from which a quantity is diagnosed.
#' @param ... not used.
#' @return A data frame of class `ptcm_powerscale`: `variable`, `prior` and
#'   `likelihood` (the sensitivities), `diagnosis` ("prior-data conflict",
#'   "weak likelihood" or "-"), and the largest Pareto k of the reweighting
#'   of the prior (`prior_k`) and of the likelihood (`likelihood_k`).
#' @seealso [prior_summary()], [summary.ptcm()]
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer, data = mel,
#'               chains = 2, iter = 4000, thin = 10, seed = 1, quiet = TRUE)
#'   powerscale_sensitivity(fit)
#' }
#' @export
powerscale_sensitivity <- function(fit, step = 0.01, threshold = 0.05, ...) {
  .ptcm_no_dots(...)
  if (!inherits(fit, "ptcm")) .ptcm_input_error("must be a fit returned by ptcm()", "fit")
  if (isTRUE(fit$prior_only)) .ptcm_input_error("samples the prior alone: there is no likelihood to scale", "fit")
  if (!is.numeric(step) || length(step) != 1L || !(step > 0 && step < 0.5))
    .ptcm_input_error("must be a number in (0, 0.5)", "step")
  if (!is.numeric(threshold) || length(threshold) != 1L || !(threshold > 0))
    .ptcm_input_error("must be a positive number", "threshold")
  parts <- .ptcm_log_parts(fit)
  q <- .ptcm_sensitivity_quantities(fit)
  alpha <- c(1 / (1 + step), 1 + step)
  scaled <- lapply(list(prior = parts$prior, likelihood = parts$likelihood), function(lp)
    lapply(alpha, function(a) .ptcm_psis_weights((a - 1) * lp, parts$chain)))
  span <- diff(log2(alpha))
  sens <- function(ws) vapply(seq_len(ncol(q)), function(j)
    sum(vapply(ws, function(w) .ptcm_cjs_dist(q[, j], w$weights), 0)) / span, 0)
  sp <- sens(scaled$prior)
  sl <- sens(scaled$likelihood)
  kmax <- function(ws) max(vapply(ws, `[[`, 0, "k"))
  diag <- ifelse(sp >= threshold & sl >= threshold, "prior-data conflict",
                 ifelse(sp >= threshold, "weak likelihood", "-"))
  out <- data.frame(variable = colnames(q), prior = sp, likelihood = sl, diagnosis = diag,
                    prior_k = kmax(scaled$prior), likelihood_k = kmax(scaled$likelihood),
                    stringsAsFactors = FALSE)
  attr(out, "threshold") <- threshold
  class(out) <- c("ptcm_powerscale", "data.frame")
  out
}

#' @export
print.ptcm_powerscale <- function(x, digits = 3, ...) {
  cat("Sensitivity to power-scaling the prior and the likelihood\n")
  tab <- as.data.frame(unclass(x))[c("variable", "prior", "likelihood", "diagnosis")]
  tab$prior <- formatC(tab$prior, digits = digits, format = "f")
  tab$likelihood <- formatC(tab$likelihood, digits = digits, format = "f")
  print(tab, row.names = FALSE, right = FALSE)
  k <- max(x$prior_k, x$likelihood_k)
  cat(sprintf("  (cumulative Jensen-Shannon distance per unit of log2(alpha); diagnosed from %g%s)\n",
              attr(x, "threshold"),
              if (k > 0.7) sprintf("; Pareto k up to %.2f: the reweighting is unreliable", k) else ""))
  invisible(x)
}

# The log-prior and the log-likelihood of every kept draw (chains
# stacked, chain 1 first), and the chain of each.
.ptcm_log_parts <- function(fit) {
  ds <- .ptcm_draw_set(fit)
  w <- fit$weights %||% rep(1, fit$n)
  ll <- drop(.ptcm_pointwise_loglik(fit, ds) %*% w)
  d0 <- .ptcm_without_observations(.ptcm_sampler_data(fit$model, fit$frame))
  pr <- fit$sampler$prior
  tau <- fit$internal$tau
  lp <- vapply(seq_len(ds$ndraw), function(i)
    .ptcm_ext_logpost(d0, ds$theta[i, ], ds$beta[i, ], ds$gamma[i, ], tau[i], pr), 0)
  list(prior = lp, likelihood = ll, chain = ds$chain)
}

# The quantities whose sensitivity is reported: the draws of the
# coefficients and of tau on the user's scale, and of the cure probability
# at the reference profile (at the fit's landmark); draws x quantities.
.ptcm_sensitivity_quantities <- function(fit) {
  pars <- .ptcm_fit_parameters(fit)
  vars <- .ptcm_draw_names(pars, c("beta", "gamma", "tau"))
  q <- vapply(vars, function(v) as.vector(fit$draws[, , v]), double(prod(dim(fit$draws)[1:2])))
  if (!is.matrix(q)) q <- matrix(q, ncol = length(vars), dimnames = list(NULL, vars))
  ref <- .ptcm_decided(fit)$reference
  lm <- .ptcm_fit_landmark(fit)$time %||% 0
  cure <- .ptcm_cure_draws(fit, ref$X, ref$Z, lm)$cure[1L, ]
  cbind(q, "cure probability" = cure)
}

# Pareto-smoothed importance weights from log-ratios: list(weights
# (normalised), k).
.ptcm_psis_weights <- function(log_ratios, chain) {
  r_eff <- tryCatch(loo::relative_eff(exp(log_ratios - max(log_ratios)), chain_id = chain),
                    error = function(e) 1)
  ps <- suppressWarnings(loo::psis(log_ratios, r_eff = r_eff))
  list(weights = as.vector(stats::weights(ps, log = FALSE, normalize = TRUE)),
       k = unname(loo::pareto_k_values(ps)))
}

# The cumulative Jensen-Shannon distance between the draws x (equal
# weights) and the same draws with weights w: both distribution functions
# on the sorted draws, the divergence each way (Nguyen and Vreeken 2015)
# over the distance's bound, so that 0 is no change and 1 the largest.
.ptcm_cjs_dist <- function(x, w) {
  o <- order(x)
  x <- x[o]
  w <- w[o] / sum(w)
  n <- length(x)
  if (n < 2L || x[n] == x[1L]) return(0)
  dx <- diff(x)
  P <- (seq_len(n - 1L)) / n
  Q <- cumsum(w)[-n]
  term <- function(a, b) ifelse(a > 0, a * log2(a / (0.5 * a + 0.5 * b)), 0)
  cjs_pq <- sum(dx * term(P, Q)) + sum(dx * (Q - P)) / (2 * log(2))
  cjs_qp <- sum(dx * term(Q, P)) + sum(dx * (P - Q)) / (2 * log(2))
  bound <- sum(dx * (P + Q))
  sqrt(max(0, cjs_pq + cjs_qp) / bound)
}
