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
#'   \eqn{n^{-1} \sum_i \pi_i}{mean_i pi_i} (no times), \eqn{\pi_i}{pi_i}
#'   being the row's cure probability of `predict(type = "cure")`: with
#'   delayed entry that of a person alive at the fit's default landmark
#'   (see "Delayed entry" in [summary.ptcm()]), or at `landmark`;
#' * `"cure_conditional"`: the probability that a member of the standardised
#'   population still event-free at \eqn{t} is cured,
#'   \eqn{\sum_i \pi_i / \sum_i S_i(t)}{sum_i pi_i / sum_i S_i(t)}; this is
#'   not the mean of the rows' conditional cure probabilities, which would
#'   weigh every row alike whatever its chance to be event-free at \eqn{t}.
#'
#' For a fit with a background hazard (`bhazard` in [ptcm()]) the survival
#' is the net (relative) survival of the model, as [predict.ptcm()] gives
#' it by default; delayed entry and interval censoring change nothing here,
#' the predictions being those of the fitted model from time 0, but for the
#' cure probability, which with delayed entry is by default that of a
#' person alive at the landmark.
#'
#' A fit with a ratetable in `bhazard` (rates per day, follow-up in days)
#' also gives the quantities that combine the model's relative survival
#' \eqn{S_i}, with its excess hazard \eqn{h_i}, and the population survival
#' \eqn{S^*_i(t)}{S*_i(t)} of row \eqn{i}, with its hazard
#' \eqn{h^*_i}{h*_i}, read from the ratetable for the row's age, calendar
#' time and other dimensions (its `rmap`) as they advance with follow-up:
#'
#' * `"allcause"`: the all-cause survival
#'   \eqn{n^{-1} \sum_i S^*_i(t) S_i(t)}{mean_i S*_i(t) S_i(t)};
#' * `"crude_excess"`: the crude probability of death from the disease by
#'   \eqn{t},
#'   \eqn{n^{-1} \sum_i \int_0^t S^*_i S_i h_i\,du}{mean_i int_0^t S*_i S_i h_i du};
#' * `"crude_other"`: the crude probability of death from other causes by
#'   \eqn{t},
#'   \eqn{n^{-1} \sum_i \int_0^t S^*_i S_i h^*_i\,du}{mean_i int_0^t S*_i S_i h*_i du};
#'   the two crude probabilities and the all-cause survival add up to 1;
#' * `"life_expectancy"`: the mean of the rows' life expectancies
#'   \eqn{\int_0^\infty S^*_i S_i\,du}{int_0^Inf S*_i S_i du} (no times);
#' * `"loss_of_lifetime"`: the mean of the rows' losses of lifetime,
#'   \eqn{\int_0^\infty S^*_i\,du}{int_0^Inf S*_i du} minus the life
#'   expectancy (no times).
#'
#' The integrals are exact for the curves of the model, whose relative
#' survival is a step function of time (see [predict.ptcm()]) that stays at
#' the cure probability from the end of the spline domain on, where the
#' excess hazard is 0, and for the ratetable's rates, which are constant
#' between the times at which a row's age or date crosses a cut of the
#' table. The population survival is that of [survival::survexp()] (also
#' for US-style tables such as [survival::survexp.us], whose year changes
#' on the birthdays); ages and dates beyond the table take its last rates.
#' The life expectancies are integrated over 150 years of follow-up, when
#' the population survival of any row is negligible (a warning says so if
#' it is still above \eqn{10^{-6}}{1e-6} there). Life expectancies and
#' losses are in days.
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
#'   types other than `"cure"`, `"life_expectancy"` and
#'   `"loss_of_lifetime"`; `NULL` (default) takes 101 evenly spaced
#'   times from 0 to the longest observed time, as [predict.ptcm()] does.
#' @param contrast `NULL` (default), `"difference"` or `"ratio"`: also
#'   compare every setting with the reference setting, draw by draw
#'   (setting minus, or over, reference). Needs at least two settings.
#' @param atreference the reference setting for `contrast`: its number in
#'   `at` or its label. Given without `contrast`, or `times` given for a
#'   type without times, it is not used, with a warning of class
#'   `corvane_unused_warning`.
#' @param probs probabilities of the posterior quantiles reported: two
#'   (default `c(0.025, 0.975)`, the central 95% interval) give the columns
#'   `lower` and `upper`, any other number the columns `Q<100 p>` (for
#'   example `Q50`).
#' @param summary `TRUE` (default) for posterior summaries; `FALSE` for the
#'   draws.
#' @param landmark for `type = "cure"`: `NULL` (default) for the rows' cure
#'   probabilities at the fit's default landmark, or a time
#'   \eqn{a \ge 0}{a >= 0} for those of a person alive at \eqn{a}, as in
#'   [predict.ptcm()]; with delayed entry `0` (the cure from time 0) and any
#'   time below the default landmark give a warning of class
#'   `corvane_identification_warning`. The result then has the attribute
#'   `landmark` (for \eqn{a > 0}).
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
#'     \item{`time`}{the time, `NA` for the types without times;}
#'     \item{`estimate`}{the posterior mean, as in [predict.ptcm()];}
#'     \item{`lower`, `upper`}{the posterior quantiles at `probs`, or one
#'       column `Q<100 p>` per probability.}
#'   }
#'   The attributes `type`, `probs`, `contrast` and `nrows` (the number of
#'   rows averaged over) record the request.
#'   With `summary = FALSE` the draws: for the types without times a
#'   matrix draws x settings, for the other types an array draws x settings x times (the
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
#' # relative survival with a ratetable: follow-up in days
#' set.seed(2)
#' n <- 150
#' pop <- data.frame(age = round(runif(n, 50, 80)) * 365.25,
#'                   sex = sample(c("male", "female"), n, replace = TRUE),
#'                   year = as.Date("1995-01-01") + round(runif(n, 0, 3000)),
#'                   stage = factor(sample(c("early", "late"), n, replace = TRUE)))
#' excess <- ifelse(runif(n) < ifelse(pop$stage == "late", 0.6, 0.3),
#'                  rexp(n, 1 / 700), Inf)
#' other <- rexp(n, 1 / 6000)
#' pop$days <- pmin(excess, other, 3650)
#' pop$dead <- as.integer(pmin(excess, other) <= 3650)
#' rfit <- ptcm(survival::Surv(days, dead) ~ stage, data = pop,
#'              bhazard = survival::survexp.us,
#'              rmap = list(age = age, sex = sex, year = year),
#'              chains = 2, iter = 2000, warmup = 1000, thin = 2, seed = 1, quiet = TRUE)
#' st <- list(list(stage = "early"), list(stage = "late"))
#' standsurv(rfit, at = st, type = "crude_excess", times = c(365, 1826))
#' standsurv(rfit, at = st, type = "loss_of_lifetime", contrast = "difference")
#' @export
standsurv <- function(object, newdata = NULL, at = NULL,
                      type = c("survival", "hazard", "rmst", "cure", "cure_conditional",
                               "allcause", "crude_excess", "crude_other",
                               "life_expectancy", "loss_of_lifetime"),
                      times = NULL, contrast = NULL, atreference = 1,
                      probs = c(0.025, 0.975), summary = TRUE, landmark = NULL) {
  if (!inherits(object, "ptcm"))
    .ptcm_input_error("must be a fit returned by ptcm()", arg = "object")
  # the types of the registry (R/report-types.R) that standardise, in the
  # order of the argument's default
  type <- .ptcm_check_choice(type, eval(formals(standsurv)$type), "type")
  row <- .ptcm_report_type(type)
  population <- row$population
  if (population && is.null(.ptcm_fit_table(object)))
    .ptcm_input_error(sprintf(paste("\"%s\" needs a fit with a ratetable in `bhazard` (such as",
                                    "survival::survexp.us with its `rmap`)"), type), arg = "type")
  if (!is.null(contrast))
    contrast <- .ptcm_check_choice(contrast, c("difference", "ratio"), "contrast")
  probs <- .ptcm_check_probs(probs)
  .ptcm_check_flag(summary, "summary")
  .ptcm_check_newdata(newdata)
  .ptcm_check_newdata_columns(object, newdata)
  landmark <- .ptcm_type_landmark(object, landmark, type)
  timed <- row$timed
  unused <- c(if (!timed && !is.null(times)) sprintf("`times` (\"%s\" has no times)", type),
              if (!missing(atreference) && is.null(contrast)) "`atreference` (no `contrast`)")
  times <- if (timed) .ptcm_check_times(object, times) else NULL
  settings <- .ptcm_at_settings(object, newdata, at)
  labels <- names(settings)
  ref <- .ptcm_at_reference(atreference, labels, contrast)
  if (length(unused))
    .corvane_warning("corvane_unused_warning", paste("standsurv() does not use",
                                                     paste(unused, collapse = ", ")))

  base <- if (is.null(newdata)) object$frame else newdata
  designs <- lapply(settings, function(s) {
    d <- .ptcm_apply_setting(object, base, s, evaluated = is.null(newdata))
    m <- .ptcm_matrices(object$model, d, evaluated = is.null(newdata))
    if (population) m$rmap <- .ptcm_rmap_values(object, d, evaluated = is.null(newdata))
    m
  })
  # rows with a missing covariate (or ratetable variable) in any setting are
  # left out of all of them, so that every setting averages over the same rows
  ok <- Reduce(`&`, lapply(designs, function(d)
    stats::complete.cases(d$X, d$Z) &
      (if (population) Reduce(`&`, lapply(d$rmap, function(v) !is.na(v))) else TRUE)))
  if (!any(ok))
    .ptcm_input_error("has no row with all covariates of the model",
                      arg = if (is.null(newdata)) "object" else "newdata")
  if (!all(ok))
    .corvane_warning("corvane_missing_warning",
                     sprintf("%d of %d rows with a missing covariate left out of the averages",
                             sum(!ok), length(ok)), rows = which(!ok))
  draws <- lapply(designs, function(d) {
    if (population)
      return(.ptcm_standardise_population(object, d$X[ok, , drop = FALSE],
                                          d$Z[ok, , drop = FALSE],
                                          lapply(d$rmap, function(v) v[ok]), type, times))
    .ptcm_standardise(object, d$X[ok, , drop = FALSE], d$Z[ok, , drop = FALSE], type, times,
                      landmark = landmark)
  })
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
    if (landmark > 0) attr(D, "landmark") <- as.double(landmark)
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
            contrast = contrast, nrows = sum(ok),
            landmark = if (landmark > 0) as.double(landmark))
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
  what <- .ptcm_type_label(type, sentence = TRUE)
  if (!is.null(attr(x, "landmark")))
    what <- sprintf("%s for a person alive at t = %s", what, .ptcm_fmt_time(attr(x, "landmark")))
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
# for the others ("cure" for a person alive at `landmark` when it is > 0),
# by the type's rule in the registry (R/report-types.R).  Equal rows are
# evaluated once and weighted by their number; the distinct rows are taken
# a block at a time, each block of at most `budget` values, and only the
# weighted sums over rows are kept.
.ptcm_standardise <- function(fit, X, Z, type, times, budget = 2^22, landmark = 0) {
  row <- .ptcm_report_type(type)
  nd <- max(1L, nrow(as.matrix(fit$internal$theta)))
  nt <- max(1L, length(times))
  g <- .ptcm_row_groups(cbind(X, Z))
  w <- tabulate(g$group, length(g$first))
  n <- nrow(X)
  # a ratio holds the draws of both of its sums
  per <- nd * nt * if (row$ratio) 2 else 1
  blocks <- split(seq_along(g$first), ceiling(seq_along(g$first) / max(1L, floor(budget / per))))
  # weighted sum over the rows (dimension 2) of draws x rows (x times)
  wsum <- function(D, wk) {
    if (length(dim(D)) == 2L) return(drop(D %*% wk))
    matrix(matrix(aperm(D, c(1L, 3L, 2L)), nd * nt) %*% wk, nd, nt)
  }
  num <- 0
  den <- 0
  for (k in blocks) {
    r <- g$first[k]
    wk <- w[k]
    parts <- row$standardise(function(tp)
      .ptcm_quantity_draws(fit, X[r, , drop = FALSE], Z[r, , drop = FALSE], tp, times,
                           landmark = if (tp == "cure") landmark else 0))
    num <- num + wsum(parts$num, wk)
    if (row$ratio) den <- den + wsum(parts$den, wk)
  }
  if (row$ratio) num / den else num / n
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

# The follow-up (in days) over which life expectancies are integrated.
.ptcm_life_horizon <- 150 * 365.25

# The times (units of the data) from which the model's survival takes the
# value of grid steps 2, ..., ngrid: the times at which the step functions
# of the predictions jump, nudged as .ptcm_quantity_draws() nudges them so
# that each falls into its own step.
.ptcm_step_starts <- function(fit) {
  sp <- fit$model$spline
  ts <- fit$model$time$scale
  b <- (seq_len(sp$ngrid)[-1L] - 0.5) * sp$gridstep
  bt <- b * ts
  early <- .ptcm_index(bt / ts, sp$gridstep, sp$ngrid) < seq_len(sp$ngrid)[-1L]
  bt[early] <- bt[early] * (1 + 8 * .Machine$double.eps)
  bt
}

# Draws of one of the population types for the rows of internal designs X
# and Z (complete rows) with the ratetable values `rmap`: a draws x times
# matrix for the timed types, a vector over draws for the others, by the
# type's rule in the registry (R/report-types.R), which is handed
#   times  the requested times (days), NULL for a type without times;
#   steps  the step starts of the model's survival (.ptcm_step_starts());
#   n      the number of rows;
#   sums   sums(E, term, tail = NULL): with E_1 = 0 < E_2 < ... the times
#          (days) of its sums, draws x length(E) sums over the rows of
#          term(S, P, k, j) for every E_j, where S(j) gives the draws x rows
#          of the model's relative survival at E_j of a block of distinct
#          rows, k their numbers among the groups of equal rows and P the
#          groups' sums of the population survival (P$S) and of its
#          integral (P$A) at the times E (.ptcm_rt_grid()); with `tail`,
#          the integrals also run to the horizon of the life expectancies
#          (P$Ainf) and `tail` gets the sum over the rows of tail(S, P, k,
#          J), J = length(E).  Returns list(acc, tail, P).
# The model's relative survival S_i is a step function that jumps at the
# step starts, so the rules that put all of them among the times E are
# exact.  Rows with the same covariates share their draws of S_i, and only
# their sums of S* and A enter (a block of distinct rows at a time, each of
# at most `budget` values).
.ptcm_standardise_population <- function(fit, X, Z, rmap, type, times, budget = 2^22) {
  nd <- max(1L, nrow(as.matrix(fit$internal$theta)))
  g <- .ptcm_row_groups(cbind(X, Z))
  sums <- function(E, term, tail = NULL) {
    life <- !is.null(tail)
    # groups x times: the sums of S* and of its integral over each group's rows
    P <- .ptcm_rt_grid(.ptcm_fit_table(fit), rmap, E, horizon = if (life) .ptcm_life_horizon,
                       by = g$group)
    if (life && P$Send > 1e-6)
      .corvane_warning("corvane_horizon_warning", sprintf(paste(
        "the population survival of some rows is still above 1e-6 (up to %.2g) after %g years",
        "of follow-up; the life expectancies leave out the time beyond"), P$Send,
        .ptcm_life_horizon / 365.25))
    J <- length(E)
    G <- length(g$first)
    acc <- matrix(0, nd, J)
    tailsum <- numeric(nd)
    blocks <- split(seq_len(G), ceiling(seq_len(G) / max(1L, floor(budget / (nd * J)))))
    for (k in blocks) {
      r <- g$first[k]
      Sd <- .ptcm_quantity_draws(fit, X[r, , drop = FALSE], Z[r, , drop = FALSE], "survival", E)
      at <- function(j) matrix(Sd[, , j], nd)     # draws x rows of the block
      for (j in seq_len(J)) acc[, j] <- acc[, j] + term(at, P, k, j)
      if (life) tailsum <- tailsum + drop(tail(at, P, k, J))
    }
    list(acc = acc, tail = tailsum, P = P)
  }
  .ptcm_report_type(type)$standardise(list(times = times, steps = .ptcm_step_starts(fit),
                                           n = nrow(X), sums = sums))
}
