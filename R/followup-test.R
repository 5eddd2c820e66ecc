# Tests of sufficient follow-up: does the data's follow-up last long enough
# for the uncured's events to have run their course, so that the plateau of
# the survival curve (the cure fraction) is identified?  The follow-up
# warning of ptcm() (R/followup.R) is a rule of thumb; these are tests with
# a level: the "practically sufficient follow-up" test on a shape-constrained
# estimate of the tail (the estimates are in R/followup-grenander.R) and
# Maller and Zhou's test.  Both take the uncured's events not having ended
# (insufficient follow-up) as the null hypothesis, so rejecting it is the
# evidence of a plateau.

#' Tests of sufficient follow-up
#'
#' Tests whether the follow-up of survival data is long enough for the
#' events of the uncured (the susceptibles) to have run their course, so
#' that the level at which the survival curve ends estimates the cure
#' fraction. Both tests take insufficient follow-up as the null hypothesis:
#' a small p-value is evidence that the follow-up is sufficient, a large one
#' means the data do not show it (not that the follow-up is insufficient).
#' With categorical covariates on the right-hand side of the formula (or
#' `by` for a fit) each group is tested on its own.
#'
#' @section The practically sufficient follow-up test:
#' The hypotheses are about the probability that an uncured individual has
#' the event after the end of the study, \eqn{1 - F_u(\tau)}{1 - F_u(tau)},
#' with \eqn{F_u}{F_u} the distribution of the uncured's event times and
#' \eqn{\tau}{tau} the largest observed time:
#' \eqn{H_0: 1 - F_u(\tau) > \epsilon}{H0: 1 - F_u(tau) > epsilon} against
#' \eqn{H_1: 1 - F_u(\tau) \le \epsilon}{H1: 1 - F_u(tau) <= epsilon}
#' (follow-up is practically sufficient when at most a share `epsilon` of
#' the uncured's events would come after it). It follows the construction
#' of Yuen and Musta (2026): the density of the event time is assumed not to
#' increase in the tail, beyond a quantile of the event-time distribution,
#' and is estimated there under that constraint. As implemented here:
#' * \eqn{F = 1 - S}{F = 1 - S}, with \eqn{S}{S} the nonparametric estimate
#'   of the kind of data (see below);
#' * the tail starts at \eqn{\tau_0}{tau0}, the last event time at which
#'   \eqn{F}{F} is at most the share `quantile` of \eqn{F(\tau)}{F(tau)}
#'   (the `quantile` quantile of the events seen), and ends at the last
#'   event \eqn{t^*}{t*};
#' * on \eqn{[\tau_0, t^*]}{[tau0, t*]} the density is the Grenander
#'   estimate (the slopes of the least concave majorant of \eqn{F}{F});
#'   its last slope is the density at the last event (at \eqn{\tau}{tau}
#'   itself the estimate of a curve level after its last event is always
#'   0);
#' * past \eqn{t^*}{t*} the density is extrapolated by the exponential
#'   decay that carries the tail's mass on \eqn{[\tau_0, t^*]}{[tau0, t*]}
#'   and ends at \eqn{t^*}{t*} with that density; its mass after
#'   \eqn{\tau}{tau} over the uncured's total, \eqn{F(\tau)}{F(tau)} plus
#'   that mass, is the statistic, the estimate of
#'   \eqn{1 - F_u(\tau)}{1 - F_u(tau)}. A long level stretch after the last
#'   event makes it small; a tail whose density shows no decay gives 1;
#' * the p-value is that of a bootstrap from the boundary of the null
#'   hypothesis: `nboot` data sets of the same size in which the uncured's
#'   probability of an event after \eqn{\tau}{tau} is exactly `epsilon`
#'   (their times follow the estimate up to \eqn{\tau_0}{tau0} and an
#'   exponential density after it, with the estimate's mass on
#'   \eqn{(\tau_0, \tau]}{(tau0, tau]} and the share `epsilon` after
#'   \eqn{\tau}{tau}; censoring from the reverse Kaplan-Meier estimate,
#'   entry times and background rates drawn with their rows). The p-value
#'   is (1 + the number of simulated statistics at most the observed one) /
#'   (1 + `nboot`), ties broken by the time at risk after the last event
#'   (longer is more extreme): small when the data's tail falls faster
#'   than data at the boundary would show.
#'
#' The exponential form of the tail, its start and end, and this bootstrap
#' are this package's reading of the construction; the published test may
#' differ in them. The defaults (`epsilon` 0.05, `quantile` 0.5) were chosen
#' on simulated promotion time cure data (studies/followup-test in the
#' package's sources): with a tail starting at the 0.9 quantile, ten or
#' twenty events carry the extrapolation at a few hundred observations, and
#' a third of the data sets with a long plateau were not found sufficient.
#'
#' @section Maller and Zhou's test:
#' With \eqn{t_{(n)}}{t_(n)} the largest observed time and
#' \eqn{t^*_{(n)}}{t*_(n)} the largest event time, the statistic is
#' \eqn{q_n = N_n / n}{q_n = N_n / n}, the share of the \eqn{n}{n}
#' observations with an event in \eqn{(2 t^*_{(n)} - t_{(n)},
#' t^*_{(n)}]}{(2 t*_(n) - t_(n), t*_(n)]} (Maller and Zhou, 1996). The
#' null hypothesis is insufficient follow-up, the uncured's event times
#' reaching beyond the end of the censoring distribution
#' (\eqn{\tau_F > \tau_G}{tau_F > tau_G}); large values of \eqn{q_n}{q_n}
#' (many events well before the end of follow-up, followed by a stretch
#' without any) reject it. The p-value is simulated at the boundary of the
#' null hypothesis, where the uncured's events end exactly when follow-up
#' does: `nboot` data sets of the same size with the estimated cure
#' fraction (the curve at \eqn{t_{(n)}}{t_(n)}), the uncured's times drawn
#' from the estimate up to \eqn{t^*_{(n)}}{t*_(n)} and censoring times
#' drawn from the reverse Kaplan-Meier estimate scaled to end at
#' \eqn{t^*_{(n)}}{t*_(n)}; the p-value is (1 + the number of simulated
#' \eqn{q_n}{q_n} at least the observed one) / (1 + `nboot`). This
#' calibration from the data's own estimates is the package's; a
#' calibration at the boundary from a parametric model of the event and
#' censoring times gives other p-values.
#'
#' @section Kinds of data:
#' * right-censored `Surv(time, status)`: the Kaplan-Meier estimate;
#' * delayed entry `Surv(entry, exit, status)`: the Kaplan-Meier estimate
#'   with risk sets from entry (at risk at \eqn{t}{t} when entry < t <=
#'   exit); Maller and Zhou's count is taken over the exits, and its
#'   simulated data are right-censored;
#' * a background hazard (`bhazard`: a column of rates at the exit times in
#'   the units of the time, or a ratetable with `rmap`, times in days): net
#'   survival, the Ederer II-type estimate from the rates at exit; the last
#'   event is the last excess event of the follow-up check (the first event
#'   after which the deaths are no more than the background explains); in
#'   \eqn{N_n}{N_n} the deaths the background explains over the window (its
#'   rates times the time at risk there) are subtracted, and its simulated
#'   data have the excess events only; the practical test's simulated data
#'   have background deaths at each row's rate;
#' * interval censoring `Surv(left, right, type = "interval2")`: the
#'   practical test runs on Turnbull's estimate (on a grid of 200 cells up to
#'   the largest finite right end, as the follow-up check computes it);
#'   its simulated data sets have their events in intervals as wide as
#'   the data's (widths drawn from them, each event at a uniform place in
#'   its interval).
#'   Maller and Zhou's test is not available: it needs the largest exact
#'   event time and the events in a window before it, which intervals do not
#'   show; its result is `NA` and the practical test is the one to use.
#'
#' @param x a two-sided formula with a [survival::Surv()] response and
#'   categorical grouping variables on the right (`~ 1` for none), or a fit
#'   returned by [ptcm()].
#' @param data a data frame holding the formula's variables.
#' @param method the tests: any of `"practical"` and `"maller_zhou"`.
#' @param level the level of the tests: the follow-up is called sufficient
#'   when the p-value is at most `level`. Default 0.05.
#' @param epsilon the practical test's threshold: follow-up is sufficient
#'   when the uncured's probability of an event after its end is at most
#'   `epsilon`. Default 0.05.
#' @param quantile where the practical test's tail starts: the quantile of
#'   the event times seen beyond which their density is taken not to
#'   increase. Default 0.5 (the median).
#' @param nboot the number of bootstrap resamples (practical test) and of
#'   simulated data sets (Maller and Zhou's test). Default 500.
#' @param bhazard,rmap a background hazard, as in [ptcm()]: a column of
#'   `data` (or an expression in its columns) with each row's rate at its
#'   exit time, or a ratetable with the mapping `rmap` of its dimensions.
#' @param by for a fit: `NULL` or a one-sided formula of categorical
#'   variables of the fit's model frame whose groups are tested on their
#'   own.
#' @param ... not used; any argument given here is an error.
#' @return An object of class `"ptcm_followup_test"`: a list with `tests`,
#'   one `"htest"` per group and method (with fields `group`, `decision`,
#'   `"sufficient"` or `"not shown"`, and `note`), and `table`, the data
#'   frame [tidy()] returns: `group`, `method`, `statistic`, `p.value`,
#'   `decision`, `level`, `n`, `events`, `estimate` (the curve tested),
#'   `last_event`, `tau` (the largest observed time), `epsilon`,
#'   `quantile`, `tau0` (where the tail starts). It prints like `htest`.
#' @references
#' Maller, R. A. and Zhou, X. (1996). *Survival Analysis with Long-Term
#' Survivors*. Wiley.
#'
#' Yuen, T. P. and Musta, E. (2026), *Biometrical Journal*: the test of
#' practically sufficient follow-up; and their extension of 2025 to
#' categorical covariates, with the verdict per group.
#' @seealso [ptcm()], whose follow-up warning is a rule of thumb.
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$dead <- as.integer(mel$status == 1)
#'   set.seed(1)
#'   followup_test(survival::Surv(time, dead) ~ 1, data = mel, nboot = 199)
#' }
#' set.seed(2)
#' lung <- survival::lung
#' tidy(followup_test(survival::Surv(time, status) ~ sex, data = lung,
#'                    nboot = 199))
#' @export
followup_test <- function(x, ...) UseMethod("followup_test")

