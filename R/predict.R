# Posterior predictions of a fitted promotion time cure model: cure
# probabilities, survival curves of the population and of the uncured, the
# promotion-time distribution, the population hazard, restricted mean
# survival, medians and times to cure, as posterior summaries or as draws.

#' Predictions from a promotion time cure model
#'
#' Computes, for every row of `newdata` (and every time in `times` for the
#' time-dependent quantities), the posterior mean and credible interval, or
#' the posterior draws, of one quantity, evaluated draw by draw from the
#' posterior sample of the fit. With
#' \eqn{\lambda = \exp(x'\beta)}{lambda = exp(x'beta)} from the long-term
#' covariates,
#' \eqn{F(t) = 1 - \exp(-H_0(t) \exp(z'\gamma))}{F(t) = 1 - exp(-H0(t) exp(z'gamma))}
#' the promotion-time distribution and
#' \eqn{S(t) = \exp(-\lambda F(t))}{S(t) = exp(-lambda F(t))} the population
#' survival:
#'
#' * `"cure"`: the cure probability
#'   \eqn{\pi = \exp(-\lambda F(t_{end}))}{pi = exp(-lambda F(t_end))}, the
#'   long-term survival: the baseline hazard is 0 after the end
#'   \eqn{t_{end}}{t_end} of the spline domain
#'   (by default 5% after the last event time of the data, see
#'   [ptcm_control()]), so every curve is flat from there on at \eqn{\pi},
#'   and `"survival"` at any time from \eqn{t_{end}}{t_end} on equals it,
#'   draw by draw; \eqn{F(t_{end})}{F(t_end)} is the share of the
#'   susceptibles whose event falls before \eqn{t_{end}}{t_end}. With
#'   delayed entry whose risk set does not fill near time 0 it is by default
#'   the cure probability of a person alive at the landmark \eqn{a}, the
#'   earliest time with at least 10 observations at risk,
#'   \eqn{\pi / S(a)}{pi / S(a)}, the number the data identify (`landmark`
#'   sets \eqn{a}; see "Delayed entry" in [summary.ptcm()]);
#' * `"survival"`: the population survival \eqn{S(t)};
#' * `"promotion"`: the promotion-time distribution \eqn{F(t)};
#' * `"hazard"`: the population hazard
#'   \eqn{\lambda f(t) = \lambda h(t) \exp(-H(t))}{lambda f(t) = lambda h(t) exp(-H(t))},
#'   per unit of the time scale of the data;
#' * `"cure_conditional"`: the probability of being cured given survival to
#'   \eqn{t},
#'   \eqn{\pi / S(t) = \exp(-\lambda (F(t_{end}) - F(t)))}{pi / S(t) = exp(-lambda (F(t_end) - F(t)))};
#' * `"uncured_survival"`: the survival of the uncured,
#'   \eqn{(S(t) - \pi) / (1 - \pi)};
#' * `"uncured_median"`: the median of the uncured's event times, the first
#'   time at which the survival of the uncured is at most 1/2;
#' * `"rmst"`: the restricted mean survival time up to \eqn{t}, the integral
#'   of \eqn{S} from 0 to \eqn{t} (in the units of the data);
#' * `"time_to_cure"`: the first time at which the probability that an
#'   individual still event-free is cured reaches `cure_level` (0.95 by
#'   default); 0 when the cure probability itself reaches it.
#'
#' The cumulative baseline hazard is the same rectangle rule on the
#' integration grid that the fit used: a time takes the value at its grid
#' point, the sum running up to and including that point, so a prediction at
#' an observed time reproduces the quantity that entered the likelihood, and
#' the curves are step functions of time on the grid. The median, the
#' restricted mean and the time to cure are those of these step functions,
#' so that they agree with the predicted curves (the median is within half a
#' grid cell of the median of the smooth curve). The baseline hazard in
#' `"hazard"` is the spline evaluated at the time itself. Time 0 has
#' \eqn{H = 0} (survival 1, \eqn{F = 0}).
#'
#' Rows of `newdata` with a missing covariate give `NA` predictions. Without
#' `newdata`, predictions are for the rows of the fit; when the fit was made
#' with `na.action = na.exclude` they are padded with `NA` to the rows of the
#' data given to [ptcm()].
#'
#' @param object a fit returned by [ptcm()].
#' @param newdata a data frame with the covariates of the model (both parts);
#'   `NULL` (default) predicts for the data the model was fitted to. Factor
#'   levels are matched to those of the fit, as in [stats::predict.lm()].
#' @param type the quantity to predict, see Details.
#' @param times non-negative finite times, in the units of the data, for the
#'   time-dependent types (`"survival"`, `"promotion"`, `"hazard"`,
#'   `"cure_conditional"`, `"uncured_survival"`, `"rmst"`). `NULL` (default)
#'   takes 101 evenly spaced times from 0 to the longest observed time.
#'   Times given for another type are not used, with a warning of class
#'   `corvane_unused_warning` (as are `cure_level` for a type other than
#'   `"time_to_cure"` and `level` given with `probs`).
#' @param level probability of the central credible interval, in (0, 1).
#' @param probs `NULL` (default) for the interval of `level`, or
#'   probabilities in \[0, 1\] whose posterior quantiles are reported in
#'   columns `Q<100 p>` (for example `Q2.5`, `Q50`) instead of `lower` and
#'   `upper`.
#' @param summary `TRUE` (default) for posterior summaries; `FALSE` for the
#'   posterior draws themselves.
#' @param cure_level for `"time_to_cure"`: the probability of being cured,
#'   given survival, that defines the time, in (0, 1).
#' @param keep_data `TRUE` to bind the columns of `newdata` (without it, the
#'   covariates of the fit's model frame) to the summaries, after `row`, so
#'   that every prediction sits next to the values it is for; a column whose
#'   name the summaries use (such as `time`) gets the suffix `.data`. For
#'   `summary = TRUE` only. Default `FALSE`: the summaries alone.
#' @param ... not used; an argument given here (such as `interval`, which
#'   these fits do not need: every summary has its credible interval) is an
#'   error.
#' @return With `summary = TRUE` a data frame with one row per row of
#'   `newdata` (for the types without time) or per row of `newdata` and time
#'   (rows of `newdata` vary slowest), and the columns
#'   \describe{
#'     \item{`row`}{the row number in `newdata` (in the data given to
#'       [ptcm()] when predicting for the fit's own rows);}
#'     \item{`time`}{the time (time-dependent types only);}
#'     \item{`estimate`}{the posterior mean;}
#'     \item{`lower`, `upper`}{the limits of the central credible interval,
#'       the posterior quantiles at `(1 - level) / 2` and `(1 + level) / 2`;
#'       or, with `probs`, one column `Q<100 p>` per probability.}
#'   }
#'   The attributes `type` and `level` (or `probs`) record the request.
#'   With `summary = FALSE` the draws: a matrix draws x rows for the types
#'   without time, an array draws x rows x times for the others (the chains
#'   one after another), with the attribute `type`.
#' @seealso [plot.ptcm()] for survival curves, [summary.ptcm()],
#'   [posterior_predict.ptcm()] for simulated event times.
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   nd <- data.frame(ulcer = c("absent", "present"), thickness = 2)
#'   predict(fit, nd, type = "cure")
#'   predict(fit, nd, type = "survival", times = c(1, 5, 10))
#'   predict(fit, nd, type = "cure_conditional", times = c(0, 2, 5),
#'           probs = c(0.1, 0.5, 0.9))
#'   predict(fit, nd, type = "time_to_cure")
#'   dim(predict(fit, nd, type = "rmst", times = 5, summary = FALSE))
#' }
#' @param landmark for `type = "cure"`: `NULL` (default) for the default
#'   landmark (0, the cure from time 0, without delayed entry), or a time
#'   \eqn{a \ge 0}{a >= 0}: the cure probability of a person alive at
#'   \eqn{a}, draw by draw `"cure_conditional"` at \eqn{a}; `0` for the cure
#'   from time 0. Below the default landmark it warns (class
#'   `corvane_identification_warning`): the number rests on the extrapolation
#'   below the earliest entries. A landmark \eqn{a > 0} is recorded in the
#'   attribute `landmark` of the result.
#' @param allcause with `type = "survival"` for a fit with a ratetable in
#'   `bhazard`: `TRUE` gives all-cause survival, the net survival times the
#'   background survival of each row (from the ratetable, its mapping `rmap`
#'   evaluated in `newdata`); `FALSE` (the default) gives net survival.
#' @export
predict.ptcm <- function(object, newdata = NULL,
                         type = c("cure", "survival", "promotion", "hazard",
                                  "cure_conditional", "uncured_survival", "uncured_median",
                                  "rmst", "time_to_cure"),
                         times = NULL, level = 0.95, probs = NULL, summary = TRUE,
                         cure_level = 0.95, allcause = FALSE, landmark = NULL,
                         keep_data = FALSE, ...) {
  # an argument that predict() does not know is an error, not silence
  if ("interval" %in% names(list(...)))
    .ptcm_input_error(paste("is not an argument of predict() for these fits: every summary has",
                            "its central credible interval (lower, upper) at `level`, or the",
                            "posterior quantiles at `probs`"), arg = "interval")
  .ptcm_no_dots(...)
  .ptcm_check_flag(keep_data, "keep_data")
  if (keep_data && !isTRUE(summary))
    .ptcm_input_error("is for summary = TRUE (the draws have no columns to bind)",
                      arg = "keep_data")
  type <- .ptcm_check_choice(type, .ptcm_types, "type")
  timed <- .ptcm_report_type(type)$timed
  # arguments given for another type, or overridden by another, are named
  unused <- c(if (!is.null(times) && !timed)
                sprintf("`times` (\"%s\" has no times)", type),
              if (!missing(cure_level) && type != "time_to_cure")
                "`cure_level` (for type = \"time_to_cure\" only)",
              if (!missing(level) && !is.null(probs)) "`level` (`probs` gives the quantiles)")
  if (length(unused))
    .corvane_warning("corvane_unused_warning", paste("predict() does not use", paste(unused,
                                                                       collapse = ", ")))
  landmark <- .ptcm_type_landmark(object, landmark, type)
  .ptcm_check_flag(allcause, "allcause")
  if (allcause && type != "survival")
    .ptcm_input_error("is for type = \"survival\" only", arg = "allcause")
  level <- .ptcm_check_level(level)
  probs <- .ptcm_check_probs(probs, null_ok = TRUE)
  .ptcm_check_flag(summary, "summary")
  cure_level <- .ptcm_check_level(cure_level, "cure_level")
  design <- .ptcm_new_design(object, newdata)
  times <- if (timed) .ptcm_check_times(object, times) else NULL
  rows <- if (is.null(newdata)) rownames(object$frame) else rownames(newdata)
  if (!summary) {
    draws <- .ptcm_quantity_draws(object, design$X, design$Z, type, times, cure_level,
                                  landmark)
    # all-cause survival: the background survival of each row multiplies
    # every draw
    if (allcause)
      draws <- sweep(draws, c(2L, 3L), .ptcm_extended_background_survival(object, newdata, times),
                     "*")
    if (is.null(newdata)) {
      pad <- .ptcm_pad_draws(draws, rows, object$na.action)
      draws <- pad$draws
      rows <- pad$rows
    }
    dimnames(draws) <- c(list(NULL, rows), if (timed) list(format(times, trim = TRUE)))
    attr(draws, "type") <- type
    if (landmark > 0) attr(draws, "landmark") <- as.double(landmark)
    return(draws)
  }
  res <- .ptcm_summary_rows(object, design$X, design$Z, type, times, cure_level,
                            if (is.null(probs)) c((1 - level) / 2, (1 + level) / 2)
                            else as.double(probs), is.null(probs), landmark = landmark)
  if (allcause) {
    # all-cause survival: net survival times the background survival of the
    # row, a constant for every draw, so each summary scales with it
    bs <- .ptcm_extended_background_survival(object, newdata, times)
    f <- bs[cbind(res$row, match(res$time, times))]
    num <- setdiff(names(res)[vapply(res, is.numeric, NA)], c("row", "time"))
    for (k in num) res[[k]] <- res[[k]] * f
  }
  if (is.null(newdata)) res <- .ptcm_pad_summary(res, length(rows), object$na.action)
  if (keep_data) res <- .ptcm_bind_covariates(res, object, newdata)
  rownames(res) <- NULL
  attr(res, "type") <- type
  if (is.null(probs)) attr(res, "level") <- level else attr(res, "probs") <- as.double(probs)
  if (landmark > 0) attr(res, "landmark") <- as.double(landmark)
  res
}

