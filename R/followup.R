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
# Extended data keep the thresholds, each kind with its own last event,
# follow-up beyond it and estimate (.ptcm_followup_evidence(); chosen by
# studies/followup-extended, results.md there): delayed entry counts the
# exits after the last event, with the Kaplan-Meier estimate from entry;
# interval censoring measures from the largest finite right end, with the
# right-censored rows seen beyond it and Turnbull's estimate; a background
# hazard measures from the last excess event, found by a Poisson test at
# level `alpha` (0.1) of the deaths after each event time against the
# background's expected ones.  A cohort followed on the age scale until
# everybody dies (KMsurv's channing) and interval data whose every row ends
# in an interval (bcdeter) warn; left-truncated and visit-based versions of
# melanoma, rotterdam and nwtco, and relsurv's colorectal data, do not.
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
                            max_fall = 0.02, fall_share = 0.05, alpha = 0.1)

#' Evidence of a plateau in the data
#'
#' The same evidence for every kind of data: the time after which the data
#' show no more events (the last event), how many observations are followed
#' beyond it and how far, and the nonparametric estimate there.
#'   * right-censored: the Kaplan-Meier estimate;
#'   * delayed entry: the Kaplan-Meier estimate with the risk sets counted
#'     from entry (an observation is at risk at t when entry < t <= exit, as
#'     survival::survfit() counts them); the observations followed beyond
#'     the last event are those that exit after it, late entrants included;
#'   * interval censoring: the last event is the largest finite right end of
#'     an interval (or exact event), where the model's domain ends too; the
#'     observations followed beyond it are the right-censored ones seen
#'     event-free after it; the estimate is Turnbull's (the NPMLE of
#'     survival::survfit()), whose last mass lies at or before that time;
#'   * background hazard: deaths go on at the background rate for ever, so
#'     the last event is the last excess event: the first event after the
#'     latest event time s after which the events are more than the
#'     background explains (one-sided Poisson test at level `alpha` of their
#'     number against the expected number, the background rate times the
#'     time at risk after s; .ptcm_excess_last()). Without a background
#'     (rate 0) any event is an excess one, and the last excess event is the
#'     last event. The estimate is net
#'     survival, here the Ederer II-type estimate from the rates (the
#'     Kaplan-Meier estimate over the expected survival of the risk sets);
#'     the fit replaces it by Pohar-Perme's where a ratetable and relsurv
#'     give it.
#'
#' @param time,status exit times (for interval censoring the right end of an
#'   interval, the last time seen event-free of a right-censored one) and
#'   exact-event indicators (0/1).
#' @param entry entry times or `NULL`.
#' @param left left ends of the intervals (`NA` for the rows that are not
#'   intervals, 0 for left-censored ones) or `NULL`.
#' @param rate background rate of each row at its exit time (per unit of
#'   `time`) or `NULL`.
#' @param alpha level of the test of excess events (background only).
#' @return A list: `kind`, `estimate` (the name of the estimate),
#'   `last_event` (the time the rule measures from), `domain_event` (the
#'   last event time of the model's domain: the last exact event or finite
#'   right end), `last_followup` (the longest observed time), `n_after`
#'   (observations followed beyond `last_event`), `stretch`
#'   ((last_followup - last_event) / last_event), `plateau` (the estimate
#'   at `last_event`), and for interval censoring `last_mass` (where the
#'   Turnbull estimate last falls), for a background `observed` and
#'   `expected` (events and background events from the last excess event on).
#' @keywords internal
#' @noRd
.ptcm_followup_evidence <- function(time, status, entry = NULL, left = NULL, rate = NULL,
                                    alpha = .ptcm_followup_rule$alpha) {
  time <- as.double(time)
  status <- as.double(status)
  n <- length(time)
  a <- if (is.null(entry)) double(n) else as.double(entry)
  interval <- if (is.null(left)) rep(FALSE, n) else !is.na(left)
  # the times of the events: exact ones and the right ends of intervals
  event <- status == 1 | interval
  t_dom <- max(time[event])
  t_max <- max(time)
  out <- list(kind = if (!is.null(rate)) "background" else if (any(interval)) "interval"
                     else if (!is.null(entry)) "entry" else "right",
              estimate = "Kaplan-Meier", last_event = t_dom, domain_event = t_dom,
              last_followup = t_max)
  if (!is.null(rate)) {
    ex <- .ptcm_excess_last(time, event, a, as.double(rate), alpha)
    out$last_event <- ex$time
    out$observed <- ex$observed
    out$expected <- ex$expected
  }
  t_last <- out$last_event
  out$n_after <- as.integer(sum(time > t_last))
  out$stretch <- (t_max - t_last) / t_last
  if (!is.null(rate)) {
    out$estimate <- "Ederer II"
    out$plateau <- .ptcm_net_ederer(time, event, a, as.double(rate), t_last)
  } else if (any(interval)) {
    out$estimate <- "Turnbull"
    f <- .ptcm_turnbull(ifelse(interval, left, time), ifelse(event, time, Inf), t_last)
    drop <- which(diff(c(1, f$surv)) < 0)
    out$last_mass <- if (length(drop)) f$time[max(drop)] else NA_real_
    out$plateau <- .ptcm_step_at(f$time, f$surv, t_last)
  } else {
    # Kaplan-Meier with risk sets entry < t <= exit, counted on the sorted
    # times (n log n)
    ev <- sort(unique(time[status == 1]))
    risk <- findInterval(ev, sort(a), left.open = TRUE) -
      findInterval(ev, sort(time), left.open = TRUE)
    dead <- tabulate(match(time[status == 1], ev), length(ev))
    if (!is.null(entry)) out$estimate <- "Kaplan-Meier (risk sets from entry)"
    out$plateau <- prod(1 - dead / risk)
  }
  out
}