#' @rdname followup_test
#' @export
followup_test.formula <- function(x, data, method = c("practical", "maller_zhou"),
                                  level = 0.05, epsilon = 0.05, quantile = 0.5,
                                  nboot = 500L, bhazard = NULL, rmap = NULL, ...) {
  .ptcm_fut_no_dots(...)
  if (length(x) != 3L)
    .ptcm_input_error("must be a two-sided formula such as Surv(time, status) ~ group", "x")
  if (missing(data) || !is.data.frame(data))
    .ptcm_input_error("must be a data frame holding the formula's variables", "data")
  settings <- .ptcm_fut_settings(method, level, epsilon, quantile, nboot)
  mf <- stats::model.frame(x, data, na.action = stats::na.pass)
  y <- mf[[1L]]
  if (!inherits(y, "Surv"))
    .ptcm_input_error("must have a survival::Surv() response", "x")
  env <- parent.frame()
  bh <- eval(substitute(bhazard), data, env)
  rate <- NULL
  keep <- !is.na(y)
  if (ncol(mf) > 1L) keep <- keep & stats::complete.cases(mf[-1L])
  resp <- .ptcm_extended_response(y[keep], arg = "x")
  if (!is.null(bh)) {
    if (.ptcm_rt_is(bh)) {
      rm <- eval(substitute(rmap), data, env)
      if (!is.list(rm))
        .ptcm_input_error("must be a list mapping the ratetable's dimensions, such as list(age = age, sex = sex, year = year)", "rmap")
      rm <- lapply(rm, function(v) if (length(v) == nrow(data)) v[keep] else v)
      rate <- .ptcm_rt_hazard(bh, rm, resp$exit)
    } else {
      rate <- .ptcm_check_bhazard(if (length(bh) == nrow(data)) bh[keep] else bh,
                                  sum(keep))
    }
  }
  .ptcm_fut_check_times(resp)
  groups <- .ptcm_fut_groups(mf[keep, -1L, drop = FALSE], "x")
  d <- list(time = as.double(resp$exit), status = as.double(resp$status),
            entry = resp$entry, left = resp$left, rate = rate)
  .ptcm_fut_run(d, groups, settings, deparse1(x[[2L]]))
}

