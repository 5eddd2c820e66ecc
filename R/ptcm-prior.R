# Prior settings of ptcm().

#' Prior of the promotion time cure model
#'
#' Hyper-parameters of the prior used by [ptcm()].
#'
#' Every regression coefficient of the long-term and of the short-term part
#' (on the internal scale, where each covariate column is centred and scaled
#' to standard deviation 1) has an independent normal prior with mean 0 and
#' standard deviation `sd`.
#'
#' The spline coefficients `theta` of the log baseline hazard have the
#' P-spline prior: given the smoothing precision `tau`, a Gaussian density
#' proportional to `tau^(r / 2) exp(-tau theta' K theta / 2)`, where `K` is
#' the difference penalty of order `d = penalty_order` and r = `ncoef - d`
#' its rank (`ncoef = nseg + 3` coefficients, the last of which is fixed).
#' The sampler draws `tau` and its rate `delta` by two Gibbs steps,
#' \deqn{\tau \mid \cdot \sim \mathrm{Gamma}\left(\frac{ncoef + 1}{2},
#'   \mathrm{rate} = \frac{1 + \delta + \theta' K \theta}{2}\right), \quad
#'   \delta \mid \cdot \sim \mathrm{Gamma}\left(a_\delta + \frac{1}{2},
#'   \mathrm{rate} = b_\delta + \frac{\tau}{2}\right),}{tau | . ~ Gamma((ncoef + 1) / 2, rate = (1 + delta + theta'K theta) / 2),
#'   delta | . ~ Gamma(a_delta + 1/2, rate = b_delta + tau / 2),}
#' which are the full conditionals of the joint density
#' \deqn{p(\theta, \tau, \delta \mid \mathrm{data}) \propto L \,
#'   e^{-\tau \theta' K \theta / 2} \, \tau^{(ncoef - 1)/2}
#'   e^{-\tau (1 + \delta) / 2} \, \delta^{a_\delta - 1/2} e^{-b_\delta \delta}}{p(theta, tau, delta | data) ~ L exp(-tau theta'K theta / 2) tau^((ncoef - 1)/2) exp(-tau (1 + delta) / 2) delta^(a_delta - 1/2) exp(-b_delta delta)}
#' (`L` the likelihood times the normal prior of the regression
#' coefficients). Taking out the P-spline density of `theta` given `tau`,
#' the prior of `(tau, delta)` that the sampler targets is
#' \deqn{p(\tau, \delta) \propto \tau^{(d - 1)/2} e^{-\tau (1 + \delta) / 2}
#'   \, \delta^{a_\delta - 1/2} e^{-b_\delta \delta},}{p(tau, delta) ~ tau^((d - 1)/2) exp(-tau (1 + delta) / 2) delta^(a_delta - 1/2) exp(-b_delta delta),}
#' that is `tau | delta ~ Gamma((d + 1) / 2, rate = (1 + delta) / 2)` (for
#' the default first-order penalty the exponential distribution with mean
#' `2 / (1 + delta)`), and `delta` with the proper marginal density
#' proportional to `delta^(a_delta - 1/2) (1 + delta)^(-(d + 1)/2)
#' exp(-b_delta delta)`. With the default `a_delta = b_delta = 1e-4` that
#' marginal puts most of its mass near 0 and has a long right tail, so the
#' prior of `tau` is vague; the penalty's strength is learnt from the data.
#'
#' @param sd prior standard deviation of the regression coefficients
#'   (internal scale); a positive finite number.
#' @param nu must be 1. The Gibbs steps in Details take their constants from
#'   `nu`; only with `nu = 1` are they the full conditionals of one joint
#'   density (for other values the chain would target no posterior at all),
#'   so other values are refused.
#' @param a_delta,b_delta the constants `a_delta` and `b_delta` of the prior
#'   of `delta` in Details; positive finite numbers. The defaults make it vague.
#' @return An object of class `ptcm_prior`, a list with elements `sd`, `nu`,
#'   `a_delta` and `b_delta`.
#' @seealso [ptcm()], [ptcm_control()]
#' @examples
#' ptcm_prior()
#' ptcm_prior(sd = 5)
#' @export
ptcm_prior <- function(sd = 10, nu = 1, a_delta = 1e-4, b_delta = 1e-4) {
  vals <- list(sd = sd, nu = nu, a_delta = a_delta, b_delta = b_delta)
  for (nm in names(vals)) .ptcm_check_positive(vals[[nm]], nm)
  .ptcm_check_nu(nu)
  structure(lapply(vals, as.double), class = "ptcm_prior")
}

# The sampler's two Gibbs draws of tau and delta are the full conditionals of
# one joint density only when nu = 1 (the rate of tau adds nu to delta, the
# rate of delta multiplies tau by nu: the two agree only for nu = 1).
.ptcm_check_nu <- function(nu) {
  if (as.double(nu) != 1)
    .ptcm_input_error(paste0("must be 1, not ", .ptcm_show(nu), ": the sampler's Gibbs draws of tau and delta ",
                             "are the full conditionals of one joint density only for nu = 1; ",
                             "with any other value the chain would target no posterior distribution"),
                      "nu")
  invisible(1)
}

#' @export
print.ptcm_prior <- function(x, ...) {
  cat("Prior of the promotion time cure model\n")
  cat(sprintf("  regression coefficients ~ N(0, %g^2) (centred and scaled covariates)\n", x$sd))
  cat("  spline coefficients: P-spline prior with precision tau (penalty of order d)\n")
  cat("  tau | delta ~ Gamma((d + 1) / 2, rate = (1 + delta) / 2)\n")
  cat(sprintf("  delta ~ density proportional to delta^(%g - 1/2) (1 + delta)^(-(d + 1)/2) exp(-%g delta)\n",
              x$a_delta, x$b_delta))
  invisible(x)
}
