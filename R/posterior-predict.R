# Posterior predictive draws of event times and the Kaplan-Meier predictive
# check built on them.

#' Draws from the posterior predictive distribution
#'
#' Simulates one event time per posterior draw for every row of `newdata`
#' (or of the data of the fit): with the draw's parameters an individual is
#' cured with its cure probability and then never has the event; otherwise
#' its time has the population survival of the model restricted to the
#' susceptibles. The cumulative baseline hazard is the rectangle-rule sum of
#' the fit at the ends of the integration grid's cells, and the survival is
#' interpolated linearly within a cell, so the simulated times are
#' continuous and their distribution agrees with `predict(type =
#' "survival")` at the cell ends. Times past the end of the spline domain
#' (by default 5% after the last event time of the data) are never simulated: the hazard is 0
#' there.
#'
#' Censoring is applied on request:
#' * `censoring = NULL` (default): none; cured individuals get `Inf`.
#' * `censoring = "observed"` (the fit's own rows only): every row is
#'   censored as in the data. A censored row is censored at its observed
#'   time; a row with an event is censored at a time drawn from the
#'   Kaplan-Meier estimate of the censoring distribution of the data,
#'   conditional on exceeding its event time (its follow-up was at least that
#'   long); where that estimate ends above 0 the rest of its mass sits at the
#'   longest observed time.
#' * a vector of censoring times, one per row (or one for all).
#'
#' For fits with delayed entry the fit's own rows (`newdata = NULL`) are
#' simulated conditional on being event-free at their entry time, from the
#' model's survival truncated there, so every time exceeds its entry; rows
#' of `newdata` are simulated from time 0. For fits to interval-censored
#' data the times are the event times themselves, not the intervals a visit
#' schedule would report; for fits with a background hazard they are the
#' times of the modelled (excess) part alone. `censoring = "observed"`
#' (and so [pp_check.ptcm()]) covers right-censored fits with or without
#' delayed entry (the censoring estimate then has risk sets from entry); it
#' is refused with a `corvane_input_error` for interval-censored fits (the
#' visit schedule that censored the data is not part of the fit) and for
#' fits with a background hazard (the data's events have all causes, the
#' replicates the excess hazard only).
#'
#' The random numbers come from R's generator; `seed` makes the draws
#' reproducible without changing the caller's generator state.
#'
#' @param object a fit returned by [ptcm()].
#' @param newdata `NULL` (default) for the rows of the data of the fit, or a
#'   data frame with the covariates of both parts.
#' @param ndraws `NULL` (default) for every posterior draw, or the number of
#'   draws to use, spread evenly over the chains.
#' @param censoring `NULL`, `"observed"` or censoring times, see Details.
#' @param seed `NULL` or a whole number for [set.seed()].
#' @param ... unused.
#' @return A matrix with one row per draw used and one column per row of
#'   `newdata`, holding event or censoring times in the units of the data;
#'   its attribute `status` is the matching integer matrix of event
#'   indicators (1 event, 0 censored or cured).
#' @seealso [pp_check.ptcm()], [predict.ptcm()]
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, thin = 2, seed = 1,
#'               quiet = TRUE)
#'   yrep <- posterior_predict(fit, ndraws = 20, censoring = "observed", seed = 2)
#'   dim(yrep)
#'   mean(attr(yrep, "status"))   # share of events in the replicates
#'   mean(fit$y[, 2])             # and in the data
#' }
#' @export
posterior_predict <- function(object, ...) UseMethod("posterior_predict")

#' @rdname posterior_predict
#' @export
#' @rawNamespace S3method(rstantools::posterior_predict, ptcm)
posterior_predict.ptcm <- function(object, newdata = NULL, ndraws = NULL, censoring = NULL,
                                   seed = NULL, ...) {
  design <- .ptcm_new_design(object, newdata)
  n <- nrow(design$X)
  cens <- .ptcm_check_censoring(object, censoring, newdata, n)
  ds <- .ptcm_draw_set(object)
  .ptcm_check_ndraws(ndraws, ds$ndraw)
  ds <- .ptcm_draw_subset(ds, .ptcm_pick_draws(ds, ndraws))
  if (!is.null(seed)) {
    seed <- .ptcm_check_count(seed, "seed", -.Machine$integer.max, .Machine$integer.max)
    restore <- .ptcm_save_rng()
    on.exit(restore(), add = TRUE)
    set.seed(seed)
  }
  entry <- if (is.null(newdata) && isTRUE(object$model$extension$entry))
    .ptcm_extended_response(object$y)$entry
  times <- .ptcm_simulate_times(object, design$X, design$Z, ds, entry)
  status <- matrix(as.integer(is.finite(times)), nrow(times), ncol(times))
  if (!is.null(cens)) {
    cmat <- if (is.function(cens)) cens(nrow(times)) else
      matrix(cens, nrow(times), n, byrow = TRUE)
    status <- status * (times <= cmat)
    times <- pmin(times, cmat)
  }
  storage.mode(status) <- "integer"
  miss <- !stats::complete.cases(design$X, design$Z)
  if (any(miss)) {
    times[, miss] <- NA_real_
    status[, miss] <- NA_integer_
  }
  dimnames(times) <- dimnames(status) <- list(NULL, rownames(newdata %||% object$frame))
  attr(times, "status") <- status
  times
}

