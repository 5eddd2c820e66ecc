# The model description, and the spline of its baseline hazard (basis and
# penalty, from the library).  The one function that turns a description
# and a data frame into the model's matrices is in R/ptcm-design.R.
#
# ptcm() describes the model once, from the model frame of the fit
# (.ptcm_describe()), and keeps the description in the fit as `fit$model`, an
# object of class "ptcm_model".  Fitting, predict(), the reference profile of
# summary() and the curves of plot() all build their design matrices from it
# with .ptcm_matrices(), so new data are coded exactly as the fitting data
# were.  The description holds
#   long, short  one list per part: the long-term part (`formula`, always with
#                an intercept, which carries the cure fraction) and the
#                short-term part (`short`, without one: the baseline hazard
#                plays its role).  Each has
#                  terms      the terms of the part (NULL for an empty short
#                             part), with the data-dependent transforms of
#                             its variables (predvars: the coefficients of
#                             poly(), the knots of splines::ns(), ...) fixed
#                             at their values for the fitting data;
#                  contrasts  the contrasts that coded its factors;
#                  xlevels    the levels of its factors and character columns;
#                  columns    the names of its design columns, intercept
#                             excluded;
#                  center, scale  mean and standard deviation of each column
#                             over the fitting data: the sampler sees
#                             (x - center) / scale.
#   names        the coefficient names of the two parts, "(Intercept)" first
#                in the long-term one;
#   frame_terms  terms that evaluate the variables of both parts in new data;
#   response     the name of the response column of the model frame;
#   time         scale: internal time = user time / scale, with
#                scale = (last event time) / time_max, so that the last event
#                lies at time_max; max = time_max; end = domain_end;
#   spline       the cubic B-spline basis of the log baseline hazard on the
#                domain [xl, xr] = [0, time_max * domain_end], which ends a
#                little after the last event (nseg segments, ncoef =
#                nseg + 3 coefficients), the integration grid (ngrid cells of
#                width gridstep, grid = their midpoints) and the difference
#                penalty (penalty_order, its matrix K).

# Describes the model from the output of .ptcm_build_frame(), with the
# time scale and the spline domain of `control` (time_max, domain_end).
# Refuses covariate columns the sampler cannot take (see .ptcm_scaling()).
.ptcm_describe <- function(input, nseg, penalty_order, ngrid, control = ptcm_control()) {
  time_max <- control$time_max
  domain_end <- control$domain_end
  frame <- input$frame
  tf <- attr(frame, "terms")
  tl <- .ptcm_part_terms(input$formula, tf)
  ts <- if (is.null(input$short)) NULL else .ptcm_part_terms(input$short, tf)
  .ptcm_check_frame(frame, list(list(tl, "formula"), if (!is.null(ts)) list(ts, "short")))
  Xl <- .ptcm_part_matrix(tl, frame, NULL, "formula")
  Zs <- if (is.null(ts)) NULL else .ptcm_part_matrix(ts, frame, NULL, "short")
  if (!is.null(Zs) && !ncol(Zs))
    .ptcm_input_error("has no covariate columns; leave it NULL for a model without short-term covariates", "short")
  part <- function(tt, X, arg) {
    if (is.null(tt)) {
      none <- stats::setNames(double(0), character(0))
      return(list(terms = NULL, contrasts = NULL, xlevels = NULL, columns = character(0),
                  center = none, scale = none))
    }
    sc <- .ptcm_scaling(X, arg, stats::model.weights(frame))
    list(terms = tt, contrasts = attr(X, "contrasts"),
         xlevels = stats::.getXlevels(tt, frame), columns = colnames(X),
         center = sc$center, scale = sc$scale)
  }
  long <- part(tl, Xl, "formula")
  short <- part(ts, Zs, "short")
  g <- .ptcm_grid(ngrid, time_max * domain_end)
  structure(list(
    long = long, short = short,
    names = list(long = c("(Intercept)", long$columns), short = short$columns),
    frame_terms = if (is.null(ts)) tl else .ptcm_join_terms(tl, ts),
    response = names(frame)[attr(tf, "response")],
    # The spline domain ends a little after the last event (domain_end, see
    # ptcm_control()): the model's hazard is 0 after it, so the survival
    # curves stay at their cure probability from there on, and the fixed
    # last spline coefficient acts beyond the data.
    # (with interval censoring the last event is the last finite right end
    # of an interval; with a ratetable the end of the excess deaths,
    # .ptcm_domain_reference())
    time = list(scale = .ptcm_domain_reference(input) / time_max, max = time_max,
                end = domain_end),
    spline = list(xl = g$xl, xr = g$xr, nseg = nseg, ncoef = nseg + 3L, ngrid = g$ngrid,
                  grid = g$grid, gridstep = g$gridstep, penalty_order = penalty_order,
                  K = .ptcm_penalty(nseg, penalty_order))),
    class = "ptcm_model")
}

