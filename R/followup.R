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
#
# Apart from it, the fall of the fitted curves after the last event: where
# the data have no more events the model's curves should stay level, but a
# profile whose promotion time has not run its course by the last event
# (with short-term covariates, the slow profiles) has the rest of it pushed
# into the stretch up to t_end, and its curve drops there.  When the curves
# of `fall_share` (5%) of the rows fall by more than `max_fall` (0.02) and
# the follow-up passes, the fit signals a corvane_extrapolation_warning.
# Under the defaults (tools/cure-study, results.md) melanoma with the same
# covariates in both parts falls by 0.053 there, rotterdam by 0.028; with
# covariates in the cure part only, or with short-term covariates that
# differ from the cure ones, melanoma, colon, rotterdam and nwtco fall by
# at most 0.0195.
.ptcm_followup_rule <- list(min_after = 10L, min_stretch = 0.1, min_promotion = 0.9,
                            max_fall = 0.02, fall_share = 0.05)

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
  # Kaplan-Meier estimate at the last event: the product over event times,
  # with the risk sets counted on the sorted times (n log n)
  ev <- sort(unique(time[status == 1]))
  risk <- length(time) - findInterval(ev, sort(time), left.open = TRUE)
  dead <- tabulate(match(time[status == 1], ev), length(ev))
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
  .corvane_warning("corvane_followup_warning", msg)
}

# The follow-up check of a fitted model: the data's evidence and, at the
# reference profile, the posterior of F(t_end); and the fall of the fitted
# curves after the last event over the rows.  Returns list(evidence,
# promotion = posterior mean of F(t_end), reasons, fall = the quantile
# 1 - fall_share of the rows' falls and their largest, extrapolated = the
# reason of the extrapolation warning, empty when the curves stay level).
.ptcm_followup_check <- function(fit, rule = .ptcm_followup_rule) {
  ev <- .ptcm_followup_evidence(fit$y[, 1L], fit$y[, 2L])
  prof <- .ptcm_reference_profile(fit)
  design <- .ptcm_matrices(fit$model, prof, evaluated = TRUE)
  pr <- .ptcm_cure_draws(fit, design$X, design$Z)$promotion[1L, ]
  falls <- .ptcm_fall_after_last(fit, ev$last_event)
  fall <- c(quantile = stats::quantile(falls, 1 - rule$fall_share, names = FALSE),
            max = max(falls))
  reasons <- .ptcm_followup_reasons(ev, pr, rule)
  # (where the follow-up shows no plateau, that warning says it all)
  list(evidence = ev, promotion = mean(pr), reasons = reasons, fall = fall,
       extrapolated = if (!length(reasons)) .ptcm_fall_reason(fall, ev, .ptcm_t_end(fit), rule)
                      else character(0))
}

# Why the curves' fall after the last event is the model's, not the data's;
# empty when it stays below rule$max_fall.
.ptcm_fall_reason <- function(fall, evidence, t_end, rule = .ptcm_followup_rule) {
  if (!is.finite(fall[["quantile"]]) || fall[["quantile"]] <= rule$max_fall) return(character(0))
  fmt <- function(x) format(signif(x, 3), big.mark = "")
  sprintf("the fitted survival curves of %s%% of the rows fall by more than %s (at most %s) between the last event (time %s) and the end of the model's domain (t_end = %s), where the data have no events",
          format(100 * rule$fall_share), fmt(fall[["quantile"]]), fmt(fall[["max"]]),
          fmt(evidence$last_event), fmt(t_end))
}

# The warning of a fit whose curves fall after the last event; `short`: the
# model has short-term covariates.
.ptcm_extrapolation_warning <- function(reason, short = TRUE) {
  msg <- paste0("Part of the fitted survival after the last event is the model's, not the data's: ",
                reason, ". The promotion times of these profiles",
                if (short) " (the ones the short-term covariates slow down)",
                " have not run their course by the last event, and the model puts the rest before t_end; their curves drop there and their cure probabilities lie below the level the follow-up shows.",
                if (short) " Short-term covariates that slow the promotion time this much are at odds with the plateau of the data; consider letting them act on the cure part.")
  .corvane_warning("corvane_extrapolation_warning", msg)
}

# How far the fitted survival curves fall after the last event, row by row.
# After the last event time the data have no events; a fall of the
# population survival there is the model's doing, not the data's.  With
# short-term covariates the promotion-time distribution of a slow profile,
# F(t | z) = 1 - S0(t)^exp(z'gamma), has not run its course at the last event
# when the baseline's has, and the anchored end of the domain pushes the
# rest of it into the stretch up to t_end: those profiles' curves drop there.
# For every row of the fitting data (beyond `max_rows` rows, for that many
# rows evenly spaced over the data): the posterior mean of
# S(last event) - S(t_end), over at most `ndraw` draws spread evenly over
# the chains, each distinct covariate row computed once, in blocks.
# Returns the falls, one per row evaluated.
.ptcm_fall_after_last <- function(fit, last_event, ndraw = 200L, budget = 2^22,
                                  max_rows = 20000L) {
  ds <- .ptcm_draw_set(fit)
  if (ds$ndraw > ndraw) ds <- .ptcm_draw_subset(ds, unique(round(seq(1, ds$ndraw, length.out = ndraw))))
  frame <- fit$frame
  if (nrow(frame) > max_rows)
    frame <- frame[unique(round(seq(1, nrow(frame), length.out = max_rows))), , drop = FALSE]
  design <- .ptcm_matrices(fit$model, frame, evaluated = TRUE)
  C <- .ptcm_grid_cumhaz(fit, ds$theta)
  il <- .ptcm_time_index(fit$model, last_event)
  H_last <- C[il, ]
  H_end <- C[nrow(C), ]
  key <- cbind(design$X, design$Z)
  by <- .ptcm_by_distinct_rows(key, 2 * ds$ndraw, budget, function(r, k) {
    fac <- .ptcm_factors(design$X[r, , drop = FALSE], design$Z[r, , drop = FALSE], ds)
    S <- function(H0) exp(-fac$lambda * .ptcm_promotion(H0, fac$ez))
    rowMeans(S(H_last) - S(H_end))
  })
  unlist(by$parts, use.names = FALSE)[by$group]
}