#' @rdname followup_test
#' @export
followup_test.ptcm <- function(x, method = c("practical", "maller_zhou"), level = 0.05,
                               epsilon = 0.05, quantile = 0.5, nboot = 500L, by = NULL,
                               ...) {
  .ptcm_fut_no_dots(...)
  settings <- .ptcm_fut_settings(method, level, epsilon, quantile, nboot)
  resp <- .ptcm_extended_response(x$y)
  ext <- x$model$extension
  # the rates of the fit per unit of the data's time, as the follow-up check
  # takes them
  rate <- if (isTRUE(ext$background))
    .ptcm_fit_bhazard(x, resp$exit) / x$model$time$scale
  groups <- NULL
  if (!is.null(by)) {
    if (!inherits(by, "formula") || length(by) != 2L)
      .ptcm_input_error("must be NULL or a one-sided formula such as ~ sex", "by")
    vars <- all.vars(by)
    absent <- setdiff(vars, names(x$frame))
    if (length(absent))
      .ptcm_input_error(sprintf("names %s, not among the variables of the fit's model frame",
                                paste0("`", absent, "`", collapse = ", ")), "by")
    groups <- .ptcm_fut_groups(stats::model.frame(by, data = x$frame, na.action = stats::na.pass),
                               "by")
  }
  d <- list(time = as.double(resp$exit), status = as.double(resp$status),
            entry = resp$entry, left = resp$left, rate = rate)
  .ptcm_fut_run(d, groups, settings, deparse1(x$formula[[2L]]))
}

