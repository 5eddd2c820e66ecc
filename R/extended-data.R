# The data side of the extended fits: delayed entry (Surv(entry, exit,
# status)), interval censoring (Surv(left, right, type = "interval2")) and a
# background hazard (a column of rates, or a ratetable with its mapping).

# Checks the left-hand side of `formula` before the model frame is built:
# survival::Surv() turns an entry at or after the exit and an interval with
# left > right into NA with a warning, and the model frame would then drop
# those rows silently.  Evaluates the times of the Surv() call in `data`
# and names the first bad rows.
.ptcm_extended_check_lhs <- function(formula, data, env = environment(formula)) {
  lhs <- if (length(formula) == 3L) formula[[2L]] else NULL
  if (!is.call(lhs)) return(invisible(NULL))
  fn <- lhs[[1L]]
  is_surv <- identical(fn, quote(Surv)) || identical(fn, quote(survival::Surv))
  if (!is_surv) return(invisible(NULL))
  cl <- match.call(survival::Surv, lhs)
  if (is.null(cl$time2)) return(invisible(NULL))
  ev <- function(e) tryCatch(eval(e, data, env), error = function(err) NULL)
  t1 <- ev(cl$time)
  t2 <- ev(cl$time2)
  # without a type, Surv(time, status) is right-censored and
  # Surv(entry, exit, status) counting
  type <- if (!is.null(cl$type)) ev(cl$type) else if (!is.null(cl$event)) "counting" else "right"
  interval <- identical(type, "interval2") || identical(type, "interval")
  # survival reads a factor status as competing events ("mright"), which
  # this model does not fit
  st <- if (identical(type, "counting")) cl$event else if (!interval) cl$time2
  if (!is.null(st) && is.factor(sv <- ev(st)))
    .ptcm_input_error(sprintf(paste0("the event indicator `%s` is a factor (levels %s), which ",
                                     "Surv() takes for competing events; expected 0/1 or ",
                                     "TRUE/FALSE, such as %s == \"%s\""), deparse1(st),
                              paste(levels(sv), collapse = ", "), deparse1(st),
                              utils::tail(levels(sv), 1L)), arg = "formula")
  if (interval) .ptcm_check_interval_ends(t1, t2, cl)
  if (!is.numeric(t1) || !is.numeric(t2) || length(t1) != length(t2))
    return(invisible(NULL))
  rows <- function(bad) paste(utils::head(which(bad), 5L), collapse = ", ")
  if (interval) {
    bad <- !is.na(t1) & !is.na(t2) & t1 > t2
    if (any(bad))
      .ptcm_input_error(paste0("an interval has its left end after its right end (left > right)",
                               " in row(s) ", rows(bad)), arg = "formula")
  } else if (identical(type, "counting")) {
    bad <- !is.na(t1) & !is.na(t2) & t1 >= t2
    if (any(bad))
      .ptcm_input_error(paste0("the entry time must be before the exit time;",
                               " entry >= exit in row(s) ", rows(bad)), arg = "formula")
  }
  invisible(NULL)
}

# The two ends of Surv(left, right, type = "interval2"), `cl` the matched
# call: numbers (NA for an open end), not all missing on the left, and no
# row censored at time 0 (a left end of 0 with no right end), which
# Surv() accepts as a censoring at 0 and the model cannot use.
.ptcm_check_interval_ends <- function(t1, t2, cl) {
  for (e in list(list(t1, cl$time, "left"), list(t2, cl$time2, "right"))) {
    v <- e[[1L]]
    if (is.null(v) || is.numeric(v)) next
    .ptcm_input_error(sprintf(paste0("the %s ends `%s` are %s; expected numbers ",
                                     "(NA for an open end)"), e[[3L]], deparse1(e[[2L]]),
                              if (all(is.na(v))) "all missing" else class(v)[1L]),
                      arg = "formula")
  }
  if (is.null(t1) || is.null(t2) || length(t1) != length(t2)) return(invisible(NULL))
  bad <- !is.na(t1) & t1 == 0 & (is.na(t2) | is.infinite(t2))
  if (any(bad))
    .ptcm_input_error(sprintf(paste0("row(s) %s are censored at time 0 (`%s` is %s and `%s` ",
                                     "missing or Inf: no follow-up); expected a left end > 0 ",
                                     "for a censored row, or leave the row out"),
                              paste(utils::head(which(bad), 5L), collapse = ", "),
                              deparse1(cl$time), paste(unique(t1[bad]), collapse = ", "),
                              deparse1(cl$time2)), arg = "formula")
  invisible(NULL)
}