# Turnbull's estimate of intervals (L, R] (L == R: an exact event, R = Inf:
# right-censored at L) with the ends moved outwards to a grid of `cells`
# cells up to `t_last`, equal intervals counted once with their number as
# weight: EM slows down with the number of distinct intervals (a minute
# for 3000 rows seen at jittered visits with survfit()), the grid keeps it
# to a fraction of a second, and the estimate moves by at most a cell
# (0.5% of the time to the last event).  The iterations are bounded
# (.ptcm_fut_turnbull()): survfit()'s are not, and on some small data sets
# they never end, which hung the fit's follow-up check.
.ptcm_turnbull <- function(L, R, t_last, cells = 200L)
  .ptcm_fut_turnbull(L, R, t_last, tau = t_last, cells = cells)

# Turnbull's estimate of intervals (L, R] (L == R: an exact event, R = Inf:
# right-censored at L) on the grid of .ptcm_turnbull(): `cells` cells up to
# `t_last`, the ends moved outwards to the grid, an exact event off the
# grid in the cell that holds it, and one cell after t_last.  The
# self-consistency (EM) iterations stop when no cell's mass moves by more
# than `tol`, or after `maxit`: survfit()'s iterations have no bound, and on
# some simulated data sets they do not end.  Returns the curve at the ends
# of the cells that carry mass, as .ptcm_fut_curve().
.ptcm_fut_turnbull <- function(L, R, t_last, tau, cells = 200L, tol = 1e-7, maxit = 1000L) {
  h <- t_last / cells
  M <- cells
  on <- function(u) abs(u / h - round(u / h)) < 1e-8
  exact <- is.finite(R) & L == R
  a <- ifelse(on(L), round(L / h), floor(L / h))
  b <- ifelse(is.finite(R), ifelse(on(R), round(R / h), ceiling(R / h)), M + 1)
  # an exact event on the grid is the cell that ends at it
  a[exact] <- b[exact] - 1
  a <- pmin(pmax(a, 0), M)
  b <- pmin(pmax(b, a + 1), M + 1)
  key <- paste(a, b)
  first <- !duplicated(key)
  w <- tabulate(match(key, key[first]), sum(first))
  a <- a[first]
  b <- b[first]
  # the estimate has mass only in the innermost intervals, cells whose
  # nearest end below is a left end and nearest end above a right end (a
  # right end at a cell's own end comes before a left end there)
  j <- seq_len(M + 1L)
  below <- function(ends) {
    mark <- rep(-1, M + 2L)
    mark[ends + 1L] <- ends
    cummax(mark)[j]
  }
  lastL <- below(a)
  lastR <- below(b)
  nxt <- function(ends) {
    mark <- rep(Inf, M + 3L)
    mark[ends + 1L] <- pmin(mark[ends + 1L], ends)
    rev(cummin(rev(mark)))[j + 1L]
  }
  # and within one the mass goes to its right end (where survfit's drop is
  # seen by then), the cell where a right end lies
  support <- lastL >= 0 & lastL >= lastR & is.finite(nxt(b)) & nxt(b) <= nxt(a) &
    tabulate(b, M + 1L) > 0
  # the rows' intervals over the cells of the support: the iterations are
  # two products with it
  cols <- which(support)
  A <- (outer(a, cols, "<") & outer(b, cols, ">=")) * 1
  q <- rep(1 / length(cols), length(cols))
  W <- sum(w)
  for (it in seq_len(maxit)) {
    den <- drop(A %*% q)
    new <- q * drop(crossprod(A, w / pmax(den, 1e-300))) / W
    done <- max(abs(new - q)) < tol
    q <- new
    if (done) break
  }
  p <- numeric(M + 1L)
  p[cols] <- q
  S <- 1 - cumsum(p[seq_len(M)])
  keep <- p[seq_len(M)] > 1e-12
  grid <- h * seq_len(M)
  list(time = grid[keep], surv = S[keep], tau = tau,
       S_tau = .ptcm_step_at(grid, S, tau))
}