# Event times (user units; Inf for the cured) for every draw (rows) and
# covariate row (columns).  With U uniform, the time solves S(t) = U for the
# population survival S(t) = exp(-lambda F(t | z)); U below the cure
# probability means cured.  Within the grid cell whose end-point survivals
# bracket U the survival is linear in t.  With entry times (user units, one
# per row), the time solves S(t) = U S(entry), S(entry) interpolated in the
# same way: a draw from the survival truncated at entry.
.ptcm_simulate_times <- function(fit, X, Z, ds, entry = NULL) {
  sp <- fit$model$spline
  C <- .ptcm_grid_cumhaz(fit, ds$theta)          # ngrid x ndraw
  fac <- .ptcm_factors(X, Z, ds)                 # n x ndraw
  n <- nrow(X)
  nd <- ds$ndraw
  U <- matrix(stats::runif(n * nd), n, nd)
  out <- matrix(Inf, nd, n)
  cell <- sp$gridstep * fit$model$time$scale     # user time of one grid cell
  for (s in seq_len(nd)) {
    lam <- fac$lambda[, s]
    ez <- fac$ez[, s]
    Cs <- C[, s]
    cure <- exp(-lam * -expm1(-Cs[sp$ngrid] * ez))
    u <- U[, s]
    if (!is.null(entry)) {
      # survival at entry, linear within its cell, flat past the grid
      p <- pmin(entry / cell, sp$ngrid)
      k <- pmin(floor(p) + 1, sp$ngrid)
      s0 <- exp(-lam * -expm1(-c(0, Cs)[k] * ez))
      s1 <- exp(-lam * -expm1(-Cs[k] * ez))
      u <- u * (s0 + (p - (k - 1)) * (s1 - s0))
    }
    ev <- which(u > cure & !is.na(u > cure))
    if (!length(ev)) next
    # survival S(C) = exp(-lambda (1 - exp(-C ez))) falls below u once the
    # cumulative baseline hazard exceeds c_star
    cstar <- -log1p(log(u[ev]) / lam[ev]) / ez[ev]
    k <- findInterval(cstar, Cs, left.open = TRUE) + 1L     # first cell end with C_k >= c_star
    k <- pmin(k, sp$ngrid)
    surv <- function(cc) exp(-lam[ev] * -expm1(-cc * ez[ev]))
    s_hi <- surv(c(0, Cs)[k])          # survival at the start of cell k
    s_lo <- surv(Cs[k])                # and at its end
    frac <- ifelse(s_hi > s_lo, (s_hi - u[ev]) / (s_hi - s_lo), 1)
    frac <- pmin(pmax(frac, 0), 1)
    out[s, ev] <- (k - 1 + frac) * cell
    if (!is.null(entry)) out[s, ev] <- pmax(out[s, ev], entry[ev])
  }
  out
}

.ptcm_check_censoring <- function(fit, censoring, newdata, n) {
  if (is.null(censoring)) return(NULL)
  if (is.character(censoring)) {
    if (!identical(censoring, "observed"))
      .ptcm_input_error("must be NULL, \"observed\" or a vector of censoring times",
                        arg = "censoring")
    if (!is.null(newdata))
      .ptcm_input_error("\"observed\" applies to the rows of the fit only; give censoring times for newdata",
                        arg = "censoring")
    .ptcm_require_data(fit, "censoring = \"observed\"", extended = TRUE)
    ext <- fit$model$extension
    if (isTRUE(ext$interval))
      .ptcm_input_error(paste("was fitted to interval-censored data; censoring = \"observed\"",
                              "would need the visit schedule that censored the data, which",
                              "is not part of the fit: give censoring times"), arg = "censoring")
    if (isTRUE(ext$background))
      .ptcm_input_error(paste("\"observed\" is not available for fits with a background",
                              "hazard: the replicated times are those of the excess hazard",
                              "alone, the data's events have all causes"), arg = "censoring")
    return(.ptcm_observed_censoring(fit))
  }
  if (!is.numeric(censoring) || !(length(censoring) %in% c(1L, n)) || anyNA(censoring) ||
      any(censoring <= 0))
    .ptcm_input_error(sprintf("must be positive censoring times, one or %d (one per row)", n),
                      arg = "censoring")
  rep_len(as.double(censoring), n)
}

