# The estimates the tests of sufficient follow-up (R/followup-test.R) work
# on: the nonparametric survival curve of each kind of data, the Grenander
# estimate of its density in the tail, and the tail mass extrapolated past
# the end of follow-up.
#
# A data set here is list(time, status, entry, left, rate) as
# .ptcm_followup_evidence() takes it: exit times (the right end of an
# interval, the last time seen event-free of a right-censored row), exact
# events (0/1), entry times or NULL, left ends of intervals (NA where a row
# is not one) or NULL, background rates at exit (per unit of time) or NULL.

# The kind of a data set, as the follow-up check names it.
.ptcm_fut_kind <- function(d) {
  if (!is.null(d$rate)) "background"
  else if (!is.null(d$left) && any(!is.na(d$left))) "interval"
  else if (!is.null(d$entry)) "entry" else "right"
}

# The name of the estimate each kind is tested on.
.ptcm_fut_estimate_name <- function(kind)
  switch(kind, right = "Kaplan-Meier", entry = "Kaplan-Meier (risk sets from entry)",
         background = "Ederer II net survival", interval = "Turnbull")

# The survival curve of the event of interest as a step function: the
# values `surv` just after the jump times `time` (increasing), and `tau`,
# the end of follow-up (the largest observed time), with `S_tau` the curve
# there.  Right-censored and delayed entry: Kaplan-Meier with risk sets
# entry < t <= exit; background: net survival by the Ederer II-type
# estimate (the Kaplan-Meier estimate over the expected survival of the risk
# sets, as .ptcm_net_ederer(), at every event time); interval: Turnbull's
# estimate on the grid of .ptcm_turnbull().
.ptcm_fut_curve <- function(d) {
  kind <- .ptcm_fut_kind(d)
  time <- d$time
  n <- length(time)
  tau <- max(time)
  a <- d$entry %||% double(n)
  if (kind == "interval") {
    interval <- !is.na(d$left)
    event <- d$status == 1 | interval
    if (!any(event)) return(list(time = double(0), surv = double(0), tau = tau, S_tau = 1))
    return(.ptcm_fut_turnbull(ifelse(interval, d$left, time), ifelse(event, time, Inf),
                              max(time[event]), tau))
  }
  event <- d$status == 1
  ev <- sort(unique(time[event]))
  sa <- sort(a)
  st <- sort(time)
  risk <- function(u) findInterval(u, sa, left.open = TRUE) - findInterval(u, st, left.open = TRUE)
  dead <- tabulate(match(time[event], ev), length(ev))
  km <- cumprod(1 - dead / risk(ev))
  if (kind != "background")
    return(list(time = ev, surv = km, tau = tau, S_tau = if (length(km)) km[length(km)] else 1))
  # the mean rate of the risk set is constant between the sorted entries and
  # exits: its integral at every one of them
  pts <- sort(unique(c(0, a, time)))
  mid <- (pts[-1L] + pts[-length(pts)]) / 2
  Y <- risk(mid)
  oa <- order(a)
  ot <- order(time)
  R <- c(0, cumsum(d$rate[oa]))[findInterval(mid, a[oa], left.open = TRUE) + 1L] -
    c(0, cumsum(d$rate[ot]))[findInterval(mid, time[ot], left.open = TRUE) + 1L]
  bg <- c(0, cumsum(ifelse(Y > 0, R / pmax(Y, 1), 0) * diff(pts)))
  surv <- km * exp(bg[match(ev, pts)])
  # deaths go on at the background rate to the end: the tail ends at the
  # last excess event
  list(time = ev, surv = surv, tau = tau,
       S_tau = (if (length(km)) km[length(km)] else 1) * exp(bg[length(bg)]),
       last = .ptcm_fut_last_event(d))
}

# The last event a kind of data shows: the last exact event, the largest
# finite right end of an interval, or with a background the last excess
# event (.ptcm_excess_last(), level `alpha`); NA without one.
.ptcm_fut_last_event <- function(d, alpha = .ptcm_followup_rule$alpha) {
  interval <- if (is.null(d$left)) rep(FALSE, length(d$time)) else !is.na(d$left)
  event <- d$status == 1 | interval
  if (!any(event)) return(NA_real_)
  if (is.null(d$rate)) return(max(d$time[event]))
  ex <- .ptcm_excess_last(d$time, event, d$entry %||% double(length(d$time)), d$rate, alpha)
  if (ex$time > 0) ex$time else NA_real_
}

