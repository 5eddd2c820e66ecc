# Standardised (marginal) predictions of a fitted promotion time cure model:
# the per-row quantities of predict() averaged over a population of rows,
# with covariates set to chosen values, draw by draw, and contrasts between
# such settings.

#' Standardised predictions from a promotion time cure model
#'
#' Averages the model's predictions over the rows of a data set (by default
#' the data the model was fitted to), after setting some covariates to
#' chosen values for every row: the survival, hazard, restricted mean,
#' cure probability or conditional cure probability of the whole population
#' had every member had, for example, the same treatment. Each quantity is
#' computed draw by draw from the per-row draws of [predict.ptcm()], so that
#' its posterior mean and credible interval, and those of the contrasts
#' between settings, come from the posterior sample.
#'
#' With \eqn{S_i(t)}, \eqn{h_i(t)} and \eqn{\pi_i}{pi_i} the population
#' survival, population hazard and cure probability of row \eqn{i} of the
#' \eqn{n} rows (in one draw):
#'
#' * `"survival"`: the standardised survival
#'   \eqn{\bar S(t) = n^{-1} \sum_i S_i(t)}{Sbar(t) = mean_i S_i(t)};
#' * `"hazard"`: the hazard of the standardised survival,
#'   \eqn{\sum_i S_i(t) h_i(t) / \sum_i S_i(t)}{sum_i S_i(t) h_i(t) / sum_i S_i(t)},
#'   the hazard among the rows still event-free at \eqn{t}
#'   (per unit of the time scale of the data);
#' * `"rmst"`: the restricted mean survival time of
#'   \eqn{\bar S}{Sbar} up to \eqn{t}, which is the mean of the rows'
#'   restricted means, each with the step-function rule of
#'   [predict.ptcm()];
#' * `"cure"`: the standardised cure probability
#'   \eqn{n^{-1} \sum_i \pi_i}{mean_i pi_i} (no times);
#' * `"cure_conditional"`: the probability that a member of the standardised
#'   population still event-free at \eqn{t} is cured,
#'   \eqn{\sum_i \pi_i / \sum_i S_i(t)}{sum_i pi_i / sum_i S_i(t)}; this is
#'   not the mean of the rows' conditional cure probabilities, which would
#'   weigh every row alike whatever its chance to be event-free at \eqn{t}.
#'
#' For a fit with a background hazard (`bhazard` in [ptcm()]) the survival
#' is the net (relative) survival of the model, as [predict.ptcm()] gives
#' it by default; delayed entry and interval censoring change nothing here,
#' the predictions being those of the fitted model from time 0.
#'
#' Rows with a missing covariate are left out of the averages, with a
#' warning. Rows with the same covariates (after the settings) are
#' evaluated once and weighted by their number, and the rows are processed
#' in blocks, so that the memory used stays bounded whatever the number of
#' rows.
#'
#' @param object a fit returned by [ptcm()].
#' @param newdata a data frame with the covariates of the model, over whose
#'   rows the predictions are averaged; `NULL` (default) takes the rows of
#'   the model frame of the fit (the rows the fit used).
#' @param at `NULL` (default) for one setting, the data as they are, or a
#'   list of settings, each a named list of covariate values given to every
#'   row, for example `list(list(rx = "Obs"), list(rx = "Lev+5FU"))`. A
#'   value is of length one or one per row. The names are variables of the
#'   model: with `newdata`, columns of `newdata`; without it, columns of the
#'   model frame, so that a covariate entered as `log(x)` is set as
#'   `` `log(x)` `` (or give `newdata` to set `x`). An empty setting
#'   (`list()`) keeps the data as they are. Settings are labelled by the
#'   names of `at` where given, otherwise as `"rx=Obs"` (several covariates
#'   separated by `", "`), or `"observed"` for the data as they are.
#' @param type the standardised quantity, see Details.
#' @param times non-negative finite times, in the units of the data, for the
#'   types other than `"cure"`; `NULL` (default) takes 101 evenly spaced
#'   times from 0 to the longest observed time, as [predict.ptcm()] does.
#' @param contrast `NULL` (default), `"difference"` or `"ratio"`: also
#'   compare every setting with the reference setting, draw by draw
#'   (setting minus, or over, reference). Needs at least two settings.
#' @param atreference the reference setting for `contrast`: its number in
#'   `at` or its label.
#' @param probs probabilities of the posterior quantiles reported: two
#'   (default `c(0.025, 0.975)`, the central 95% interval) give the columns
#'   `lower` and `upper`, any other number the columns `Q<100 p>` (for
#'   example `Q50`).
#' @param summary `TRUE` (default) for posterior summaries; `FALSE` for the
#'   draws.
#' @return With `summary = TRUE` a data frame of class
#'   `c("ptcm_standsurv", "data.frame")` in long format, one row per setting
#'   and time (settings vary slowest), followed by the rows of the contrasts
#'   when asked for, with the columns
#'   \describe{
#'     \item{`at`}{the label of the setting;}
#'     \item{`contrast`}{`NA` for the settings themselves; for a contrast
#'       the label of the comparison, such as `"rx=Lev+5FU - rx=Obs"` or
#'       `"rx=Lev+5FU / rx=Obs"` (the row's `at` being the setting
#'       compared with the reference);}
#'     \item{`time`}{the time, `NA` for `"cure"`;}
#'     \item{`estimate`}{the posterior mean, as in [predict.ptcm()];}
#'     \item{`lower`, `upper`}{the posterior quantiles at `probs`, or one
#'       column `Q<100 p>` per probability.}
#'   }
#'   The attributes `type`, `probs`, `contrast` and `nrows` (the number of
#'   rows averaged over) record the request.
#'   With `summary = FALSE` the draws: for `"cure"` a matrix draws x
#'   settings, for the other types an array draws x settings x times (the
#'   chains one after another, as in [predict.ptcm()]); with `contrast` the
#'   contrasts follow the settings along the second dimension, which is
#'   named by the settings' and contrasts' labels, the third by the times.
#' @seealso [predict.ptcm()] for the predictions of single rows.
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   settings <- list(list(ulcer = "absent"), list(ulcer = "present"))
#'   print(standsurv(fit, at = settings, type = "cure", contrast = "difference"))
#'   print(standsurv(fit, at = settings, times = c(2, 5)))
#'   # thickness itself, through newdata
#'   standsurv(fit, newdata = mel, at = list(thin = list(thickness = 1),
#'                                          thick = list(thickness = 5)),
#'             type = "rmst", times = 5, contrast = "ratio")
#' }
#' @export
standsurv <- function(object, newdata = NULL, at = NULL,
                      type = c("survival", "hazard", "rmst", "cure", "cure_conditional"),
                      times = NULL, contrast = NULL, atreference = 1,
                      probs = c(0.025, 0.975), summary = TRUE) {
  if (!inherits(object, "ptcm"))
    .ptcm_input_error("must be a fit returned by ptcm()", arg = "object")
  type <- .ptcm_check_choice(type, c("survival", "hazard", "rmst", "cure",
                                     "cure_conditional"), "type")
  if (!is.null(contrast))
    contrast <- .ptcm_check_choice(contrast, c("difference", "ratio"), "contrast")
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1))
    .ptcm_input_error("must be probabilities in [0, 1]", arg = "probs")
  probs <- as.double(probs)
  if (!is.logical(summary) || length(summary) != 1L || is.na(summary))
    .ptcm_input_error("must be TRUE or FALSE", arg = "summary")
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata))
      .ptcm_input_error("must be a data frame or NULL", arg = "newdata")
    if (nrow(newdata) == 0L) .ptcm_input_error("has no rows", arg = "newdata")
  }
  timed <- type != "cure"
  times <- if (timed) .ptcm_check_times(object, times) else NULL
  settings <- .ptcm_at_settings(object, newdata, at)
  labels <- names(settings)
  ref <- .ptcm_at_reference(atreference, labels, contrast)

  base <- if (is.null(newdata)) object$frame else newdata
  designs <- lapply(settings, function(s) {
    d <- .ptcm_apply_setting(object, base, s, evaluated = is.null(newdata))
    .ptcm_matrices(object$model, d, evaluated = is.null(newdata))
  })
  # rows with a missing covariate in any setting are left out of all of them,
  # so that every setting averages over the same rows
  ok <- Reduce(`&`, lapply(designs, function(d) stats::complete.cases(d$X, d$Z)))
  if (!any(ok))
    .ptcm_input_error("has no row with all covariates of the model",
                      arg = if (is.null(newdata)) "object" else "newdata")
  if (!all(ok))
    warning(sprintf("%d of %d rows with a missing covariate left out of the averages",
                    sum(!ok), length(ok)), call. = FALSE)
  draws <- lapply(designs, function(d)
    .ptcm_standardise(object, d$X[ok, , drop = FALSE], d$Z[ok, , drop = FALSE], type, times))
  nd <- length(draws[[1L]]) / max(1L, length(times))
  nt <- max(1L, length(times))
  nset <- length(draws)
  D <- array(unlist(draws, use.names = FALSE), c(nd, nt, nset))
  clabels <- character(0)
  if (!is.null(contrast)) {
    others <- setdiff(seq_len(nset), ref)
    op <- if (contrast == "difference") `-` else `/`
    C <- array(NA_real_, c(nd, nt, length(others)))
    for (k in seq_along(others)) C[, , k] <- op(D[, , others[k]], D[, , ref])
    clabels <- paste(labels[others], if (contrast == "difference") "-" else "/", labels[ref])
    D <- array(c(D, C), c(nd, nt, nset + length(others)))
  }
  D <- aperm(D, c(1L, 3L, 2L))                         # draws x settings x times
  if (!summary) {
    if (timed) {
      dimnames(D) <- list(NULL, c(labels, clabels), format(times, trim = TRUE))
    } else {
      D <- matrix(D, nd, dim(D)[2L], dimnames = list(NULL, c(labels, clabels)))
    }
    attr(D, "type") <- type
    return(D)
  }
  if (!timed) D <- matrix(D, nd, dim(D)[2L])
  res <- .ptcm_summary_frame(D, times, probs, length(probs) == 2L)
  set <- res$row
  lead <- data.frame(
    at = c(labels, if (length(clabels)) labels[setdiff(seq_len(nset), ref)])[set],
    contrast = c(rep(NA_character_, nset), clabels)[set],
    time = if (timed) res$time else rep(NA_real_, nrow(res)),
    stringsAsFactors = FALSE)
  res <- cbind(lead, res[setdiff(names(res), c("row", "time"))])
  rownames(res) <- NULL
  structure(res, class = c("ptcm_standsurv", "data.frame"), type = type, probs = probs,
            contrast = contrast, nrows = sum(ok))
}