# The summary frame `res` of predict() with the columns of the rows it is
# for after `row`: those of `newdata`, or without it the covariates of the
# fit's model frame (NA for rows that na.exclude left out).  A column whose
# name predict() uses gets the suffix ".data".
.ptcm_bind_covariates <- function(res, fit, newdata) {
  if (is.null(newdata)) {
    fr <- fit$frame
    cov <- fr[setdiff(names(fr)[!startsWith(names(fr), "(")], names(fr)[1L])]
    na <- fit$na.action
    if (inherits(na, "exclude") && length(na)) {
      keep <- setdiff(seq_len(nrow(cov) + length(na)), as.integer(na))
      all <- cov[rep(NA_integer_, nrow(cov) + length(na)), , drop = FALSE]
      all[keep, ] <- cov
      cov <- all
    }
  } else cov <- newdata
  cov <- as.data.frame(cov, stringsAsFactors = FALSE)
  clash <- names(cov) %in% names(res)
  names(cov)[clash] <- paste0(names(cov)[clash], ".data")
  cov <- cov[res$row, , drop = FALSE]
  rownames(cov) <- NULL
  out <- cbind(res["row"], cov, res[setdiff(names(res), "row")])
  attributes(out)[setdiff(names(attributes(res)), c("names", "row.names", "class"))] <-
    attributes(res)[setdiff(names(attributes(res)), c("names", "row.names", "class"))]
  out
}