# The time the spline domain is measured from (it ends domain_end times it
# later): the last event.  With a background hazard from a ratetable the
# deaths of every cause are events, and they go on to the end of the
# follow-up, long after the excess hazard of the disease has died out; a
# domain to the last of them puts years without excess deaths before the
# anchored end of the domain, and the fit then leaves F(t_end) open
# (studies/relative-survival).  The time taken instead is twice the end of
# the excess deaths (.ptcm_excess_end(), .ptcm_excess_span), at most the
# last event.  A background given as rates at the
# exit times does not say how the rate grows over the follow-up, and keeps
# the last event.
.ptcm_domain_reference <- function(input) {
  e <- input$ext
  if (is.null(e)) return(max(input$time[input$status == 1]))
  last <- .ptcm_extended_last_event(e)
  if (is.null(e$ratetable) || is.null(e$bhazard) || !is.null(e$left)) return(last)
  rate0 <- .ptcm_rt_hazard(e$ratetable, .ptcm_rt_frame_rmap(e$ratetable, input$frame),
                           double(length(e$exit)))
  min(last, .ptcm_excess_span *
              .ptcm_excess_end(e$exit, e$status, rate0, e$bhazard, e$entry, .ptcm_excess_band))
}

# The reference time of a ratetable fit is .ptcm_excess_span times the end of
# the excess deaths, at most the last event; .ptcm_excess_band is the band of
# .ptcm_excess_end().  Measured in simulation (studies/relative-survival):
# the excess after T falls to 0 (band 0) at a time that varies from 2 to 27
# years between replicates; a domain ending 5% after it left excess deaths
# out, and the cure fractions came out too high (coverage 0.90 and 0.83 for
# cure 0.75 and 0.35), a domain twice as long reached past 12 years in a
# third of the registries with deaths after surgery, which then did not
# converge.  Within one sd of 0 (band 1) the end varies less; twice it gave
# coverage 0.97 and 0.94, and 90% of the fits with deaths after surgery
# converged (none did with the domain to the last death).
.ptcm_excess_span <- 2
.ptcm_excess_band <- 1

# The end of the excess deaths: the earliest of (up to 400) event times T
# after which the data have no more deaths than the background explains
# (band 0),
#   O(T) = number of deaths after T  <=  E(T) = expected background deaths
#                                             after T,
# E(T) the sum over the observations of the background cumulative hazard
# from max(T, entry) to the exit; with a `band` b, O(T) - E(T) <=
# b sqrt(E(T)), the excess deaths after T within b sd of the background's
# noise.  Without a background (E = 0) it is the last event.
# Each observation's background rate is taken to grow exponentially from
# `rate0` (at time 0) to `rate1` (at its exit), as mortality grows with age
# (Gompertz); a rate of 0 at either end takes the other as constant.  The event times tried: 200 spread evenly over them by
# rank, then up to 200 between the last of those that fail the test and
# the first that passes.
.ptcm_excess_end <- function(time, status, rate0, rate1, entry = NULL, band = 0) {
  time <- as.double(time)
  ev <- sort(unique(time[status == 1]))
  if (!length(ev)) return(NA_real_)
  a <- if (is.null(entry)) double(length(time)) else as.double(entry)
  r0 <- ifelse(rate0 > 0, rate0, rate1)
  r1 <- ifelse(rate1 > 0, rate1, r0)
  g <- ifelse(r0 > 0 & time > 0, log(r1 / r0) / time, 0)
  cum <- function(s, i) {
    gi <- g[i]
    ifelse(abs(gi * s) < 1e-8, r0[i] * s, r0[i] * expm1(gi * s) / gi)
  }
  H1 <- cum(time, seq_along(time))
  dead <- time[status == 1]
  excess <- function(T) {
    i <- which(time > T)
    E <- sum(H1[i] - cum(pmax(T, a[i]), i))
    sum(dead > T) - E - band * sqrt(E)
  }
  pick <- function(cand) {
    ok <- vapply(cand, excess, 0) <= 0
    list(first = match(TRUE, ok), cand = cand)
  }
  m <- length(ev)
  coarse <- pick(ev[unique(round(seq(1, m, length.out = 200)))])
  k <- coarse$first
  # (no excess at all, or no end of it in the data: the last event)
  if (is.na(k) || k == 1L) return(ev[m])
  lo <- match(coarse$cand[k - 1L], ev)
  hi <- match(coarse$cand[k], ev)
  inner <- ev[unique(round(seq(lo + 1, hi, length.out = min(200, hi - lo))))]
  fine <- pick(inner)
  inner[fine$first]
}

# Penalty matrix of the spline coefficients.
.ptcm_penalty <- function(nseg, order) .ptcm_penmat(nseg, order)

# Cubic B-spline basis of the model at internal times (one row per time);
# `sp` is the spline of a model description or a sampler data side.
.ptcm_bspline <- function(x, sp) .ptcm_basis(x, sp$xl, sp$xr, sp$nseg)

#' @export
print.ptcm_model <- function(x, ...) {
  cat("Promotion time cure model description\n")
  show <- function(lab, cols) cat(sprintf("  %s: %s\n", lab,
                                          if (length(cols)) paste(cols, collapse = ", ") else "(none)"))
  show("long-term columns", x$names$long)
  show("short-term columns", x$names$short)
  sp <- x$spline
  cat(sprintf("  time: internal = user / %.6g (last event at %g)\n", x$time$scale, x$time$max))
  cat(sprintf("  spline: %d segments on [%g, %g], %d grid cells, penalty order %d\n",
              sp$nseg, sp$xl, sp$xr, sp$ngrid, sp$penalty_order))
  invisible(x)
}
