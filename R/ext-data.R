# The data side of the extended fits: delayed entry (Surv(entry, exit,
# status)), interval censoring (Surv(left, right, type = "interval2")) and a
# background hazard (a column of rates, or a ratetable with its mapping).

# Checks the left-hand side of `formula` before the model frame is built:
# survival::Surv() turns an entry at or after the exit and an interval with
# left > right into NA with a warning, and the model frame would then drop
# those rows silently.  Evaluates the times of the Surv() call in `data`
# and names the first bad rows.
.ptcm_ext_check_lhs <- function(formula, data, env = environment(formula)) {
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
  if (!is.numeric(t1) || !is.numeric(t2) || length(t1) != length(t2))
    return(invisible(NULL))
  # without a type, Surv(time, status) is right-censored and
  # Surv(entry, exit, status) counting
  type <- if (!is.null(cl$type)) ev(cl$type) else if (!is.null(cl$event)) "counting" else "right"
  rows <- function(bad) paste(utils::head(which(bad), 5L), collapse = ", ")
  if (identical(type, "interval2") || identical(type, "interval")) {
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

# The response of an extended fit from a Surv object of the model frame.
# Returns exit times (the right end of an interval), status (1 exact event,
# 0 otherwise), entry times (NULL without delayed entry) and left ends (NA
# for an observation that is not interval-censored, 0 for a left-censored
# one; NULL when no observation is interval-censored), and `type`.
.ptcm_ext_response <- function(y, arg = "formula") {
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
.ptcm_ext_last_event <- function(resp) {
  ev <- resp$exit[resp$status == 1L]
  if (!is.null(resp$left)) ev <- c(ev, resp$exit[!is.na(resp$left) & is.finite(resp$exit)])
  if (length(ev) == 0L) NA_real_ else max(ev)
}

# Grid positions of the extension times on the internal time scale, by the
# rounding rule of the exit times but with 0 (cumulative hazard 0) for times
# in the first half cell.  An interval narrower than a grid cell is widened
# to the cell that ends at its right end, so that its probability is never 0.
.ptcm_ext_indices <- function(resp, time_scale, gridstep, ngrid, gridindex) {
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

# Days since 1970-01-01 of a date-like value: Date, POSIXt, the "date" class
# of the date package (days since 1960-01-01) or plain numbers (taken as
# they are).
.ptcm_days <- function(x) {
  if (inherits(x, "Date")) return(as.numeric(x))
  if (inherits(x, "POSIXt")) return(as.numeric(as.Date(x)))
  if (inherits(x, "date")) return(as.numeric(unclass(x)) - 3653)
  as.numeric(x)
}

# The values mapped to a ratetable's dimensions, checked against the table:
# one per row (`n`), none missing; a factor dimension (such as sex) by level
# name or code 1 to the number of levels; an age in days, finite and not
# negative; a date as a Date (or POSIXt, or the "date" class), not a bare
# calendar year.  `rmap` is a named list of the values of every dimension,
# `labels` the expressions they were mapped from (named by dimension; the
# messages name both), `arg` the argument named in errors.  Returns the
# values as the table indexes them: the level number of a factor dimension,
# days (since 1970-01-01 for a date) otherwise.
.ptcm_check_rmap <- function(ratetable, rmap, n, arg = "rmap", labels = NULL) {
  dn <- dimnames(ratetable)
  dims <- names(dn)
  type <- attr(ratetable, "type")
  cuts <- attr(ratetable, "cutpoints")
  out <- stats::setNames(vector("list", length(dims)), dims)
  for (j in seq_along(dims)) {
    v <- rmap[[dims[j]]]
    lab <- labels[[dims[j]]]
    what <- if (is.null(lab) || identical(lab, dims[j])) sprintf("`%s`", dims[j])
            else sprintf("`%s` (%s)", dims[j], lab)
    if (length(v) != n)
      .ptcm_input_error(sprintf("%s has %d values for %d observations", what, length(v), n),
                        arg = arg)
    if (anyNA(v))
      .ptcm_input_error(sprintf("%s has missing values", what), arg = arg)
    if (type[j] == 1) {
      lev <- dn[[j]]
      k <- if (is.factor(v) || is.character(v)) {
        match(tolower(as.character(v)), tolower(lev))
      } else if (is.numeric(v) && all(is.finite(v)) && all(v == round(v))) {
        ifelse(v >= 1 & v <= length(lev), as.integer(v), NA_integer_)
      } else rep(NA_integer_, n)
      if (anyNA(k))
        .ptcm_input_error(sprintf(paste0("%s takes value(s) the ratetable does not know ",
                                         "(%s); it has %s, or codes 1 to %d"), what,
                                  paste(utils::head(unique(v[is.na(k)]), 3L), collapse = ", "),
                                  paste(lev, collapse = ", "), length(lev)), arg = arg)
      out[[j]] <- k
      next
    }
    date_dim <- type[j] %in% c(3, 4)
    if (date_dim) {
      if (!(inherits(v, c("Date", "POSIXt", "date")) || is.numeric(v)))
        .ptcm_input_error(sprintf("%s must be a date", what), arg = arg)
      days <- .ptcm_days(v)
      # a bare number is a count of days since 1970-01-01: 1800 to 2200 of
      # them, all of one mapping, are calendar years
      if (!inherits(v, c("Date", "POSIXt", "date")) && all(days >= 1800 & days <= 2200))
        .ptcm_input_error(sprintf(paste0("%s looks like calendar years (%s); the ratetable ",
                                         "wants a date, such as as.Date(\"%d-07-01\") ",
                                         "(a bare number counts days since 1970-01-01)"),
                                  what, paste(utils::head(unique(v), 3L), collapse = ", "),
                                  as.integer(v[1L])), arg = arg)
      if (any(!is.finite(days)))
        .ptcm_input_error(sprintf("%s has dates that are not finite", what), arg = arg)
      out[[j]] <- days
      next
    }
    if (!is.numeric(v))
      .ptcm_input_error(sprintf("%s must be numeric (days)", what), arg = arg)
    v <- as.numeric(v)
    cp <- as.numeric(cuts[[j]])
    if (any(!is.finite(v)))
      .ptcm_input_error(sprintf("%s must be finite (found %s)", what,
                                paste(utils::head(unique(v[!is.finite(v)]), 3L), collapse = ", ")),
                        arg = arg)
    if (length(cp) && cp[1L] >= 0 && any(v < 0))
      .ptcm_input_error(sprintf("%s must be 0 or more (found %d negative value(s))", what,
                                sum(v < 0)), arg = arg)
    # the table counts this dimension in days (survexp.us and slopop: age in
    # days, their rows a year = 365.25 days apart); values all below 150
    # are years
    if (length(cp) > 1L && max(cp) > 3650 && max(v) < 150)
      .ptcm_input_error(sprintf(paste0("%s looks like years (every value is below 150), but ",
                                       "the ratetable counts %s in days; %s"), what, dims[j],
                                if (arg == "rmap")
                                  sprintf("map it in days, as in %s = %s * 365.241", dims[j],
                                          if (is.null(lab)) dims[j] else lab)
                                else "give it in days (years * 365.241)"), arg = arg)
    out[[j]] <- v
  }
  out
}

# The values of a ratetable's dimensions as the table reads them.  A US-style
# table (dimension type 4, such as survival::survexp.us) moves each row's
# calendar time back by the days from New Year to its birthday, so that the
# year of the table changes on the birthday, together with the age; that is
# how survival::survexp() reads such a table.  `vals` holds the checked
# values (.ptcm_check_rmap()): days for age and dates.
.ptcm_table_time <- function(ratetable, vals) {
  type <- attr(ratetable, "type")
  if (!any(type == 4)) return(vals)
  dims <- names(dimnames(ratetable))
  dimid <- attr(ratetable, "dimid") %||% dims
  ya <- match(c("year", "age"), dimid)
  if (anyNA(ya))
    .ptcm_input_error("has a US-style year dimension but no `age` and `year`", arg = "ratetable")
  born <- as.Date("1970-01-01") + (vals[[ya[1L]]] - vals[[ya[2L]]])
  offset <- as.numeric(born - as.Date(paste0(format(born, "%Y"), "-01-01")))
  vals[[ya[1L]]] <- vals[[ya[1L]]] - offset
  vals
}

# The background hazard at the exit times from a ratetable (rates per day,
# as survival::survexp.us or relsurv::slopop), with `rmap` mapping each of
# its dimensions to a column of the data (as survexp() takes it: age in days
# at the start of follow-up, the calendar date of the start, factors such as
# sex by level name or code; see .ptcm_check_rmap()).  Follow-up times are
# in days.  Age and date advance with the follow-up time; a value beyond the
# table takes its last row.  Returns the rate per day at each exit.
.ptcm_ratetable_hazard <- function(ratetable, rmap, exit, labels = NULL) {
  if (!inherits(ratetable, "ratetable"))
    .ptcm_input_error("must be a ratetable such as survival::survexp.us", arg = "ratetable")
  dn <- dimnames(ratetable)
  dims <- names(dn)
  type <- attr(ratetable, "type")
  cuts <- attr(ratetable, "cutpoints")
  if (is.null(type) || length(type) != length(dims))
    .ptcm_input_error("has no dimension types; is it a ratetable?", arg = "ratetable")
  if (!is.list(rmap) || is.null(names(rmap)))
    .ptcm_input_error(paste0("must be a named list mapping the ratetable's dimensions (",
                             paste(dims, collapse = ", "), ") to the data"), arg = "rmap")
  missing <- setdiff(dims, names(rmap))
  if (length(missing))
    .ptcm_input_error(paste0("does not map the ratetable dimension(s) ",
                             paste(missing, collapse = ", "), "; it must map ",
                             paste(dims, collapse = ", ")), arg = "rmap")
  n <- length(exit)
  vals <- .ptcm_table_time(ratetable, .ptcm_check_rmap(ratetable, rmap, n, "rmap", labels))
  index <- matrix(0L, n, length(dims))
  for (j in seq_along(dims)) {
    if (type[j] == 1) {
      index[, j] <- vals[[j]]
    } else {
      date_dim <- type[j] %in% c(3, 4)
      cp <- if (date_dim) .ptcm_days(cuts[[j]]) else as.numeric(cuts[[j]])
      index[, j] <- pmax(findInterval(vals[[j]] + exit, cp), 1L)
    }
  }
  as.double(unclass(ratetable)[index])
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
.ptcm_ext_frame_args <- function(mcall, data, env, args = NULL) {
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
  if (!inherits(val, "ratetable")) {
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
  dims <- names(dimnames(val))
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
  missing <- setdiff(dims, names(el))
  if (length(missing))
    .ptcm_input_error(paste0("does not map the ratetable dimension(s) ",
                             paste(missing, collapse = ", "), "; it must map ",
                             paste(dims, collapse = ", ")), arg = "rmap")
  vals <- .ptcm_data_value(rm, where, env, "rmap", args)
  if (!is.list(vals) || !all(dims %in% names(vals)))
    .ptcm_input_error("must be written as list(dimension = variable, ...) in the call",
                      arg = "rmap")
  vals <- vals[dims]
  names(vals) <- paste0("rmap.", dims)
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
.ptcm_ext_background <- function(frame, exit, n, background) {
  if (is.null(background) || !length(background$extras)) return(NULL)
  if (is.null(background$ratetable))
    return(.ptcm_check_bhazard(frame[["(bhazard)"]], n))
  rm <- lapply(background$dims, function(d) frame[[paste0("(rmap.", d, ")")]])
  names(rm) <- background$dims
  .ptcm_ratetable_hazard(background$ratetable, rm, exit, background$labels)
}

# Background rates per unit of the data's time as rates per unit of the
# model's internal time (internal time = time / model$time$scale).
.ptcm_internal_rates <- function(model, rate) rate * model$time$scale

# What a fit extends, kept in the model description as `extension`: the
# response type ("right", "counting", "interval"), whether a background
# hazard was given, and the ratetable and the mapping of its dimensions (the
# call's expressions), or NULL for a right-censored fit without background.
.ptcm_ext_description <- function(input, mcall) {
  e <- input$ext
  if (is.null(e)) return(NULL)
  list(type = e$type, entry = !is.null(e$entry), interval = !is.null(e$left),
       background = !is.null(e$bhazard), ratetable = e$ratetable, rmap = mcall$rmap)
}

# The note on the data line of print(summary()) for an extended fit.
.ptcm_ext_data_note <- function(ext) {
  if (is.null(ext)) return("")
  parts <- c(if (isTRUE(ext$entry)) "delayed entry",
             if (isTRUE(ext$interval)) "interval-censored (events include intervals)",
             if (isTRUE(ext$background)) "excess hazard over a background hazard")
  if (!length(parts)) "" else paste0("; ", paste(parts, collapse = ", "))
}

# Exit times of a Surv response of any supported type.
.ptcm_ext_exit <- function(y) .ptcm_ext_response(y)$exit

# The nonparametric reference curve of the observations `rows` of a fit for
# its plot: the Kaplan-Meier estimate (with delayed entry: risk sets from
# entry), Turnbull's estimate for interval-censored data, and with a
# ratetable the Pohar-Perme estimate of net survival (relsurv::rs.surv).
# Returns NULL where there is none (a background hazard given as rates, or
# relsurv not installed); attribute "label" names the estimate.
.ptcm_ext_reference <- function(fit, rows) {
  ext <- fit$model$extension
  y <- fit$y[rows]
  if (is.null(ext) || !isTRUE(ext$background)) {
    f <- survival::survfit(y ~ 1)
    attr(f, "label") <- if (isTRUE(ext$interval)) "Turnbull" else "Kaplan-Meier"
    return(f)
  }
  rt <- ext$ratetable
  if (is.null(rt) || !requireNamespace("relsurv", quietly = TRUE)) return(NULL)
  fr <- fit$frame[rows, , drop = FALSE]
  dims <- names(dimnames(rt))
  df <- data.frame(time = as.double(y[, 1L]), status = as.double(y[, 2L]))
  for (d in dims) df[[d]] <- fr[[paste0("(rmap.", d, ")")]]
  rmap <- as.call(c(quote(list), stats::setNames(lapply(dims, as.name), dims)))
  f <- tryCatch(suppressWarnings(do.call(relsurv::rs.surv, list(
    survival::Surv(time, status) ~ 1, data = df, ratetable = rt, rmap = rmap,
    method = "pohar-perme"))), error = function(e) NULL)
  if (!is.null(f)) attr(f, "label") <- "Pohar-Perme"
  f
}

# Background survival S*(t) of each row (of `newdata`, or of the fit's data
# when NULL) at `times`, from the fit's ratetable: a rows x times matrix.
.ptcm_ext_background_survival <- function(fit, newdata, times) {
  ext <- fit$model$extension
  if (!isTRUE(ext$background) || is.null(ext$ratetable))
    .ptcm_input_error(paste("needs a fit with a ratetable in `bhazard` (a column of rates",
                            "gives the background hazard at the exit times only)"),
                      arg = "allcause")
  rt <- ext$ratetable
  dims <- names(dimnames(rt))
  el <- as.list(ext$rmap)[-1L]
  labels <- vapply(el[dims], deparse1, "")
  if (is.null(newdata)) {
    rm <- stats::setNames(lapply(dims, function(d) fit$frame[[paste0("(rmap.", d, ")")]]), dims)
    n <- length(rm[[1L]])
  } else {
    env <- environment(fit$formula)
    n <- nrow(newdata)
    rm <- stats::setNames(lapply(dims, function(d) {
      # the mapping's variables come from newdata (a single value of the
      # formula's environment, such as a constant, may serve too)
      absent <- setdiff(all.vars(el[[d]]), names(newdata))
      absent <- absent[!vapply(absent, function(v) length(get0(v, envir = env)) == 1L, NA)]
      if (length(absent))
        .ptcm_input_error(sprintf("has no column %s, which rmap's `%s` (%s) needs",
                                  paste0("`", absent, "`", collapse = ", "), d, labels[[d]]),
                          arg = "newdata")
      tryCatch(eval(el[[d]], newdata, env), error = function(e)
        .ptcm_input_error(sprintf("needs the variables of rmap's `%s` (%s): %s",
                                  d, labels[[d]], conditionMessage(e)), arg = "newdata"))
    }), dims)
  }
  # the values as the fit took them, the factor dimensions with the table's
  # own levels (the fit matches level names in any case and codes 1, 2, ...)
  vals <- .ptcm_check_rmap(rt, rm, n, if (is.null(newdata)) "rmap" else "newdata", labels)
  type <- attr(rt, "type")
  for (j in which(type == 1))
    rm[[j]] <- factor(dimnames(rt)[[j]][vals[[j]]], levels = dimnames(rt)[[j]])
  out <- matrix(1, n, length(times))
  for (j in seq_along(times)) {
    if (times[j] <= 0) next
    df <- as.data.frame(rm, stringsAsFactors = FALSE)
    df$.t <- times[j]
    rmap <- as.call(c(quote(list), stats::setNames(lapply(dims, as.name), dims)))
    s <- do.call(survival::survexp, list(.t ~ 1, data = df, ratetable = rt, rmap = rmap,
                                         method = "individual.s"))
    out[, j] <- s
  }
  out
}