#' @rdname standsurv
#' @param x a `ptcm_standsurv` data frame.
#' @param digits significant digits of the numbers printed.
#' @param ... passed to [print.data.frame()].
#' @export
print.ptcm_standsurv <- function(x, digits = 3, ...) {
  type <- attr(x, "type")
  # a subset of the rows has lost the attributes of the request
  if (is.null(type)) return(invisible(print.data.frame(x, digits = digits, ...)))
  what <- switch(type, survival = "survival", hazard = "hazard", rmst = "restricted mean survival time",
                 cure = "cure probability", cure_conditional = "cure probability given survival to t",
                 type)
  cat(sprintf("Standardised %s over %s rows\n", what, format(attr(x, "nrows"))))
  ctr <- attr(x, "contrast")
  if (!is.null(ctr)) cat(sprintf("Contrasts: %s with the reference setting\n", ctr))
  y <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  attributes(y) <- attributes(y)[c("names", "row.names", "class")]
  if (all(is.na(y$contrast))) y$contrast <- NULL else y$contrast[is.na(y$contrast)] <- ""
  if (all(is.na(y$time))) y$time <- NULL
  print.data.frame(y, digits = digits, row.names = FALSE, ...)
  invisible(x)
}

# Draws of one standardised quantity for the rows of internal designs X and
# Z (complete rows): a vector over draws for "cure", a draws x times matrix
# for the others.  Equal rows are evaluated once and weighted by their
# number; the distinct rows are taken a block at a time, each block of at
# most `budget` values, and only the weighted sums over rows are kept.
.ptcm_standardise <- function(fit, X, Z, type, times, budget = 2^22) {
  nd <- max(1L, nrow(as.matrix(fit$internal$theta)))
  nt <- max(1L, length(times))
  g <- .ptcm_row_groups(cbind(X, Z))
  w <- tabulate(g$group, length(g$first))
  n <- nrow(X)
  per <- nd * nt * if (type %in% c("hazard", "cure_conditional")) 2 else 1
  blocks <- split(seq_along(g$first), ceiling(seq_along(g$first) / max(1L, floor(budget / per))))
  # weighted sum over the rows (dimension 2) of draws x rows (x times)
  wsum <- function(D, wk) {
    if (length(dim(D)) == 2L) return(drop(D %*% wk))
    matrix(matrix(aperm(D, c(1L, 3L, 2L)), nd * nt) %*% wk, nd, nt)
  }
  draws <- function(r, tp) .ptcm_quantity_draws(fit, X[r, , drop = FALSE], Z[r, , drop = FALSE],
                                                tp, times)
  num <- 0
  den <- 0
  for (k in blocks) {
    r <- g$first[k]
    wk <- w[k]
    switch(type,
      survival = , rmst = , cure = {
        num <- num + wsum(draws(r, type), wk)
      },
      hazard = {
        S <- draws(r, "survival")
        num <- num + wsum(S * draws(r, "hazard"), wk)
        den <- den + wsum(S, wk)
      },
      cure_conditional = {
        num <- num + wsum(.ptcm_quantity_draws(fit, X[r, , drop = FALSE], Z[r, , drop = FALSE],
                                               "cure"), wk)
        den <- den + wsum(draws(r, "survival"), wk)
      })
  }
  switch(type, survival = , rmst = , cure = num / n, hazard = num / den,
         cure_conditional = num / den)
}