# The slopes of the least concave majorant of the points (x, y), x
# increasing: the Grenander estimate of the density on each segment between
# the points where the majorant touches.  Returns list(x = touching points,
# slope = one per segment).
.ptcm_fut_lcm <- function(x, y) {
  hull <- 1L
  for (k in seq_along(x)[-1L]) {
    # drop the last touching point while it lies on or below the chord from
    # the one before it to the new point
    while (length(hull) >= 2L) {
      i <- hull[length(hull) - 1L]
      j <- hull[length(hull)]
      if ((y[j] - y[i]) * (x[k] - x[i]) <= (y[k] - y[i]) * (x[j] - x[i])) {
        hull <- hull[-length(hull)]
      } else break
    }
    hull <- c(hull, k)
  }
  list(x = x[hull], slope = diff(y[hull]) / diff(x[hull]))
}

# The probability that an uncured individual has the event after the end of
# follow-up tau, 1 - F_u(tau), from a curve of .ptcm_fut_curve():
#   * F = 1 - S is the distribution of the event in the population, F_u =
#     F / F(Inf) the uncured's;
#   * the tail starts at tau0, the last jump time (or 0) where F is at most
#     `quantile` of F(tau): the jumps after it carry the last share
#     1 - `quantile` of the events seen, or more;
#   * the tail ends at t*, the last jump of the curve up to tau (after it
#     the curve is level to tau); with a background, the last excess event
#     (curve$last; after it the deaths are no more than the background
#     explains);
#   * on [tau0, t*] the density is estimated under the constraint that it
#     does not increase: the Grenander estimate, the slopes of the least
#     concave majorant of F there; its last slope is the density at t*
#     (taken at the last event, not at tau, where the estimate of a curve
#     that is level after t* is always 0);
#   * past t* the density is extrapolated as an exponential decay, the one
#     that carries the tail's mass F(t*) - F(tau0) on [tau0, t*] and ends
#     at t* with the Grenander density f there: its rate r solves
#     (exp(r L) - 1) / (r L) = mass / (f L), L = t* - tau0; the mass it puts
#     after tau is f / r exp(-r (tau - t*)), so that a long level stretch
#     after the last event leaves little.  A density as high at t* as on
#     average over the tail shows no decay and extrapolates to an unbounded
#     tail (the probability 1).
# Returns c(statistic = the probability, tau0, t_star, density = f(t*),
# tail = the extrapolated mass, F0 = F(tau0), F_tau = F(tau)); the
# statistic is NA when the curve has no events or the tail is a single
# point.
.ptcm_fut_tail <- function(curve, quantile) {
  F <- 1 - curve$surv
  F_tau <- 1 - curve$S_tau
  na <- c(statistic = NA_real_, tau0 = NA_real_, t_star = NA_real_, density = NA_real_,
          tail = NA_real_, F0 = NA_real_, F_tau = NA_real_)
  if (!length(F) || !is.finite(F_tau) || F_tau <= 0) return(na)
  below <- which(F <= quantile * F_tau)
  k0 <- if (length(below)) below[length(below)] else 0L
  tau0 <- if (k0) curve$time[k0] else 0
  F0 <- if (k0) F[k0] else 0
  K <- if (is.null(curve$last)) length(F) else if (is.na(curve$last)) 0L
       else sum(curve$time <= curve$last)
  if (K == 0L) return(na)
  t_star <- curve$time[K]
  L <- t_star - tau0
  if (!(L > 0) || K <= k0) return(na)
  x <- c(tau0, curve$time[(k0 + 1L):K])
  y <- c(F0, F[(k0 + 1L):K])
  h <- .ptcm_fut_lcm(x, y)
  dens <- max(h$slope[length(h$slope)], 0)
  mass <- F[K] - F0
  tail <- if (dens <= 0) 0 else {
    kappa <- mass / (dens * L)
    if (!is.finite(kappa) || kappa <= 1 + 1e-9) Inf else {
      g <- function(u) expm1(u) / u - kappa
      u <- stats::uniroot(g, c(1e-8, max(2 * log(kappa) + 2, 1)), tol = 1e-10,
                          extendInt = "upX")$root
      r <- u / L
      dens / r * exp(-r * (curve$tau - t_star))
    }
  }
  stat <- if (is.infinite(tail)) 1 else tail / (F_tau + tail)
  c(statistic = stat, tau0 = tau0, t_star = t_star, density = dens, tail = tail, F0 = F0,
    F_tau = F_tau)
}
