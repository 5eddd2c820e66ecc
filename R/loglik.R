# Pointwise log-likelihood of a fit and the approximate leave-one-out
# cross-validation and WAIC built on it (through the loo package).

#' Pointwise log-likelihood
#'
#' `log_lik()` gives the log-likelihood of every observation at every
#' posterior draw: the contributions whose sum, at a draw, is the
#' log-likelihood that the sampler's log-posterior adds to the penalty and
#' the prior, with the densities of exact event times per unit of the
#' data's time. They are the input of [loo::loo()], [loo::waic()] and
#' [loo::loo_compare()], which have methods for fits of [ptcm()].
#'
#' An observation with an event contributes
#' \eqn{\log\lambda + \log h(t | z) - H(t | z) - \lambda F(t | z)}{log lambda + log h(t | z) - H(t | z) - lambda F(t | z)},
#' a censored one \eqn{-\lambda F(t | z)}{-lambda F(t | z)}, where the
#' cumulative hazard \eqn{H} is the rectangle-rule sum over the integration
#' grid up to and including the observation's grid point and the hazard
#' \eqn{h} is the spline at the time itself. The sampler works per unit of
#' its internal time (see the Scaling section of [ptcm()]), whose unit
#' depends on the model; `log_lik()` subtracts the log of the time scale
#' (`model$time$scale`) from every exact event's contribution, so that the
#' densities are per unit of the data's time and models fitted to the same
#' data compare in `elpd` whatever their internal scale.
#'
#' Fits with delayed entry, interval censoring or a background hazard
#' contribute the terms of their likelihood, with \eqn{F} as above:
#' * delayed entry at \eqn{a}: the contribution conditional on being
#'   event-free at entry, the terms above plus
#'   \eqn{\lambda F(a | z)}{lambda F(a | z)};
#' * an interval \eqn{(L, R]}:
#'   \eqn{\log(e^{-\lambda F(L | z)} - e^{-\lambda F(R | z)})}{log(exp(-lambda F(L | z)) - exp(-lambda F(R | z)))},
#'   computed without cancellation;
#' * a background hazard \eqn{h^*}{h*}: an event at \eqn{t} contributes
#'   \eqn{\log(h^*(t) + \lambda f(t | z)) - \lambda F(t | z)}{log(h*(t) + lambda f(t | z)) - lambda F(t | z)}
#'   with the density \eqn{f = h e^{-H}}{f = h exp(-H)} and \eqn{h^*}{h*} the
#'   background rate at the exit time (per unit of internal time), a
#'   censored observation \eqn{-\lambda F(t | z)}{-lambda F(t | z)}. The
#'   background cumulative hazard \eqn{-\log S^*(t)}{-log S*(t)}, which every
#'   observation's all-cause likelihood also holds, does not depend on the
#'   parameters and is left out: the values are the observed-data
#'   log-likelihood up to that constant per observation, which cancels
#'   between models of the same data and background.
#'
#' @param object,x a fit returned by [ptcm()].
#' @param ... for `log_lik()` unused; for `loo()` and `waic()` passed on to
#'   [loo::loo()] and [loo::waic()] (for example `cores`); for
#'   `loo_compare()` further fits.
#' @return `log_lik()`: a matrix with one row per posterior draw (the chains
#'   one after another, chain 1 first) and one column per observation used
#'   in the fit. `loo()`, `waic()`: objects of the loo package, whose
#'   printout reports the Pareto k diagnostics; `loo_compare()`: the
#'   comparison matrix of [loo::loo_compare()], rows named after the
#'   arguments.
#' @seealso [loo::loo()], [posterior_predict.ptcm()]
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   fit1 <- ptcm(survival::Surv(years, death) ~ log(thickness), data = mel,
#'                chains = 2, iter = 2000, thin = 2, seed = 1, quiet = TRUE)
#'   fit2 <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'                data = mel, chains = 2, iter = 2000, thin = 2, seed = 1,
#'                quiet = TRUE)
#'   dim(log_lik(fit1))
#'   loo_compare(fit1, fit2)
#' }
#' @export
log_lik <- function(object, ...) UseMethod("log_lik")

#' @rdname log_lik
#' @export
#' @rawNamespace S3method(rstantools::log_lik, ptcm)
log_lik.ptcm <- function(object, ...) {
  .ptcm_require_data(object, "log_lik()", extended = TRUE)
  .ptcm_pointwise_loglik(object)
}

# loo arguments: the pointwise log-likelihood and the relative efficiencies
# of exp(log_lik) computed from the chains.
.ptcm_loo_input <- function(x) {
  ll <- log_lik.ptcm(x)
  chain <- .ptcm_draw_set(x)$chain
  # the efficiency of exp(log_lik) does not change when a column is scaled;
  # scaling by the column's largest likelihood keeps exp() from underflowing
  top <- apply(ll, 2L, max)
  r_eff <- loo::relative_eff(exp(ll - rep(top, each = nrow(ll))), chain_id = chain)
  list(ll = ll, r_eff = r_eff)
}

#' @rdname log_lik
#' @param r_eff `NULL` (default) to compute the relative efficiencies of
#'   `exp(log_lik)` from the chains with [loo::relative_eff()], or a vector
#'   of them, one per observation.
#' @importFrom loo loo
#' @method loo ptcm
#' @export
loo.ptcm <- function(x, ..., r_eff = NULL) {
  inp <- .ptcm_loo_input(x)
  if (is.null(r_eff)) r_eff <- inp$r_eff
  loo::loo(inp$ll, r_eff = r_eff, ...)
}

#' @rdname log_lik
#' @importFrom loo waic
#' @method waic ptcm
#' @export
waic.ptcm <- function(x, ...) {
  .ptcm_require_data(x, "waic()", extended = TRUE)
  loo::waic(log_lik.ptcm(x), ...)
}

#' @rdname log_lik
#' @importFrom loo loo_compare
#' @method loo_compare ptcm
#' @export
loo_compare.ptcm <- function(x, ...) {
  fits <- c(list(x), list(...))
  nms <- vapply(as.list(substitute(list(x, ...)))[-1L], deparse1, "")
  if (!all(vapply(fits, inherits, NA, "ptcm")))
    .ptcm_input_error("must all be fits of ptcm()", arg = "...")
  if (length(fits) < 2L) .ptcm_input_error("needs at least two fits to compare", arg = "...")
  n <- vapply(fits, function(f) as.integer(f$n), 1L)
  if (length(unique(n)) > 1L)
    .ptcm_input_error(sprintf("the fits have different numbers of observations (%s); loo compares fits to the same data",
                              paste(n, collapse = ", ")), arg = "...")
  loos <- lapply(fits, loo.ptcm)
  names(loos) <- make.unique(nms)
  loo::loo_compare(loos)
}

#' @export
loo::loo
#' @export
loo::waic
#' @export
loo::loo_compare
