# Does the follow-up of the data show where the survival curve levels off?
#
# The cure probability is the plateau of the population survival.  The data
# show a plateau only when, after the last event, enough individuals are
# followed long enough without another event; otherwise the plateau the
# model reports is the place where its curves happen to stop (the spline
# domain ends just after the last event), not something the data show, and
# the cure fraction is not identified.  The rule, chosen by the study in
# tools/cure-study (results.md there):
#   * at least `min_after` (10) observations are followed beyond the last
#     event time, and
#   * the longest follow-up exceeds the last event time by at least
#     `min_stretch` (10%) of the last event time, and
#   * the fitted model has most susceptibles' events within its horizon: the
#     posterior mean of F(t_end) at the reference profile is at least
#     `min_promotion` (0.9).  With the default domain F(t_end) is 1 up to
#     rounding; this catches set-ups that leave it open.
# Lung cancer deaths (survival::lung: 3 observations beyond the last death)
# break the first; melanoma, colon, breast cancer recurrence (rotterdam) and
# Wilms' tumour relapse data with long follow-up pass all three.
#
# What the rule cannot see: follow-up that ends while susceptibles with a
# slow promotion time are still having their events, but leaves a stretch
# after the last event that looks like a plateau.  In simulation with
# censoring uniform up to shortly after the last events the cure
# probability is then too high (its intervals cover 88-91.5%), yet every
# statistic of the data's follow-up that was tried (Maller and Zhou's q_n,
# the events expected after the last one at the hazard before it, the span
# of the Kaplan-Meier fall, the fall of the Nelson-Aalen hazard) and the
# fitted model's own share of promotion times before the last event take
# the same values there as on melanoma and rotterdam, and the replicates
# that look most like a plateau are the least well covered.  A rule that
# warned on them would warn on those data sets as well.
.ptcm_followup_rule <- list(min_after = 10L, min_stretch = 0.1, min_promotion = 0.9)

#' Evidence of a plateau in the data
#'
#' @param time,status observed times and event indicators (0/1).
#' @return A list: `last_event` (the last event time), `last_followup` (the
#'   longest observed time), `n_after` (observations followed beyond the last
#'   event), `stretch` ((last_followup - last_event) / last_event) and
#'   `plateau` (the Kaplan-Meier estimate at the last event time).
#' @keywords internal
#' @noRd
.ptcm_followup_evidence <- function(time, status) {
  time <- as.double(time)
  status <- as.double(status)
  t_last <- max(time[status == 1])
  t_max <- max(time)
  # Kaplan-Meier estimate at the last event: the product over event times
  ev <- sort(unique(time[status == 1]))
  risk <- vapply(ev, function(t) sum(time >= t), 0)
  dead <- vapply(ev, function(t) sum(time == t & status == 1), 0)
  list(last_event = t_last, last_followup = t_max,
       n_after = as.integer(sum(time > t_last)),
       stretch = (t_max - t_last) / t_last,
       plateau = prod(1 - dead / risk))
}

#' The follow-up check of a fit
#'
#' @param evidence the list of `.ptcm_followup_evidence()`.
#' @param promotion draws of F(t_end) at the reference profile, or `NULL`.
#' @param rule thresholds, as `.ptcm_followup_rule`.
#' @return A character vector of reasons why the data do not identify the
#'   cure fraction; empty when they do.
#' @keywords internal
#' @noRd
.ptcm_followup_reasons <- function(evidence, promotion = NULL, rule = .ptcm_followup_rule) {
  e <- evidence
  out <- character(0)
  fmt <- function(x) format(signif(x, 3), big.mark = "")
  if (e$n_after < rule$min_after)
    out <- c(out, sprintf("only %d observation%s %s followed beyond the last event (time %s), fewer than the %d a plateau needs",
                          e$n_after, if (e$n_after == 1L) "" else "s",
                          if (e$n_after == 1L) "is" else "are", fmt(e$last_event), rule$min_after))
  if (e$stretch < rule$min_stretch)
    out <- c(out, sprintf("the longest follow-up (%s) ends %s%% of the time to the last event after it, less than the %s%% a plateau needs",
                          fmt(e$last_followup), format(round(100 * e$stretch, 1)),
                          format(100 * rule$min_stretch)))
  if (!is.null(promotion) && length(promotion) && mean(promotion) < rule$min_promotion)
    out <- c(out, sprintf("in the fitted model only %s%% of the susceptibles have had the event by the end of the follow-up (posterior mean of F(t_end) at the reference profile)",
                          format(round(100 * mean(promotion)))))
  out
}

# The warning of a fit whose data do not show a plateau.
.ptcm_followup_warning <- function(reasons) {
  msg <- paste0("The cure fraction is not identified by these data: the follow-up does not show the survival curve levelling off (",
                paste(reasons, collapse = "; "),
                "). The reported cure probabilities are where the fitted curves stop at the end of the data, an extrapolation; follow-up long after the last event is needed to estimate them.")
  warning(structure(class = c("corvane_followup_warning", "warning", "condition"),
                    list(message = msg, call = NULL)))
}

# The follow-up check of a fitted model: the data's evidence and, at the
# reference profile, the posterior of F(t_end).  Returns list(evidence,
# promotion = posterior mean of F(t_end), reasons).
.ptcm_followup_check <- function(fit) {
  ev <- .ptcm_followup_evidence(fit$y[, 1L], fit$y[, 2L])
  prof <- .ptcm_reference_profile(fit)
  design <- .ptcm_matrices(fit$model, prof, evaluated = TRUE)
  pr <- .ptcm_cure_draws(fit, design$X, design$Z)$promotion[1L, ]
  list(evidence = ev, promotion = mean(pr), reasons = .ptcm_followup_reasons(ev, pr))
}