# A summary frame of the fit's own rows padded with NA rows to the rows
# given to ptcm(), where the fit's na.action excluded incomplete rows.
.ptcm_pad_summary <- function(res, nrows, na_action) {
  if (!inherits(na_action, "exclude") || !length(na_action)) return(res)
  n_all <- nrows + length(na_action)
  keep <- setdiff(seq_len(n_all), as.integer(na_action))
  nt <- nrow(res) / max(nrows, 1L)
  na_rows <- res[rep(NA_integer_, length(na_action) * nt), , drop = FALSE]
  if ("time" %in% names(res)) na_rows$time <- rep(res$time[seq_len(nt)], length(na_action))
  na_rows$row <- rep(as.integer(na_action), each = nt)
  res$row <- keep[res$row]
  out <- rbind(res, na_rows)
  out <- out[order(out$row, seq_len(nrow(out))), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# Draws of the fit's own rows padded with NA to the rows given to ptcm(),
# where the fit's na.action excluded (rather than omitted) incomplete rows.
.ptcm_pad_draws <- function(draws, rows, na_action) {
  if (!inherits(na_action, "exclude") || !length(na_action))
    return(list(draws = draws, rows = rows))
  n_all <- length(rows) + length(na_action)
  keep <- setdiff(seq_len(n_all), as.integer(na_action))
  all_rows <- character(n_all)
  all_rows[keep] <- rows
  all_rows[as.integer(na_action)] <- names(na_action) %||% as.character(as.integer(na_action))
  d <- dim(draws)
  d[2L] <- n_all
  out <- array(NA_real_, d)
  if (length(d) == 3L) out[, keep, ] <- draws else out[, keep] <- draws
  list(draws = out, rows = all_rows)
}

