# What a fit decides once, from its model description and data, and every
# method then reads: the end t_end of the spline domain, the default
# landmark of the cure probability (delayed entry) and the reference
# profile of summary().  ptcm() stores them in `fit$decided` before its
# chains run (the run length watches the cure at the reference profile and
# the landmark); .ptcm_decided() gives them for a fit, computing them for a
# fit made before they were stored.

# The decisions of a fit of the model description `model` to the model
# frame `frame` with response `y`.
.ptcm_decide <- function(model, frame, y) {
  profile <- .ptcm_profile_of(model, frame)
  design <- .ptcm_matrices(model, profile, evaluated = TRUE)
  list(t_end = .ptcm_domain_end(model),
       landmark = .ptcm_risk_landmark(model, y),
       profile = profile,
       reference = list(X = design$X, Z = design$Z))
}

# The decisions of a fit: those it stored, or, for a fit made before they
# were stored, the same computed from it.
.ptcm_decided <- function(fit) {
  fit$decided %||% .ptcm_decide(fit$model, fit$frame, fit$y)
}

# t_end in the units of the fitted data's times: the baseline hazard is 0
# after it, so every survival curve is flat from there on.
.ptcm_t_end <- function(fit) .ptcm_decided(fit)$t_end

.ptcm_domain_end <- function(model) model$spline$xr * model$time$scale

# The reference profile of summary() (a one-row model frame), see
# .ptcm_profile_of().
.ptcm_reference_profile <- function(fit) .ptcm_decided(fit)$profile

# The default landmark of the fit's cure probability, see
# .ptcm_risk_landmark().
.ptcm_fit_landmark <- function(fit) .ptcm_decided(fit)$landmark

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
#' @param model the model description of a fit.
#' @param y its response.
#' @return A list: `time`, the earliest time at which at least
#'   `.ptcm_landmark_risk` observations are at risk, counted from entry (0
#'   without delayed entry, or when it falls within the first
#'   `.ptcm_landmark_near` of t_end); `adequate`, that time before the
#'   rounding to 0; `first_entry`, the earliest entry time; `risk`, the
#'   number at risk required.
#' @keywords internal
#' @noRd
.ptcm_risk_landmark <- function(model, y) {
  m <- .ptcm_landmark_risk
  none <- list(time = 0, adequate = 0, first_entry = 0, risk = m)
  if (!isTRUE(model$extension$entry)) return(none)
  resp <- .ptcm_extended_response(y)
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
  near <- a <= .ptcm_landmark_near * .ptcm_domain_end(model)
  list(time = if (near) 0 else a, adequate = a, first_entry = min(entry), risk = m)
}

# A one-row model frame of the variables of both parts: numeric variables at
# their means over the fitting data (the model frame `frame`), factors at
# their first (reference) level, logicals FALSE.
.ptcm_profile_of <- function(model, frame) {
  vars <- unique(c(.ptcm_term_vars(model$long$terms), .ptcm_term_vars(model$short$terms)))
  prof <- lapply(vars, function(v) {
    col <- frame[[v]]
    if (is.logical(col)) FALSE
    else if (.ptcm_is_discrete(col)) {
      lev <- .ptcm_levels(model, frame, v)
      factor(lev[1L], levels = lev)
    } else if (is.matrix(col)) {
      m <- matrix(colMeans(col), 1L, dimnames = list(NULL, colnames(col)))
      attributes(m) <- c(attributes(m), attributes(col)[setdiff(names(attributes(col)),
                                                              c("dim", "dimnames"))])
      m
    } else mean(col)
  })
  names(prof) <- vars
  .ptcm_columns_frame(prof, 1L)
}

# Names of the model-frame variables of a terms object, as model.frame()
# names its columns.
.ptcm_term_vars <- function(tt) {
  if (is.null(tt)) return(character(0))
  vapply(as.list(attr(tt, "variables"))[-1L],
         function(e) paste(deparse(e, width.cutoff = 500L), collapse = " "), "")
}

.ptcm_is_discrete <- function(v) is.factor(v) || is.character(v) || is.logical(v)

# The levels a discrete variable `v` of the model frame can take.
.ptcm_levels <- function(model, frame, v) {
  col <- frame[[v]]
  if (is.logical(col)) return(c(FALSE, TRUE))
  lev <- c(model$long$xlevels[[v]], model$short$xlevels[[v]])
  if (length(lev)) return(unique(lev))
  if (is.factor(col)) levels(col) else sort(unique(as.character(col)))
}
