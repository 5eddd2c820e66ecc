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
#' @param landmark a time a >= 0: for a > 0 `cure` is the cure probability
#'   of a person alive at a, exp(-lambda (F(t_end | z) - F(a | z))), with
#'   F(a | z) from the cumulative baseline hazard of a's grid point, as
#'   `predict(type = "cure_conditional")` takes it.
#' @return A list of two matrices with one row per profile and one column per
#'   draw (the chains one after another, in the order of the fit's stacked
#'   internal draws): `cure`, the cure probability exp(-lambda F(t_end | z)),
#'   and `promotion`, F(t_end | z).
#' @keywords internal
#' @noRd
.ptcm_cure_draws <- function(fit, X, Z = NULL, landmark = 0) {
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
  if (landmark > 0) {
    # F(a | z) at a's grid point, as the survival predictions take it
    sp <- fit$model$spline
    Ha <- .ptcm_grid_cumhaz(fit, post$theta)[
      .ptcm_index(landmark / fit$model$time$scale, sp$gridstep, sp$ngrid), ]
    for (i in seq_len(n))
      cure[i, ] <- exp(-(promotion[i, ] + expm1(-(Ha * ez[i, ]))) * lambda[i, ])
  }
  list(cure = cure, promotion = promotion)
}

# A vector of stacked draws (chains one after another) as an
# iterations x chains matrix, for R-hat and effective sample sizes.
.ptcm_by_chain <- function(fit, v) {
  nchains <- dim(fit$draws)[2L]
  matrix(v, ncol = nchains)
}

# The landmark of the reported cure probability.
#
# With delayed entry nobody is at risk before the earliest entries, so the
# data say nothing about the hazard there: the cure probability from time 0,
# exp(-lambda F(t_end | z)), rests on the spline's extrapolation below them
# (its prior).  What the data identify is the cure probability of a person
# alive at a time a at which enough people are at risk,
#
#     exp(-lambda (F(t_end | z) - F(a | z))) = cure / S(a),
#
# the population cumulative hazard from a to t_end.  The default landmark
# is the earliest time at which the number at risk, counted from entry
# (entry <= t < exit), reaches .ptcm_landmark_risk; it is 0 (the cure from
# time 0, as without delayed entry) when that time lies within the first
# .ptcm_landmark_near share of t_end.  Both constants were chosen by the
# simulation of studies/landmark/.
.ptcm_landmark_risk <- 10L
.ptcm_landmark_near <- 0.01

#' The earliest time with an adequate risk set
#'
#' @param fit a `ptcm` fit.
#' @return A list: `time`, the earliest time at which at least
#'   `.ptcm_landmark_risk` observations are at risk, counted from entry (0
#'   without delayed entry, or when it falls within the first
#'   `.ptcm_landmark_near` of t_end); `adequate`, that time before the
#'   rounding to 0; `first_entry`, the earliest entry time; `risk`, the
#'   number at risk required.
#' @keywords internal
#' @noRd
.ptcm_risk_landmark <- function(fit) {
  m <- .ptcm_landmark_risk
  none <- list(time = 0, adequate = 0, first_entry = 0, risk = m)
  if (!isTRUE(fit$model$extension$entry)) return(none)
  resp <- .ptcm_ext_response(fit$y)
  entry <- resp$entry
  if (is.null(entry)) return(none)
  exit <- resp$exit
  # the number at risk only grows at an entry time, so the first time it
  # reaches m is an entry time
  tt <- sort(unique(entry))
  ent <- findInterval(tt, sort(entry))                  # entered by t
  out <- findInterval(tt, sort(exit))                   # left by t
  k <- which(ent - out >= min(m, length(entry)))
  a <- if (length(k)) tt[k[1L]] else max(entry)
  near <- a <= .ptcm_landmark_near * .ptcm_t_end(fit)
  list(time = if (near) 0 else a, adequate = a, first_entry = min(entry), risk = m)
}

# The landmark of a request: the default of .ptcm_risk_landmark() for NULL,
# else a single finite time >= 0.  A landmark below the earliest adequate
# time (including 0, the cure from time 0) is reported with a warning.
# Returns the landmark with the attribute "note", the warning's text (NULL
# when none is due).
.ptcm_resolve_landmark <- function(fit, landmark, warn = TRUE) {
  lm <- .ptcm_risk_landmark(fit)
  if (is.null(landmark)) return(structure(lm$time, note = NULL))
  if (!is.numeric(landmark) || length(landmark) != 1L || !is.finite(landmark) ||
      landmark < 0)
    .ptcm_input_error("must be NULL or a single finite time >= 0", arg = "landmark")
  landmark <- as.double(landmark)
  note <- NULL
  if (lm$time > 0 && landmark < lm$time) {
    what <- if (landmark == 0) "The cure probability from time 0" else
      sprintf("The cure probability for a person alive at t = %s", .ptcm_fmt_time(landmark))
    note <- sprintf(paste0(
      "%s is not identified by these data: with delayed entry nobody is at risk before ",
      "the earliest entry (t = %s), and fewer than %d are at risk before t = %s, so the ",
      "hazard below t = %s, and with it this number, rests on the prior (the spline's ",
      "extrapolation below the earliest entries). The data identify the cure ",
      "probability for a person alive at t = %s (the default, landmark = NULL)."),
      what, .ptcm_fmt_time(lm$first_entry), lm$risk, .ptcm_fmt_time(lm$time),
      .ptcm_fmt_time(lm$time), .ptcm_fmt_time(lm$time))
    if (warn) .corvane_warning("corvane_identification_warning", note, landmark = landmark,
                               identified = lm$time)
  }
  structure(landmark, note = note)
}

# A time for the labels: three significant digits with trailing zeros kept
# (40.0, 0.0500), four from 100 on (782, 150.4).
.ptcm_fmt_time <- function(t) {
  if (abs(t) >= 100) return(format(signif(t, 4L), trim = TRUE))
  formatC(t, digits = 3L, format = "fg", flag = "#")
}