# The settings of `at` as a named list of named lists (labels as names),
# with every name checked against the variables of the model.
.ptcm_at_settings <- function(fit, newdata, at) {
  if (is.null(at)) return(list(observed = list()))
  if (!is.list(at) || !length(at) || !all(vapply(at, is.list, NA)))
    .ptcm_input_error(paste("must be NULL or a list of settings, each a named list of covariate",
                            "values, such as list(list(rx = \"Obs\"), list(rx = \"Lev\"))"),
                      arg = "at")
  tt <- fit$model$frame_terms
  frame_vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
  raw_vars <- all.vars(tt)
  known <- if (is.null(newdata)) frame_vars else raw_vars
  n <- if (is.null(newdata)) nrow(fit$frame) else nrow(newdata)
  for (s in at) {
    nm <- names(s)
    if (length(s) && (is.null(nm) || any(!nzchar(nm)) || anyDuplicated(nm)))
      .ptcm_input_error("must give every covariate value a name, once per setting", arg = "at")
    bad <- setdiff(nm, known)
    if (length(bad)) {
      hint <- if (is.null(newdata) && any(bad %in% raw_vars))
        sprintf(paste("; without `newdata` the names are the columns of the model frame (%s),",
                      "give `newdata` to set a variable inside a transformation"),
                paste0("`", frame_vars, "`", collapse = ", "))
        else sprintf("; the covariates of the model are %s",
                     paste0("`", if (is.null(newdata)) frame_vars else raw_vars, "`",
                            collapse = ", "))
      .ptcm_input_error(sprintf("names %s, not a covariate of the model%s",
                                paste0("`", bad, "`", collapse = ", "), hint), arg = "at")
    }
    for (v in nm) {
      if (!is.atomic(s[[v]]) || !(length(s[[v]]) %in% c(1L, n)) || anyNA(s[[v]]))
        .ptcm_input_error(sprintf("gives `%s` %s; expected one value, or one per row (%d)",
                                  v, if (anyNA(s[[v]])) "a missing value"
                                     else sprintf("%d values", length(s[[v]])), n),
                          arg = "at")
    }
  }
  lab <- vapply(at, function(s) {
    if (!length(s)) return("observed")
    paste(vapply(names(s), function(v) {
      x <- s[[v]]
      paste0(v, "=", if (length(x) == 1L) format(x, trim = TRUE) else "<by row>")
    }, ""), collapse = ", ")
  }, "")
  given <- names(at)
  if (!is.null(given)) lab[!is.na(given) & nzchar(given)] <- given[!is.na(given) & nzchar(given)]
  names(at) <- make.unique(lab, sep = " ")
  at
}

