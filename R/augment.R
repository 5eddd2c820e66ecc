# augment(): the rows of a data set with the model's predictions (and, for
# the data of the fit, its residuals) added as columns, in broom's names.

#' Add predictions and residuals to the data of a promotion time cure model
#'
#' Returns the rows of `data` (the data of the fit) or of `newdata` with the
#' posterior mean (`.fitted`) and the central credible interval (`.lower`,
#' `.upper`) of one quantity of [predict.ptcm()] for every row, and for the
#' data of the fit the posterior mean residual (`.resid`) of
#' [residuals.ptcm()], in the column names of the broom family.
#'
#' For a time-dependent `type` every row is predicted at its own time: the
#' one time of `times`, or its element for the row; for the data of the fit
#' `times = NULL` takes every row's observed (exit) time, so that with
#' `type = "survival"` `.fitted` is [fitted.ptcm()]'s survival of the row at
#' its own time.
#'
#' @param x a fit returned by [ptcm()].
#' @param data `NULL` (default) for the model frame of the fit, or the data
#'   frame the model was fitted to (its rows, one per row used by the fit;
#'   or all the rows given to [ptcm()], those that the fit left out for a
#'   missing value getting `NA`), to which the columns are added.
#' @param newdata `NULL` (default), or a data frame with the covariates of
#'   the model to predict for instead of the data of the fit (no `.resid`
#'   then).
#' @param type the quantity of [predict.ptcm()] in `.fitted`; the cure
#'   probability by default.
#' @param times for the time-dependent types: one non-negative time for all
#'   rows, or one per row; `NULL` (default) for the rows' own times (for the
#'   data of the fit only).
#' @param conf.int `TRUE` to include the interval columns `.lower` and
#'   `.upper`.
#' @param conf.level probability of the central credible interval.
#' @param type.residuals the type of [residuals.ptcm()] in `.resid`:
#'   `"coxsnell"` or `"martingale"`.
#' @param landmark for `type = "cure"`: `NULL` (default) for the cure
#'   probability at the fit's default landmark, or a time \eqn{a \ge 0}{a >= 0}
#'   for that of a person alive at \eqn{a}, as in [predict.ptcm()] (with
#'   delayed entry, see "Delayed entry" in [summary.ptcm()]: `0`, the cure
#'   from time 0, and any time below the default landmark give a warning of
#'   class `corvane_identification_warning`).
#' @param ... not used; any argument given here is an error.
#' @return The data frame `data` (or `newdata`) with the columns `.time`
#'   (the time of the prediction, for the time-dependent types), `.fitted`,
#'   `.lower` and `.upper` (with `conf.int`) and, for the data of the fit
#'   (unless the fit sampled the prior only, was fitted to
#'   interval-censored data or has background rates given as a column:
#'   [residuals.ptcm()] gives none for those), `.resid`. For the cure at a
#'   landmark \eqn{a > 0} the attribute `landmark` holds \eqn{a}.
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, thin = 2, seed = 1,
#'               quiet = TRUE)
#'   print(head(augment(fit, data = mel)))
#'   augment(fit, newdata = data.frame(ulcer = 0:1, thickness = 2),
#'           type = "survival", times = 5)
#' }
#' @importFrom generics augment
#' @method augment ptcm
#' @export
augment.ptcm <- function(x, data = NULL, newdata = NULL, type = "cure", times = NULL,
                         conf.int = TRUE, conf.level = 0.95,
                         type.residuals = c("coxsnell", "martingale"), landmark = NULL,
                         ...) {
  .ptcm_no_dots(...)
  type <- .ptcm_check_choice(type, .ptcm_types, "type")
  landmark <- .ptcm_type_landmark(x, landmark, type)
  level <- .ptcm_check_level(conf.level, "conf.level")
  .ptcm_check_flag(conf.int, "conf.int")
  type.residuals <- .ptcm_check_choice(type.residuals, c("coxsnell", "martingale"),
                                       "type.residuals")
  own <- is.null(newdata)
  if (!own && !is.null(data))
    .ptcm_input_error("cannot be given together with `newdata`", arg = "data")
  n <- nrow(x$frame)
  excluded <- as.integer(x$na.action)
  if (own) {
    out <- if (is.null(data)) x$frame else data
    if (!is.data.frame(out)) .ptcm_input_error("must be a data frame or NULL", arg = "data")
    # the rows of `out` that the fit used
    used <- if (nrow(out) == n) seq_len(n)
            else if (length(excluded) && nrow(out) == n + length(excluded))
              setdiff(seq_len(nrow(out)), excluded)
            else .ptcm_input_error(sprintf(
              "has %d rows; expected the %d rows of the fit%s", nrow(out), n,
              if (length(excluded)) sprintf(" or the %d given to ptcm()", n + length(excluded))
              else ""), arg = "data")
    design <- .ptcm_matrices(x$model, x$frame, evaluated = TRUE)
  } else {
    out <- newdata
    design <- .ptcm_new_design(x, newdata)
    used <- seq_len(nrow(out))
  }
  m <- nrow(out)
  timed <- .ptcm_report_type(type)$timed
  tt <- NULL
  if (timed) {
    if (is.null(times)) {
      if (!own)
        .ptcm_input_error(sprintf("is needed for type = \"%s\" with `newdata`", type),
                          arg = "times")
      tt <- rep(NA_real_, m)
      tt[used] <- as.double(.ptcm_extended_exit(x$y))
    } else {
      if (!(length(times) %in% c(1L, m)))
        .ptcm_input_error(sprintf("must be one time or one per row (%d)", m), arg = "times")
      tt <- rep_len(.ptcm_check_times(x, times), m)
    }
  }
  probs <- c((1 - level) / 2, (1 + level) / 2)
  res <- .ptcm_rowwise_summary(x, design$X, design$Z, type, tt[used], probs,
                               landmark = landmark)
  fill <- function(v) {
    r <- rep(NA_real_, m)
    r[used] <- v
    r
  }
  if (timed) out$.time <- tt
  out$.fitted <- fill(res$estimate)
  if (conf.int) {
    out$.lower <- fill(res$lower)
    out$.upper <- fill(res$upper)
  }
  if (own && .ptcm_has_residuals(x)) {
    r <- stats::residuals(x, type = type.residuals)
    if (length(r) > n) r <- r[setdiff(seq_along(r), excluded)]
    out$.resid <- fill(unname(r))
  }
  if (landmark > 0) attr(out, "landmark") <- as.double(landmark)
  out
}