# Any argument in `...` is a mistake (a misspelt one would be lost).
.ptcm_fut_no_dots <- function(...) {
  if (...length())
    .ptcm_input_error(sprintf("unused argument(s): %s",
                              paste(names(list(...)) %||% "", collapse = ", ")), "...")
}

# The checked settings of the tests.
.ptcm_fut_settings <- function(method, level, epsilon, quantile, nboot) {
  choices <- c("practical", "maller_zhou")
  if (!is.character(method) || !length(method) || anyNA(method) || !all(method %in% choices))
    .ptcm_input_error("must be one or both of \"practical\" and \"maller_zhou\"", "method")
  prob <- function(v, arg) {
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0 || v >= 1)
      .ptcm_input_error("must be a single number strictly between 0 and 1", arg)
    as.double(v)
  }
  if (!is.numeric(nboot) || length(nboot) != 1L || !is.finite(nboot) || nboot < 19 ||
      nboot != round(nboot))
    .ptcm_input_error("must be a whole number of at least 19", "nboot")
  list(method = unique(method), level = prob(level, "level"), epsilon = prob(epsilon, "epsilon"),
       quantile = prob(quantile, "quantile"), nboot = as.integer(nboot))
}

# Times the tests can use: finite, >= 0, events 0/1.
.ptcm_fut_check_times <- function(resp) {
  if (!length(resp$exit))
    .ptcm_input_error("has no complete observations", "data")
  if (any(!is.finite(resp$exit)) || any(resp$exit < 0))
    .ptcm_input_error("the times must be finite and >= 0", "x")
  if (any(!resp$status %in% c(0, 1)))
    .ptcm_input_error("the event indicator must be 0/1 or logical", "x")
}

# The groups of the rows from categorical variables (a factor; NULL for
# none).  A numeric variable with more than 10 values is not a grouping.
.ptcm_fut_groups <- function(vars, arg) {
  if (!ncol(vars)) return(NULL)
  for (v in names(vars)) {
    col <- vars[[v]]
    if (is.numeric(col) && length(unique(col)) > 10L)
      .ptcm_input_error(sprintf("`%s` has %d distinct values: the groups must come from categorical variables",
                                v, length(unique(col))), arg)
  }
  labs <- lapply(names(vars), function(v) paste0(v, "=", as.character(vars[[v]])))
  g <- do.call(paste, c(labs, sep = ", "))
  lev <- unique(g[do.call(order, unname(as.list(vars)))])
  factor(g, levels = lev)
}