# The response of an extended fit from a Surv object of the model frame.
# Returns exit times (the right end of an interval), status (1 exact event,
# 0 otherwise), entry times (NULL without delayed entry) and left ends (NA
# for an observation that is not interval-censored, 0 for a left-censored
# one; NULL when no observation is interval-censored), and `type`.
.ptcm_extended_response <- function(y, arg = "formula") {
  type <- attr(y, "type")
  y <- unclass(y)
  if (identical(type, "right")) {
    return(list(type = "right", exit = y[, 1L], status = as.integer(y[, 2L]),
                entry = NULL, left = NULL))
  }
  if (identical(type, "counting")) {
    entry <- y[, 1L]
    if (any(entry < 0))
      .ptcm_input_error("entry times must be 0 or later", arg = arg)
    return(list(type = "counting", exit = y[, 2L], status = as.integer(y[, 3L]),
                entry = if (any(entry > 0)) entry else NULL, left = NULL))
  }
  if (identical(type, "interval")) {
    s <- y[, 3L]
    t1 <- y[, 1L]
    t2 <- y[, 2L]
    exit <- ifelse(s == 3, t2, t1)
    left <- ifelse(s == 3, t1, ifelse(s == 2, 0, NA_real_))
    if (any(s == 3 & t1 < 0))
      .ptcm_input_error("interval left ends must be 0 or later", arg = arg)
    return(list(type = "interval", exit = exit, status = as.integer(s == 1),
                entry = NULL, left = if (any(!is.na(left))) left else NULL))
  }
  .ptcm_input_error(paste0("Surv() type \"", type, "\" is not supported; use right-censored ",
                           "data, Surv(entry, exit, status) or Surv(left, right, ",
                           "type = \"interval2\")"), arg = arg)
}

# The time by which the susceptibles have had their event, as far as the
# data show: the last exact event or the last finite right end of an
# interval.
.ptcm_extended_last_event <- function(resp) {
  ev <- resp$exit[resp$status == 1L]
  if (!is.null(resp$left)) ev <- c(ev, resp$exit[!is.na(resp$left) & is.finite(resp$exit)])
  if (length(ev) == 0L) NA_real_ else max(ev)
}

# Grid positions of the extension times on the internal time scale, by the
# rounding rule of the exit times but with 0 (cumulative hazard 0) for times
# in the first half cell.  An interval narrower than a grid cell is widened
# to the cell that ends at its right end, so that its probability is never 0.
.ptcm_extended_indices <- function(resp, time_scale, gridstep, ngrid, gridindex) {
  pos <- function(u) {
    k <- floor(u / time_scale / gridstep + 0.5)
    as.integer(pmin(pmax(k, 0), ngrid))
  }
  out <- list()
  if (!is.null(resp$entry)) out$entryindex <- pmin(pos(resp$entry), gridindex)
  if (!is.null(resp$left)) {
    li <- ifelse(is.na(resp$left), -1L, pmin(pos(resp$left), gridindex - 1L))
    out$leftindex <- as.integer(li)
  }
  out
}

# A background hazard given as rates: numeric, one per observation, finite
# and >= 0.
.ptcm_check_bhazard <- function(b, n, arg = "bhazard") {
  if (!is.numeric(b) || is.matrix(b))
    .ptcm_input_error("must be a numeric vector of background hazard rates", arg = arg)
  if (length(b) != n)
    .ptcm_input_error(sprintf("must have one rate per observation (%d), not %d",
                              n, length(b)), arg = arg)
  if (anyNA(b))
    .ptcm_input_error(sprintf("has %d missing background rate(s)", sum(is.na(b))), arg = arg)
  if (any(!is.finite(b) | b < 0))
    .ptcm_input_error("background rates must be finite and >= 0", arg = arg)
  as.double(b)
}