# Posterior mean and quantiles of one type for every row of the internal
# designs X and Z, each row at its own time `t` (NULL for the types without
# time; the cure for a person alive at `landmark` when it is > 0): a data
# frame with the columns estimate, lower and upper, one row per row.  One time for all rows takes the distinct-row path of predict(); rows
# with times of their own are taken in chunks of rows close in time, each
# chunk evaluated at its rows' times, so that the work grows with the rows
# times the chunk size and the memory stays bounded.
.ptcm_rowwise_summary <- function(fit, X, Z, type, t, probs, budget = 2^22, landmark = 0) {
  n <- nrow(X)
  keep <- c("estimate", "lower", "upper")
  ut <- unique(t)
  if (length(ut) <= 1L)
    return(.ptcm_summary_rows(fit, X, Z, type, ut, 0.95, probs, TRUE,
                              landmark = landmark)[keep])
  nd <- max(1L, nrow(as.matrix(fit$internal$theta)))
  size <- max(1L, floor(sqrt(budget / nd)))
  ord <- order(t)
  chunks <- split(ord, ceiling(seq_len(n) / size))
  out <- data.frame(estimate = rep(NA_real_, n), lower = NA_real_, upper = NA_real_)
  for (r in chunks) {
    tc <- unique(t[r])
    D <- .ptcm_quantity_draws(fit, X[r, , drop = FALSE], Z[r, , drop = FALSE], type, tc)
    own <- vapply(seq_along(r), function(j) D[, j, match(t[r[j]], tc)], double(dim(D)[1L]))
    own <- matrix(own, dim(D)[1L])
    out[r, ] <- .ptcm_summary_frame(own, NULL, probs, TRUE)[keep]
  }
  out
}

# Whether residuals() gives the fit's observations residuals: not for a
# prior-only fit, nor for interval-censored events (whose time, and so
# residual, is known only up to an interval), nor for background rates
# given as a column (they give no background cumulative hazard).
.ptcm_has_residuals <- function(fit) {
  ext <- fit$model$extension
  !isTRUE(fit$prior_only) && !isTRUE(ext$interval) &&
    !(isTRUE(ext$background) && is.null(.ptcm_fit_table(fit)))
}

#' @importFrom generics augment
#' @export
generics::augment
