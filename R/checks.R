# The checks of the arguments of the methods of a fit, in one place: a
# method that takes an argument of the same meaning checks it here, with
# the same message; and, at the end, the small checks shared by the fitting
# functions.

# One of `choices`, given in full or by a unique abbreviation.
.ptcm_check_choice <- function(x, choices, arg) {
  if (identical(x, choices)) return(choices[1L])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x))
    pmatch(x, choices) else NA_integer_
  if (is.na(i))
    .ptcm_input_error(paste0("must be one of ",
                             paste0("\"", choices, "\"", collapse = ", ")), arg = arg)
  choices[i]
}

# A probability strictly between 0 and 1, such as a credible level.
.ptcm_check_level <- function(level, arg = "level") {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    .ptcm_input_error("must be a single number strictly between 0 and 1", arg = arg)
  as.double(level)
}

# Times of a request: NULL for 101 evenly spaced times from 0 to the
# longest observed time.
.ptcm_check_times <- function(fit, times) {
  if (is.null(times))
    return(seq(0, max(.ptcm_extended_exit(fit$y)), length.out = 101L))
  if (!is.numeric(times) || length(times) == 0L || any(!is.finite(times)) ||
      any(times < 0))
    .ptcm_input_error("must be a non-empty vector of finite, non-negative times",
                      arg = "times")
  as.double(times)
}

# Arguments caught by `...` that no method uses are an error rather than
# silently ignored.
.ptcm_no_dots <- function(...) {
  dots <- list(...)
  if (length(dots)) {
    nm <- names(dots)
    if (is.null(nm)) nm <- rep("", length(dots))
    nm[!nzchar(nm)] <- "(unnamed)"
    .ptcm_input_error(sprintf("unused argument%s: %s", if (length(nm) > 1L) "s" else "",
                              paste(nm, collapse = ", ")), arg = "...")
  }
  invisible(NULL)
}

# The landmark of a request: the fit's default (.ptcm_fit_landmark()) for NULL,
# else a single finite time >= 0.  A landmark below the earliest adequate
# time (including 0, the cure from time 0) is reported with a warning.
# Returns the landmark with the attribute "note", the warning's text (NULL
# when none is due).
.ptcm_resolve_landmark <- function(fit, landmark, warn = TRUE) {
  lm <- .ptcm_fit_landmark(fit)
  if (is.null(landmark)) return(structure(lm$time, note = NULL))
  if (!is.numeric(landmark) || length(landmark) != 1L || !is.finite(landmark) ||
      landmark < 0)
    .ptcm_input_error("must be NULL or a single finite time >= 0", arg = "landmark")
  landmark <- as.double(landmark)
  note <- NULL
  if (lm$time > 0 && landmark < lm$time) {
    what <- if (landmark == 0) "The cure probability from time 0" else
      sprintf("The cure probability for a person alive at t = %s", .ptcm_fmt_time(landmark))
    note <- sprintf(paste0(
      "%s is not identified by these data: with delayed entry nobody is at risk before ",
      "the earliest entry (t = %s), and fewer than %d are at risk before t = %s, so the ",
      "hazard below t = %s, and with it this number, rests on the prior (the spline's ",
      "extrapolation below the earliest entries). The data identify the cure ",
      "probability for a person alive at t = %s (the default, landmark = NULL)."),
      what, .ptcm_fmt_time(lm$first_entry), lm$risk, .ptcm_fmt_time(lm$time),
      .ptcm_fmt_time(lm$time), .ptcm_fmt_time(lm$time))
    if (warn) .corvane_warning("corvane_identification_warning", note, landmark = landmark,
                               identified = lm$time)
  }
  structure(landmark, note = note)
}

# The landmark of a request of `type`: that of .ptcm_resolve_landmark() for
# "cure", 0 for the other types, which refuse one.
.ptcm_type_landmark <- function(fit, landmark, type) {
  if (!is.null(landmark) && type != "cure")
    .ptcm_input_error("is for type = \"cure\" only", arg = "landmark")
  if (type == "cure") .ptcm_resolve_landmark(fit, landmark) else 0
}

# TRUE or FALSE.
.ptcm_check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    .ptcm_input_error("must be TRUE or FALSE", arg = arg)
  invisible(x)
}

# Probabilities in [0, 1]; with `null_ok` NULL too.
.ptcm_check_probs <- function(probs, null_ok = FALSE) {
  if (null_ok && is.null(probs)) return(NULL)
  if (!is.numeric(probs) || !length(probs) || anyNA(probs) || any(probs < 0 | probs > 1))
    .ptcm_input_error(if (null_ok) "must be NULL or probabilities in [0, 1]"
                      else "must be probabilities in [0, 1]", arg = "probs")
  as.double(probs)
}

# NULL, or a data frame with at least one row.
.ptcm_check_newdata <- function(newdata) {
  if (is.null(newdata)) return(invisible(NULL))
  if (!is.data.frame(newdata)) .ptcm_input_error("must be a data frame or NULL", arg = "newdata")
  if (nrow(newdata) == 0L) .ptcm_input_error("has no rows", arg = "newdata")
  invisible(newdata)
}