# The tests of every group: the object of followup_test().
.ptcm_fut_run <- function(d, groups, settings, response) {
  kind <- .ptcm_fut_kind(d)
  rows <- if (is.null(groups)) list(all = seq_along(d$time)) else split(seq_along(d$time), groups)
  tests <- list()
  for (g in names(rows)) {
    dg <- .ptcm_fut_rows(d, rows[[g]])
    label <- if (is.null(groups)) response else paste0(response, ", ", g)
    for (m in settings$method) {
      t <- if (m == "practical") .ptcm_fut_practical(dg, settings) else .ptcm_fut_mz(dg, settings)
      t$data.name <- sprintf("%s (%s, n = %d)", label, .ptcm_fut_estimate_name(kind),
                             length(dg$time))
      t$group <- if (is.null(groups)) NA_character_ else g
      t$kind <- m
      t$decision <- if (!is.na(t$p.value) && t$p.value <= settings$level) "sufficient" else "not shown"
      t$level <- settings$level
      t$n <- length(dg$time)
      t$events <- sum(dg$status == 1 | (if (is.null(dg$left)) FALSE else !is.na(dg$left)))
      tests[[length(tests) + 1L]] <- t
    }
  }
  table <- do.call(rbind, lapply(tests, function(t) data.frame(
    group = t$group, method = t$kind, statistic = unname(t$statistic), p.value = t$p.value,
    decision = t$decision, level = t$level, n = t$n, events = t$events,
    estimate = .ptcm_fut_estimate_name(kind), last_event = t$info[["last_event"]],
    tau = t$info[["tau"]], epsilon = t$info[["epsilon"]], quantile = t$info[["quantile"]],
    tau0 = t$info[["tau0"]], stringsAsFactors = FALSE)))
  structure(list(tests = tests, table = table), class = "ptcm_followup_test")
}

# The rows `r` of a data set.
.ptcm_fut_rows <- function(d, r) lapply(d, function(v) if (is.null(v)) NULL else v[r])

# The practical test of one data set (an htest without data.name).
.ptcm_fut_practical <- function(d, s) {
  curve <- .ptcm_fut_curve(d)
  est <- .ptcm_fut_tail(curve, s$quantile)
  stat <- est[["statistic"]]
  note <- NULL
  p <- NA_real_
  if (is.na(stat)) {
    note <- "no tail to estimate (no events, or every event at the end of follow-up)"
  } else {
    # a statistic that could not be computed on simulated data counts as
    # no evidence (as large as it gets)
    # ties (a curve level at the end gives 0) are broken by the time at
    # risk after the last event: the longer the data are followed without
    # an event at the end, the stronger the evidence
    pt <- .ptcm_fut_end_exposure(d)
    extreme <- vapply(seq_len(s$nboot), function(b) {
      dn <- .ptcm_fut_null_data(d, curve, est, s$epsilon)
      st <- .ptcm_fut_tail(.ptcm_fut_curve(dn), s$quantile)[["statistic"]]
      if (is.na(st)) return(FALSE)
      st < stat - 1e-12 || (abs(st - stat) <= 1e-12 && .ptcm_fut_end_exposure(dn) >= pt)
    }, NA)
    p <- (1 + sum(extreme)) / (1 + s$nboot)
  }
  structure(list(
    statistic = c("1 - F_u(tau)" = stat),
    parameter = c(epsilon = s$epsilon, quantile = s$quantile),
    p.value = p,
    null.value = c("probability of an event after the end of follow-up (uncured)" = s$epsilon),
    alternative = "less",
    estimate = c("cure fraction" = min(max(curve$S_tau, 0), 1),
                 "density at the last event" = est[["density"]]),
    method = "Test of practically sufficient follow-up (Grenander tail, bootstrap)",
    note = note,
    info = c(last_event = .ptcm_fut_last_event(d), tau = curve$tau, epsilon = s$epsilon,
             quantile = s$quantile, tau0 = est[["tau0"]])), class = "htest")
}

# Maller and Zhou's statistic: the share of the n observations with an
# event in (2 t* - tau, t*], less the background's expected events there.
.ptcm_fut_mz_q <- function(d, t_star) {
  tau <- max(d$time)
  lo <- 2 * t_star - tau
  N <- sum(d$status == 1 & d$time > lo & d$time <= t_star)
  E <- 0
  if (!is.null(d$rate)) {
    a <- d$entry %||% double(length(d$time))
    E <- sum(d$rate * pmax(pmin(d$time, t_star) - pmax(a, lo, 0), 0))
  }
  c(q = (N - E) / length(d$time), N = N, E = E, lo = lo)
}

