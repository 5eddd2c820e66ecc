# The cure probability implied by a fitted promotion time cure model.
#
# The baseline hazard is modelled on the spline domain [0, t_end] and is 0
# after it, so the cumulative hazard of a profile stops growing at t_end and
# its population survival exp(-lambda F(t | z)) stays at
#
#     cure = exp(-lambda F(t_end | z)),   F(t_end | z) = 1 - exp(-H0(t_end) exp(z' gamma)),
#
# from t_end on.  That plateau is the cure probability every method reports:
# the long-term survival of the profile, the share of its members who never
# have the event.  exp(-lambda) alone would be the plateau only if every
# susceptible had had the event by t_end (F(t_end | z) = 1); F(t_end | z) is
# reported beside it as the share of the susceptibles whose event falls
# within the model's horizon.
#
# Both are computed draw by draw with the arithmetic of the survival
# predictions (H0 the rectangle-rule sum over the whole grid, formed as the
# last element of the same running sum), so that the survival predicted at
# any time at or after t_end equals the cure probability bit for bit.

#' End of the spline domain of a fit
#'
#' @param fit a `ptcm` fit.
#' @return t_end in the units of the fitted data's times: the baseline
#'   hazard is 0 after it, so every survival curve is flat from there on.
#' @keywords internal
#' @noRd
.ptcm_t_end <- function(fit) {
  fit$model$spline$xr * fit$model$time$scale
}

#' Draws of the cure probability and of F(t_end) for covariate profiles
#'
#' @param fit a `ptcm` fit.
#' @param X long-term design on the sampler's scale (centred and scaled like
#'   the fit, with the intercept column), one row per profile.
#' @param Z short-term design on the sampler's scale, one row per profile
#'   (`NULL` or zero columns for a model without short-term covariates).
#' @return A list of two matrices with one row per profile and one column per
#'   draw (the chains one after another, in the order of the fit's stacked
#'   internal draws): `cure`, the cure probability exp(-lambda F(t_end | z)),
#'   and `promotion`, F(t_end | z).
#' @keywords internal
#' @noRd
.ptcm_cure_draws <- function(fit, X, Z = NULL) {
  post <- .ptcm_posterior(fit)
  nd <- nrow(post$theta)
  X <- as.matrix(X)
  n <- nrow(X)
  lambda <- exp(X %*% t(post$beta))                     # n x ndraw
  ez <- if (!is.null(Z) && ncol(Z) > 0L) exp(as.matrix(Z) %*% t(post$gamma))
        else matrix(1, n, nd)
  # H0(t_end) per draw: the last grid point of the running sum, which the
  # survival predictions take at every time at or after t_end
  H0 <- .ptcm_grid_cumhaz(fit, post$theta)
  H0 <- H0[nrow(H0), ]
  cure <- promotion <- matrix(NA_real_, n, nd)
  for (i in seq_len(n)) {
    e <- expm1(-(H0 * ez[i, ]))
    promotion[i, ] <- -e
    cure[i, ] <- exp(e * lambda[i, ])
  }
  list(cure = cure, promotion = promotion)
}

# A vector of stacked draws (chains one after another) as an
# iterations x chains matrix, for R-hat and effective sample sizes.
.ptcm_by_chain <- function(fit, v) {
  nchains <- dim(fit$draws)[2L]
  matrix(v, ncol = nchains)
}