# The background hazard arguments of ptcm() as extra variables of the model
# frame.  `bhazard` is either an expression for a column of rates or a
# ratetable; with a ratetable, `rmap` must be written in the call as
# list(dimension = expression, ...), and each expression becomes a variable
# of the frame.  Both are evaluated in the data, then in `env`, as
# model.frame() evaluates weights; an expression that cannot be evaluated
# there is taken as the value of the argument in `args`, the frame of
# ptcm() (a wrapper's variable).  Returns list(extras = named values for
# model.frame, ratetable = the table or NULL, dims = its dimensions);
# extras is empty when no background hazard is given.
.ptcm_extended_frame_args <- function(mcall, data, env, args = NULL) {
  none <- list(extras = list(), ratetable = NULL, dims = NULL)
  bh <- mcall$bhazard
  if (is.null(bh)) {
    if (!is.null(mcall$rmap))
      .ptcm_input_error("is given without a ratetable in `bhazard`", arg = "rmap")
    return(none)
  }
  where <- if (is.data.frame(data) || is.list(data)) data else NULL
  val <- .ptcm_data_value(bh, where, env, "bhazard", args)
  if (is.null(val)) return(none)
  if (!.ptcm_rt_is(val)) {
    if (!is.null(mcall$rmap))
      .ptcm_input_error("is only used with a ratetable in `bhazard`", arg = "rmap")
    if (!is.numeric(val))
      .ptcm_input_error("must be a numeric column of background hazard rates or a ratetable",
                        arg = "bhazard")
    if (is.data.frame(data) && length(val) != nrow(data))
      .ptcm_input_error(sprintf("must have one rate per observation (%d), not %d",
                                nrow(data), length(val)), arg = "bhazard")
    # the model frame would drop rows with a missing rate silently
    if (anyNA(val))
      .ptcm_input_error(sprintf("has %d missing background rate(s); give a rate for every row",
                                sum(is.na(val))), arg = "bhazard")
    return(list(extras = list(bhazard = val), ratetable = NULL, dims = NULL))
  }
  rm <- mcall$rmap
  dims <- .ptcm_rt_dims(val)
  if (is.null(rm))
    .ptcm_input_error(paste0("must map the ratetable's dimensions (",
                             paste(dims, collapse = ", "), ") to the data, as in ",
                             "rmap = list(", paste0(dims, " = ...", collapse = ", "), ")"),
                      arg = "rmap")
  if (!is.call(rm) || !identical(rm[[1L]], quote(list)) || is.null(names(rm)) ||
      any(names(rm)[-1L] == ""))
    .ptcm_input_error("must be written as list(dimension = variable, ...) in the call",
                      arg = "rmap")
  el <- as.list(rm)[-1L]
  .ptcm_rt_check_mapped(val, names(el))
  vals <- .ptcm_data_value(rm, where, env, "rmap", args)
  if (!is.list(vals) || !all(dims %in% names(vals)))
    .ptcm_input_error("must be written as list(dimension = variable, ...) in the call",
                      arg = "rmap")
  vals <- vals[dims]
  names(vals) <- .ptcm_rt_frame_names(dims)
  list(extras = vals, ratetable = val, dims = dims,
       labels = vapply(el[dims], deparse1, ""))
}

# The value of the expression `expr` of argument `arg`: evaluated in the
# data `where`, then in `env`; failing that, the argument's value in
# `args` (the frame of ptcm()), where it was passed on from a wrapper.
.ptcm_data_value <- function(expr, where, env, arg, args = NULL) {
  tryCatch(eval(expr, where, env), error = function(e) {
    if (!is.null(args)) {
      got <- tryCatch(list(get(arg, envir = args, inherits = FALSE)),
                      error = function(e2) NULL)
      if (!is.null(got)) return(got[[1L]])
    }
    .ptcm_input_error(paste("could not be evaluated:", conditionMessage(e)), arg = arg)
  })
}