# The value at `t` of a right-continuous step function that starts at 1.
.ptcm_step_at <- function(times, values, t) {
  k <- findInterval(t, times)
  if (k == 0L) 1 else values[k]
}

# The last excess event of data with a background hazard.  A window starts
# at 0 or just after an event time s and runs to the end of the follow-up;
# its events are significantly more than the background explains when a
# one-sided Poisson test at level alpha rejects their number against the
# expected number, the rate at exit times the time at risk after s,
# sum_i rate_i (exit_i - max(s, entry_i))+.  (The rate at exit stands for
# the rate over that stretch; the stretches tested are the last ones of each
# follow-up.)  The last excess event is the first event of the latest such
# window: the excess goes on at least that far.  The window starts after an
# event rather than at one, so that the event that places it is not counted
# in it (a death with little follow-up after it would otherwise be an excess
# by itself).  With rate 0 every window with an event is significant, and
# the last excess event is the last event.  Returns list(time, observed,
# expected) of that window; time 0 when no window shows an excess.
.ptcm_excess_last <- function(time, event, entry, rate, alpha) {
  ev <- sort(unique(time[event]))
  start <- rev(c(0, ev[-length(ev)]))
  nxt <- rev(ev)
  # sums over exit > s and entry >= s, from sorted cumulative sums
  above <- function(key, g, t, strict) {
    o <- order(key)
    cs <- c(rev(cumsum(rev(g[o]))), 0)
    cs[findInterval(t, key[o], left.open = !strict) + 1L]
  }
  E <- above(entry, rate * (time - entry), start, TRUE) +
    above(time, rate * time, start, TRUE) - above(entry, rate * time, start, TRUE) -
    start * (above(time, rate, start, TRUE) - above(entry, rate, start, TRUE))
  E <- pmax(E, 0)
  O <- length(time[event]) - findInterval(start, sort(time[event]))
  sig <- stats::ppois(O - 1, E, lower.tail = FALSE) < alpha
  if (!any(sig)) return(list(time = 0, observed = O[length(O)], expected = E[length(E)]))
  k <- which(sig)[1L]
  list(time = nxt[k], observed = O[k], expected = E[k])
}