# Censoring as observed: a function that gives, for `nd` draws, a nd x n
# matrix of censoring times.  Censored rows keep their time; a row with an
# event gets a time from the reverse Kaplan-Meier estimate conditional on
# exceeding its event time.
.ptcm_observed_censoring <- function(fit) {
  resp <- .ptcm_extended_response(fit$y)
  time <- as.double(resp$exit)
  status <- as.double(resp$status)
  # with delayed entry the risk sets start at entry
  km <- if (is.null(resp$entry)) survival::survfit(survival::Surv(time, 1 - status) ~ 1)
        else survival::survfit(survival::Surv(resp$entry, time, 1 - status) ~ 1)
  jt <- km$time
  G <- km$surv
  tmax <- max(time)
  function(nd) {
    out <- matrix(time, nd, length(time), byrow = TRUE)
    for (i in which(status == 1)) {
      # P(C > t) at the event time, then V ~ U(0, G(t_i)); C = min{t: G(t) <= V}
      g_i <- if (any(jt <= time[i])) G[max(which(jt <= time[i]))] else 1
      v <- stats::runif(nd, 0, g_i)
      j <- findInterval(-v, -G, left.open = TRUE) + 1L      # first G(t_j) <= v
      out[, i] <- ifelse(j <= length(jt), jt[pmin(j, length(jt))], tmax)
      out[, i] <- pmax(out[, i], time[i])
    }
    out
  }
}

#' Kaplan-Meier posterior predictive check
#'
#' Draws the Kaplan-Meier curves of `ndraws` data sets replicated with
#' [posterior_predict.ptcm()] (censored as the data were, `censoring =
#' "observed"`) in a light colour over the Kaplan-Meier curve of the data.
#' Where the model describes the data, the observed curve lies within the
#' band of replicated curves, the plateau (the cure fraction) included.
#'
#' The method is registered for the generic of the bayesplot package, so
#' it is called as `bayesplot::pp_check(fit)`; it needs ggplot2.
#'
#' With `group`, the curves are drawn for each group of the observations, one
#' panel per group, the replicated data sets keeping every observation in its
#' group.
#'
#' @param object a fit returned by [ptcm()].
#' @param ndraws number of replicated data sets.
#' @param seed `NULL` or a whole number for the simulation.
#' @param group `NULL` (default) for the whole data, or the groups: the name
#'   of a discrete variable of the model (a column of `model.frame(fit)`,
#'   such as `"rx"`), or one value per observation of the fit (a factor,
#'   character, logical or whole-number vector). A numeric variable with more
#'   than 8 distinct values cannot group the data (cut it into classes and
#'   give those).
#' @param ... not used; an argument given here is an error.
#' @return A ggplot object.
#' @seealso [posterior_predict.ptcm()]
#' @usage \method{pp_check}{ptcm}(object, ndraws = 50, seed = NULL, group = NULL, ...)
#' @exportS3Method bayesplot::pp_check
pp_check.ptcm <- function(object, ndraws = 50, seed = NULL, group = NULL, ...) {
  .ptcm_no_dots(...)
  .ptcm_need_package("ggplot2", "pp_check()")
  groups <- .ptcm_ppc_groups(object, group)
  km <- .ptcm_ppc_km(object, ndraws, seed, groups)
  light <- "#d1e1ec"
  dark <- "#011f4b"
  if (requireNamespace("bayesplot", quietly = TRUE)) {
    sch <- bayesplot::color_scheme_get()
    light <- sch[[2L]]
    dark <- sch[[5L]]
  }
  rep_df <- km[km$set != "y", , drop = FALSE]
  obs_df <- km[km$set == "y", , drop = FALSE]
  .data <- ggplot2::.data
  g <- ggplot2::ggplot(rep_df, ggplot2::aes(x = .data$time, y = .data$surv,
                                            group = interaction(.data$set, .data$group))) +
    ggplot2::geom_step(colour = light, linewidth = 0.3, alpha = 0.8) +
    ggplot2::geom_step(data = obs_df, colour = dark, linewidth = 0.9) +
    ggplot2::scale_y_continuous(limits = c(0, 1)) +
    ggplot2::labs(x = "time", y = "survival",
                  title = "Kaplan-Meier: data (dark) and replicated data sets (light)") +
    ggplot2::theme_minimal()
  if (!is.null(groups))
    g <- g + ggplot2::facet_wrap(~group, labeller = ggplot2::labeller(
      group = function(v) paste0(attr(groups, "name"), " = ", v)))
  g
}