# The background rate at each exit time (per unit of the data's time), from
# the extra variables of the model frame, or NULL without a background
# hazard.
.ptcm_extended_background <- function(frame, exit, n, background) {
  if (is.null(background) || !length(background$extras)) return(NULL)
  if (is.null(background$ratetable))
    return(.ptcm_check_bhazard(frame[["(bhazard)"]], n))
  rt <- background$ratetable
  .ptcm_rt_check_followup(rt, exit)
  .ptcm_rt_hazard(rt, .ptcm_rt_frame_rmap(rt, frame), exit, background$labels)
}

# Background rates per unit of the data's time as rates per unit of the
# model's internal time (internal time = time / model$time$scale).
.ptcm_internal_rates <- function(model, rate) rate * model$time$scale

# What a fit extends, kept in the model description as `extension`: the
# response type ("right", "counting", "interval"), whether a background
# hazard was given, and the ratetable and the mapping of its dimensions (the
# call's expressions), or NULL for a right-censored fit without background.
.ptcm_extended_description <- function(input, mcall) {
  e <- input$ext
  if (is.null(e)) return(NULL)
  list(type = e$type, entry = !is.null(e$entry), interval = !is.null(e$left),
       background = !is.null(e$bhazard), ratetable = e$ratetable, rmap = mcall$rmap)
}

# The note on the data line of print(summary()) for an extended fit.
.ptcm_extended_data_note <- function(ext) {
  if (is.null(ext)) return("")
  parts <- c(if (isTRUE(ext$entry)) "delayed entry",
             if (isTRUE(ext$interval)) "interval-censored (events include intervals)",
             if (isTRUE(ext$background)) "excess hazard over a background hazard")
  if (!length(parts)) "" else paste0("; ", paste(parts, collapse = ", "))
}

# Exit times of a Surv response of any supported type.
.ptcm_extended_exit <- function(y) .ptcm_extended_response(y)$exit

# The nonparametric reference curve of the observations `rows` of a fit for
# its plot: the Kaplan-Meier estimate (with delayed entry: risk sets from
# entry), Turnbull's estimate for interval-censored data, and with a
# ratetable the Pohar-Perme estimate of net survival (relsurv::rs.surv).
# Returns NULL where there is none (a background hazard given as rates, or
# relsurv not installed); attribute "label" names the estimate.
.ptcm_extended_reference <- function(fit, rows) {
  ext <- fit$model$extension
  y <- fit$y[rows]
  if (is.null(ext) || !isTRUE(ext$background)) {
    f <- survival::survfit(y ~ 1)
    attr(f, "label") <- if (isTRUE(ext$interval)) "Turnbull" else "Kaplan-Meier"
    return(f)
  }
  rt <- .ptcm_fit_table(fit)
  if (is.null(rt)) return(NULL)
  f <- .ptcm_rt_net_survival(rt, .ptcm_rt_frame_rmap(rt, fit$frame[rows, , drop = FALSE]),
                             as.double(y[, 1L]), as.double(y[, 2L]))
  if (!is.null(f)) attr(f, "label") <- "Pohar-Perme"
  f
}

# Background survival S*(t) of each row (of `newdata`, or of the fit's data
# when NULL) at `times`, from the fit's ratetable: a rows x times matrix.
.ptcm_extended_background_survival <- function(fit, newdata, times) {
  rt <- .ptcm_fit_table(fit)
  if (is.null(rt))
    .ptcm_input_error(paste("needs a fit with a ratetable in `bhazard` (a column of rates",
                            "gives the background hazard at the exit times only)"),
                      arg = "allcause")
  rm <- .ptcm_rmap_values(fit, newdata %||% fit$frame, evaluated = is.null(newdata),
                          columns = TRUE)
  n <- if (is.null(newdata)) length(rm[[1L]]) else nrow(newdata)
  .ptcm_rt_survival(rt, rm, n, times, if (is.null(newdata)) "rmap" else "newdata",
                    .ptcm_rmap_labels(fit))
}