# `data` with the values of one setting given to every row; a factor of the
# model must get one of its levels, a numeric covariate numbers.
.ptcm_apply_setting <- function(fit, data, setting, evaluated) {
  xlev <- c(fit$model$long$xlevels, fit$model$short$xlevels)
  for (v in names(setting)) {
    val <- setting[[v]]
    old <- data[[v]]
    if (is.factor(val)) val <- as.character(val)
    if (!is.null(xlev[[v]])) {
      if (!all(as.character(val) %in% xlev[[v]]))
        .ptcm_input_error(sprintf("gives the factor `%s` the value %s; its levels are %s", v,
                                  paste0("\"", setdiff(as.character(val), xlev[[v]]), "\"",
                                         collapse = ", "),
                                  paste0("\"", xlev[[v]], "\"", collapse = ", ")), arg = "at")
      val <- factor(as.character(val), levels = xlev[[v]])
    } else if (is.numeric(old) && !is.numeric(val) || is.logical(old) && !is.logical(val)) {
      .ptcm_input_error(sprintf("gives `%s` a %s value where the data have a %s", v,
                                class(val)[1L], if (is.numeric(old)) "number" else "logical"),
                        arg = "at")
    } else if (is.factor(old)) {
      if (!all(val %in% levels(old)))
        .ptcm_input_error(sprintf("gives `%s` a value that is not one of its levels", v),
                          arg = "at")
      val <- factor(val, levels = levels(old))
    }
    if (!is.null(dim(old)))
      .ptcm_input_error(sprintf("cannot set the matrix column `%s`", v), arg = "at")
    data[[v]] <- rep_len(val, nrow(data))
  }
  data
}

# The number of the reference setting from `atreference` (a number or a
# label), checked also when no contrast is asked for.
.ptcm_at_reference <- function(atreference, labels, contrast) {
  n <- length(labels)
  if (is.character(atreference) && length(atreference) == 1L && !is.na(atreference)) {
    i <- match(atreference, labels)
    if (is.na(i))
      .ptcm_input_error(sprintf("must be the number or the label of a setting (%s)",
                                paste0("\"", labels, "\"", collapse = ", ")), arg = "atreference")
  } else if (is.numeric(atreference) && length(atreference) == 1L && is.finite(atreference) &&
             atreference == round(atreference) && atreference >= 1 && atreference <= n) {
    i <- as.integer(atreference)
  } else {
    .ptcm_input_error(sprintf("must be the number (1 to %d) or the label of a setting", n),
                      arg = "atreference")
  }
  if (!is.null(contrast) && n < 2L)
    .ptcm_input_error("needs at least two settings in `at`", arg = "contrast")
  i
}