# The groups of pp_check(): NULL for none, or a factor with one value per
# observation of the fit (attribute "name": what it is called in the
# panels).
.ptcm_ppc_groups <- function(fit, group) {
  if (is.null(group)) return(NULL)
  n <- NROW(fit$y)
  name <- "group"
  if (is.character(group) && length(group) == 1L && n != 1L) {
    fr <- fit$frame
    vars <- setdiff(names(fr)[!grepl("^\\(", names(fr))], names(fr)[1L])
    if (!group %in% vars)
      .ptcm_input_error(sprintf(paste("cannot group by `%s`: it is not a variable of the model;",
                                      "give one of %s, or one group per observation (%d)"),
                                group, paste0("`", vars, "`", collapse = ", "), n),
                        arg = "group")
    name <- group
    group <- fr[[group]]
  }
  if (!is.null(dim(group)) || length(group) != n || !is.atomic(group))
    .ptcm_input_error(sprintf("must be a variable name or one value per observation (%d)", n),
                      arg = "group")
  if (anyNA(group))
    .ptcm_input_error("has missing values", arg = "group")
  if (is.numeric(group) && (any(group != round(group)) || length(unique(group)) > 8L))
    .ptcm_input_error(sprintf(paste("cannot group by `%s`, a numeric variable with %d distinct",
                                    "values; cut it into classes (such as with cut()) and give",
                                    "one class per observation"), name, length(unique(group))),
                      arg = "group")
  g <- if (is.factor(group)) droplevels(group) else factor(group)
  structure(g, name = name)
}

# Kaplan-Meier curves of the data (set "y") and of `ndraws` replicated data
# sets (sets "1", "2", ...) as one long data frame of steps.
.ptcm_ppc_km <- function(fit, ndraws, seed, groups = NULL) {
  .ptcm_require_data(fit, "pp_check()", extended = TRUE)
  yrep <- posterior_predict.ptcm(fit, ndraws = ndraws, censoring = "observed", seed = seed)
  st <- attr(yrep, "status")
  resp <- .ptcm_extended_response(fit$y)
  # with delayed entry, Kaplan-Meier with risk sets from entry; one curve
  # per group
  km1 <- function(t, d, entry, set, group) {
    sf <- if (is.null(entry)) survival::survfit(survival::Surv(t, d) ~ 1)
          else survival::survfit(survival::Surv(entry, t, d) ~ 1)
    data.frame(time = c(0, sf$time), surv = c(1, sf$surv), set = set, group = group)
  }
  steps <- function(t, d, set) {
    if (is.null(groups)) return(km1(t, d, resp$entry, set, "all"))
    do.call(rbind, lapply(levels(groups), function(l) {
      r <- which(groups == l)
      km1(t[r], d[r], resp$entry[r], set, l)
    }))
  }
  parts <- lapply(seq_len(nrow(yrep)), function(s)
    steps(yrep[s, ], st[s, ], as.character(s)))
  rbind(do.call(rbind, parts), steps(as.double(resp$exit), resp$status, "y"))
}

#' Posterior draws of predicted quantities
#'
#' `posterior_epred()` returns the posterior draws of a quantity that
#' [predict.ptcm()] reports, `predict(object, newdata, type, times,
#' summary = FALSE, ...)`: by default the cure probability of every row,
#' which for a fit with delayed entry is, as in `predict()`, that of a
#' person alive at the fit's default landmark (see "Delayed entry" in
#' [summary.ptcm()]; `landmark = 0` gives the cure from time 0, with a
#' warning of class `corvane_identification_warning` when the data do not
#' identify it).
#'
#' @param object a fit returned by [ptcm()].
#' @param newdata,type,times as in [predict.ptcm()].
#' @param ... passed to [predict.ptcm()] (for example `cure_level`, or
#'   `landmark` for `type = "cure"`).
#' @return A matrix draws x rows (types without time) or an array draws x
#'   rows x times.
#' @export
posterior_epred <- function(object, ...) UseMethod("posterior_epred")

#' @rdname posterior_epred
#' @export
#' @rawNamespace S3method(rstantools::posterior_epred, ptcm)
posterior_epred.ptcm <- function(object, newdata = NULL, type = "cure", times = NULL, ...) {
  predict.ptcm(object, newdata = newdata, type = type, times = times, summary = FALSE, ...)
}