# Net survival at t by the Ederer II-type estimate from background rates:
# the Kaplan-Meier estimate (risk sets entry < u <= exit) over the expected
# survival of the risk sets, exp(-integral to t of the mean background rate
# of the risk set), each row's rate its rate at exit.  Without a
# background it is the Kaplan-Meier estimate.
.ptcm_net_ederer <- function(time, event, entry, rate, t) {
  if (t <= 0) return(1)
  ev <- sort(unique(time[event & time <= t]))
  risk <- function(u) findInterval(u, sort(entry), left.open = TRUE) -
    findInterval(u, sort(time), left.open = TRUE)
  dead <- tabulate(match(time[event & time <= t], ev), length(ev))
  km <- prod(1 - dead / risk(ev))
  # the mean rate of the risk set is constant between the sorted entries
  # and exits
  pts <- sort(unique(c(0, entry, time, t)))
  pts <- pts[pts <= t]
  mid <- (pts[-1L] + pts[-length(pts)]) / 2
  Y <- risk(mid)
  rs <- function(u) {
    o <- order(entry); oe <- order(time)
    c(0, cumsum(rate[o]))[findInterval(u, entry[o], left.open = TRUE) + 1L] -
      c(0, cumsum(rate[oe]))[findInterval(u, time[oe], left.open = TRUE) + 1L]
  }
  R <- rs(mid)
  bg <- sum(ifelse(Y > 0, R / pmax(Y, 1), 0) * diff(pts))
  km * exp(bg)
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
  last <- sprintf(switch(e$kind %||% "right",
                         interval = "the last event (the largest right end of an interval, time %s)",
                         background = "the last excess event (time %s; the deaths after it are no more than the background hazard explains)",
                         "the last event (time %s)"), fmt(e$last_event))
  if (e$n_after < rule$min_after)
    out <- c(out, sprintf("only %d observation%s %s followed beyond %s, fewer than the %d a plateau needs",
                          e$n_after, if (e$n_after == 1L) "" else "s",
                          if (e$n_after == 1L) "is" else "are", last, rule$min_after))
  if (e$stretch < rule$min_stretch)
    out <- c(out, sprintf("the longest follow-up (%s) ends %s%% of the time to %s after it, less than the %s%% a plateau needs",
                          fmt(e$last_followup), format(round(100 * e$stretch, 1)),
                          if (identical(e$kind, "background")) "the last excess event" else "the last event",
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
  ev <- .ptcm_followup_fit_evidence(fit, rule)
  prof <- .ptcm_reference_profile(fit)
  design <- .ptcm_matrices(fit$model, prof, evaluated = TRUE)
  pr <- .ptcm_cure_draws(fit, design$X, design$Z)$promotion[1L, ]
  # the fall is measured from the last event of the model's domain: after
  # it the data have no events at all
  falls <- .ptcm_fall_after_last(fit, ev$domain_event)
  fall <- c(quantile = stats::quantile(falls, 1 - rule$fall_share, names = FALSE),
            max = max(falls))
  reasons <- .ptcm_followup_reasons(ev, pr, rule)
  # (where the follow-up shows no plateau, that warning says it all)
  list(evidence = ev, promotion = mean(pr), reasons = reasons, fall = fall,
       extrapolated = if (!length(reasons))
         .ptcm_fall_reason(fall, list(last_event = ev$domain_event), .ptcm_t_end(fit), rule)
       else character(0))
}

# The evidence of the data of a fit, of whatever kind (delayed entry,
# interval censoring, a background hazard; .ptcm_followup_evidence()).
# With a ratetable (and relsurv installed) the net survival at the last
# excess event is Pohar-Perme's estimate, the reference curve of plot().
.ptcm_followup_fit_evidence <- function(fit, rule = .ptcm_followup_rule) {
  ext <- fit$model$extension
  if (is.null(ext)) return(.ptcm_followup_evidence(fit$y[, 1L], fit$y[, 2L]))
  resp <- .ptcm_extended_response(fit$y)
  rate <- if (isTRUE(ext$background))
    .ptcm_fit_bhazard(fit, resp$exit) / fit$model$time$scale
  ev <- .ptcm_followup_evidence(resp$exit, resp$status, resp$entry, resp$left, rate,
                                alpha = rule$alpha)
  # the time the model's domain is measured from (with a ratetable the end
  # of the excess deaths, .ptcm_domain_reference())
  ev$domain_event <- fit$model$time$scale * fit$model$time$max
  if (!is.null(.ptcm_fit_table(fit)) && is.null(resp$entry) &&
      is.null(resp$left) && ev$last_event > 0) {
    pp <- .ptcm_extended_reference(fit, seq_len(nrow(fit$frame)))
    if (!is.null(pp)) {
      ev$plateau <- .ptcm_step_at(pp$time, pp$surv, ev$last_event)
      ev$estimate <- "Pohar-Perme"
    }
  }
  ev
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