# The columns of `data` that the model reads (`vars`) must have one name
# each: R's lookup takes the first of two with the same name and would
# silently drop the other.
.ptcm_check_unique_columns <- function(data, vars, arg) {
  if (!is.data.frame(data)) return(invisible(NULL))
  dup <- intersect(unique(names(data)[duplicated(names(data))]), vars)
  if (length(dup))
    .ptcm_input_error(sprintf(paste0("has %d columns named %s; the model cannot tell which ",
                                     "to use, so expected one column per name"),
                              sum(names(data) %in% dup), paste0("`", dup, "`", collapse = ", ")),
                      arg = arg)
  invisible(NULL)
}

# The columns of `newdata` against the variables of the fit's frame: a
# variable the fit read as numbers must not be text or a factor, and a
# factor of the fit must be given by its levels, not by numbers (R would
# say "non-numeric argument" or "contrasts apply only to factors" without
# naming the column).
.ptcm_check_newdata_types <- function(fit, newdata) {
  frame <- fit$frame
  if (!is.data.frame(newdata) || !is.data.frame(frame)) return(invisible(NULL))
  cols <- setdiff(names(frame), c(fit$model$response, grep("^\\(", names(frame), value = TRUE)))
  numeric_use <- factor_use <- character(0)
  for (e in cols) {
    vars <- tryCatch(all.vars(str2lang(e)), error = function(err) character(0))
    if (is.factor(frame[[e]]) || is.character(frame[[e]])) {
      if (identical(vars, e)) factor_use <- c(factor_use, e)
    } else if (is.numeric(frame[[e]])) numeric_use <- c(numeric_use, vars)
  }
  for (v in intersect(setdiff(numeric_use, factor_use), names(newdata)))
    if (is.character(newdata[[v]]) || is.factor(newdata[[v]]))
      .ptcm_input_error(sprintf("column `%s` is %s, but the fit read it as numbers; expected numeric values",
                                v, if (is.factor(newdata[[v]])) "a factor" else "text"), arg = "newdata")
  for (v in intersect(factor_use, names(newdata))) {
    x <- newdata[[v]]
    if (!(is.factor(x) || is.character(x) || all(is.na(x))))
      .ptcm_input_error(sprintf(paste0("column `%s` is %s, but it is a factor in the fit; ",
                                       "expected its levels (%s)"), v, class(x)[1L],
                                paste(levels(frame[[v]]) %||% unique(frame[[v]]), collapse = ", ")),
                        arg = "newdata")
  }
  invisible(NULL)
}

# The columns of new data for a fit: one per name, of the fit's types.
.ptcm_check_newdata_columns <- function(fit, newdata) {
  .ptcm_check_unique_columns(newdata, c(all.vars(fit$formula), all.vars(fit$short %||% ~1),
                                        all.vars(fit$model$extension$rmap)), "newdata")
  .ptcm_check_newdata_types(fit, newdata)
}

# NULL, or a number of draws, whole, from 1 to the `available` ones.
.ptcm_check_ndraws <- function(ndraws, available) {
  if (is.null(ndraws)) return(NULL)
  if (!is.numeric(ndraws) || length(ndraws) != 1L || !is.finite(ndraws) || ndraws < 1 ||
      ndraws != round(ndraws))
    .ptcm_input_error("must be NULL or a positive whole number", arg = "ndraws")
  if (ndraws > available)
    .ptcm_input_error(sprintf("is %d, but the fit has only %d draws", as.integer(ndraws),
                              available), arg = "ndraws")
  ndraws
}

# Fits that sampled the prior only carry no observations to evaluate; with
# `extended = FALSE` the method covers right-censored data without delayed
# entry or a background hazard only.
.ptcm_require_data <- function(fit, what, extended = FALSE) {
  if (isTRUE(fit$prior_only))
    .ptcm_input_error(sprintf("is a prior-only fit (prior_only = TRUE); %s needs a fit to data",
                              what), arg = "object")
  if (!extended && !is.null(fit$model$extension))
    .ptcm_input_error(sprintf("was fitted with delayed entry, interval censoring or a background hazard; %s covers right-censored fits only",
                              what), arg = "object")
  invisible(fit)
}

# Small argument checks shared by the fitting functions (ptcm_control(),
# ptcm_prior(), the settings of ptcm()).
.ptcm_check_positive <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x <= 0)
    .ptcm_input_error(paste("must be a single positive finite number, not",
                            .ptcm_show(x)), arg)
  invisible(as.double(x))
}

.ptcm_check_count <- function(x, arg, min = 1, max = .Machine$integer.max) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) &&
    is.finite(x) && x == round(x) && x >= min && x <= max
  if (!isTRUE(ok))
    .ptcm_input_error(sprintf("must be a single whole number between %s and %s, not %s",
                              format(min, scientific = FALSE, big.mark = ""),
                              format(max, scientific = FALSE, big.mark = ""),
                              .ptcm_show(x)), arg)
  as.integer(x)
}

.ptcm_show <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (!is.atomic(x)) return(paste0("an object of class ", class(x)[1L]))
  if (length(x) == 0L) return(paste0("an empty ", class(x)[1L], " vector"))
  if (length(x) > 1L) return(sprintf("a %s vector of length %d", class(x)[1L], length(x)))
  if (is.character(x)) return(paste0('"', substr(x, 1, 40), '"'))
  format(x)
}