# Maller and Zhou's test of one data set, its p-value simulated at the
# boundary of the null hypothesis (the uncured's events end when follow-up
# does).
.ptcm_fut_mz <- function(d, s) {
  kind <- .ptcm_fut_kind(d)
  t_star <- .ptcm_fut_last_event(d)
  tau <- max(d$time)
  out <- list(statistic = c(q_n = NA_real_), p.value = NA_real_,
              alternative = "follow-up is sufficient (the uncured's events end before the follow-up does)",
              method = "Maller and Zhou's test of sufficient follow-up (simulated at the boundary)",
              info = c(last_event = t_star, tau = tau, epsilon = NA, quantile = NA, tau0 = NA))
  if (kind == "interval") {
    out$note <- "not available for interval-censored data (no exact last event); use the practical test"
    return(structure(out, class = "htest"))
  }
  if (is.na(t_star)) {
    out$note <- "no (excess) events"
    return(structure(out, class = "htest"))
  }
  q <- .ptcm_fut_mz_q(d, t_star)
  out$statistic <- c(q_n = q[["q"]])
  out$parameter <- c(N_n = q[["N"]], "window start" = max(q[["lo"]], 0), "last event" = t_star)
  null <- .ptcm_fut_mz_null(d, t_star, s$nboot)
  if (is.null(null)) {
    out$note <- "the estimate has no mass before the last event"
  } else {
    out$p.value <- (1 + sum(null >= q[["q"]] - 1e-12)) / (1 + s$nboot)
  }
  structure(out, class = "htest")
}

# The time at risk after the last event, summed over the rows: how long the
# data are followed at the end without an event.
.ptcm_fut_end_exposure <- function(d) {
  t_star <- .ptcm_fut_last_event(d)
  if (is.na(t_star)) return(0)
  a <- d$entry %||% double(length(d$time))
  sum(pmax(d$time - pmax(a, t_star), 0))
}

# A data set like `d` drawn at the boundary of the practical test's null
# hypothesis, where the uncured's probability of an event after tau is
# `epsilon`: the uncured's times follow the curve up to the start of the
# tail tau0 and an exponential density after it, whose mass after tau is
# the share `epsilon` of the uncured's (F(Inf) = F(tau) / (1 - epsilon), at
# most 1) and whose mass on (tau0, tau] is the curve's; the rest are cured.
# Censoring times come from the reverse Kaplan-Meier estimate, entry times
# and background rates with their rows; with delayed entry the rows that
# would not have entered (event or censoring before entry) are not seen,
# and rows are drawn until there are as many as in `d`; background deaths
# come at each row's rate after entry.  With intervals the events are seen
# in intervals as wide as the data's (.ptcm_fut_coarsen()).
.ptcm_fut_null_data <- function(d, curve, est, epsilon) {
  n <- length(d$time)
  F0 <- est[["F0"]]
  tau0 <- est[["tau0"]]
  Finf <- min(est[["F_tau"]] / (1 - epsilon), 1)
  tail <- Finf - F0
  rate <- log(tail / max(Finf - est[["F_tau"]], 1e-12 * tail)) / (curve$tau - tau0)
  upto <- curve$time <= tau0
  mass <- pmax(diff(c(0, 1 - curve$surv[upto])), 0)
  cens <- .ptcm_fut_censoring(d)
  out <- list(time = double(0), status = double(0),
              entry = if (!is.null(d$entry)) double(0), rate = if (!is.null(d$rate)) double(0))
  while (length(out$time) < n) {
    m <- 2L * (n - length(out$time))
    r <- sample.int(n, m, replace = TRUE)
    u <- stats::runif(m)
    T <- rep(Inf, m)
    early <- u < sum(mass)
    if (any(early))
      T[early] <- curve$time[upto][sample.int(length(mass), sum(early), TRUE, prob = mass)]
    late <- !early & u < Finf
    T[late] <- tau0 + stats::rexp(sum(late), rate)
    C <- cens$time[sample.int(length(cens$mass), m, TRUE, prob = cens$mass)]
    a <- if (is.null(d$entry)) double(m) else d$entry[r]
    if (!is.null(d$rate)) {
      b <- d$rate[r]
      T <- pmin(T, a + ifelse(b > 0, stats::rexp(m, pmax(b, 1e-300)), Inf))
    }
    seen <- T > a & C > a
    obs <- pmin(T, C)[seen]
    out$time <- c(out$time, obs)
    out$status <- c(out$status, as.double(T <= C)[seen])
    if (!is.null(d$entry)) out$entry <- c(out$entry, a[seen])
    if (!is.null(d$rate)) out$rate <- c(out$rate, b[seen])
  }
  out <- .ptcm_fut_rows(out, seq_len(n))
  if (!is.null(d$left) && any(!is.na(d$left))) out <- .ptcm_fut_coarsen(out, d)
  out
}

# Exact events of simulated data seen in intervals as wide as those of the
# data `d` (widths drawn from its intervals), each event at a uniform place
# in its interval.
.ptcm_fut_coarsen <- function(out, d) {
  iv <- !is.na(d$left)
  width <- (d$time - d$left)[iv]
  ev <- out$status == 1
  w <- width[sample.int(length(width), sum(ev), replace = TRUE)]
  L <- pmax(out$time[ev] - stats::runif(sum(ev)) * w, 0)
  out$left <- rep(NA_real_, length(out$time))
  out$left[ev] <- L
  out$time[ev] <- L + w
  out$status[ev] <- 0
  out
}

# The censoring distribution of a data set: the reverse Kaplan-Meier
# estimate (risk sets from entry), its mass left at the end put at the
# largest observed time.  Returns list(time, mass).
.ptcm_fut_censoring <- function(d) {
  tau <- max(d$time)
  status <- if (is.null(d$left)) d$status else as.double(d$status == 1 | !is.na(d$left))
  cens <- .ptcm_fut_curve(list(time = d$time, status = 1 - status, entry = d$entry))
  mass <- pmax(diff(c(0, 1 - cens$surv)), 0)
  list(time = c(cens$time, tau), mass = c(mass, max(1 - sum(mass), 0)))
}

# `B` draws of q_n at the boundary of Maller and Zhou's null hypothesis:
# data sets of the size of `d`, cured with the curve's level at the end of
# follow-up, the uncured's times from the curve up to t*, censoring from the
# reverse Kaplan-Meier estimate (its mass left at the end put at the end),
# scaled to end at t*.  NULL when the curve has no mass up to t*.
.ptcm_fut_mz_null <- function(d, t_star, B) {
  n <- length(d$time)
  tau <- max(d$time)
  curve <- .ptcm_fut_curve(d)
  upto <- curve$time <= t_star
  Fj <- 1 - curve$surv[upto]
  mass <- pmax(diff(c(0, Fj)), 0)
  if (!length(mass) || sum(mass) <= 0) return(NULL)
  cure <- min(max(curve$S_tau, 0), 1)
  cens <- .ptcm_fut_censoring(d)
  ctime <- cens$time * t_star / tau
  cmass <- cens$mass
  vapply(seq_len(B), function(b) {
    T <- curve$time[upto][sample.int(length(mass), n, replace = TRUE, prob = mass)]
    T[stats::runif(n) < cure] <- Inf
    C <- ctime[sample.int(length(cmass), n, replace = TRUE, prob = cmass)]
    obs <- pmin(T, C)
    ev <- T <= C
    if (!any(ev)) return(0)
    ts <- max(obs[ev])
    lo <- 2 * ts - max(obs)
    sum(ev & obs > lo & obs <= ts) / n
  }, 0)
}

#' @export
print.ptcm_followup_test <- function(x, digits = getOption("digits"), ...) {
  for (t in x$tests) {
    out <- utils::capture.output(print(structure(t[setdiff(names(t), c("note", "info", "group",
                                                                       "kind", "decision",
                                                                       "level", "n", "events"))],
                                                 class = "htest"), digits = digits))
    # the verdict goes before the blank line that closes the test
    while (length(out) && !nzchar(out[length(out)])) out <- out[-length(out)]
    verdict <- sprintf("decision at level %s: %s", format(t$level),
                       if (t$decision == "sufficient") "follow-up sufficient (H0 rejected)"
                       else "sufficient follow-up not shown (H0 kept)")
    cat(out, if (!is.null(t$note)) paste("note:", t$note), verdict, "", sep = "\n")
  }
  invisible(x)
}

#' @rdname followup_test
#' @export
tidy.ptcm_followup_test <- function(x, ...) {
  .ptcm_fut_no_dots(...)
  x$table
}
