# Population tables: a `ratetable` such as survival::survexp.us or
# relsurv::slopop, rates per day by a few dimensions (age, calendar date,
# sex, ...), given in `bhazard` of ptcm() with `rmap` mapping each dimension
# to the data.  Everything that reads such a table is here: whether a value
# is one, the checks of a mapping and of its values, the rate of each row
# at given times, the expected survival and cumulative hazard of rows, and
# the net survival estimate of its data.  The rest of the package hands a
# table and a mapping to these functions and knows nothing of the table's
# attributes.
#
# A mapping (`rmap` below) is a named list with the values of every
# dimension, one per row: age in days at the start of follow-up, the
# calendar date of the start, a factor dimension by level name or code.
# Follow-up times are in days, from the start of follow-up.

# Whether `x`, the value of `bhazard`, is a population table.
.ptcm_rt_is <- function(x) inherits(x, "ratetable")

# The names of a table's dimensions, the ones a mapping must name (NULL for
# no table).
.ptcm_rt_dims <- function(rt) names(dimnames(rt))

# How the table reads its dimensions: their names, the levels of each, the
# kind of each ("factor", "date" or "number") and the cuts of the others in
# days (since 1970-01-01 for a date), as they are compared with a row's
# values.  A table with no kind for each dimension is not one.
.ptcm_rt_layout <- function(rt) {
  dn <- dimnames(rt)
  dims <- names(dn)
  type <- attr(rt, "type")
  if (is.null(type) || length(type) != length(dims))
    .ptcm_input_error("has no dimension types; is it a ratetable?", arg = "ratetable")
  kind <- ifelse(type == 1, "factor", ifelse(type %in% c(3, 4), "date", "number"))
  cuts <- attr(rt, "cutpoints")
  cuts <- lapply(seq_along(dims), function(j)
    if (kind[j] == "date") .ptcm_days(cuts[[j]]) else as.numeric(cuts[[j]]))
  list(dims = dims, levels = dn, kind = kind, cuts = cuts, us = any(type == 4),
       dimid = attr(rt, "dimid") %||% dims)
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

# The one check that a mapping names every dimension of the table:
# `mapped` holds the names it gives (of the call's list(), or of a list of
# values).  Returns the dimensions.
.ptcm_rt_check_mapped <- function(rt, mapped, arg = "rmap") {
  dims <- .ptcm_rt_dims(rt)
  missing <- setdiff(dims, mapped)
  if (length(missing))
    .ptcm_input_error(paste0("does not map the ratetable dimension(s) ",
                             paste(missing, collapse = ", "), "; it must map ",
                             paste(dims, collapse = ", ")), arg = arg)
  invisible(dims)
}

# The values mapped to a table's dimensions, checked against the table:
# one per row (`n`), none missing; a factor dimension (such as sex) by level
# name or code 1 to the number of levels; an age in days, finite and not
# negative; a date as a Date (or POSIXt, or the "date" class), not a bare
# calendar year.  `rmap` is a named list of the values of every dimension,
# `labels` the expressions they were mapped from (named by dimension; the
# messages name both), `arg` the argument named in errors.  Returns the
# values as the table indexes them: the level number of a factor dimension,
# days (since 1970-01-01 for a date) otherwise.
.ptcm_rt_check_rmap <- function(rt, rmap, n, arg = "rmap", labels = NULL) {
  lay <- .ptcm_rt_layout(rt)
  dims <- lay$dims
  out <- stats::setNames(vector("list", length(dims)), dims)
  for (j in seq_along(dims)) {
    lab <- labels[[dims[j]]]
    what <- if (is.null(lab) || identical(lab, dims[j])) sprintf("`%s`", dims[j])
            else sprintf("`%s` (%s)", dims[j], lab)
    v <- rmap[[dims[j]]]
    if (length(v) != n)
      .ptcm_input_error(sprintf("%s has %d values for %d observations", what, length(v), n),
                        arg = arg)
    if (anyNA(v))
      .ptcm_input_error(sprintf("%s has missing values", what), arg = arg)
    out[[j]] <- switch(lay$kind[j],
      factor = .ptcm_rt_check_level(v, n, lay$levels[[j]], what, arg),
      date = .ptcm_rt_check_date(v, what, arg),
      .ptcm_rt_check_number(v, lay$cuts[[j]], what, dims[j], lab, arg))
  }
  out
}

# The level numbers of the values `v` of a factor dimension with levels
# `lev` (by name in any case, or by code); `what` names the values in the
# messages, `arg` the argument.
.ptcm_rt_check_level <- function(v, n, lev, what, arg) {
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
  k
}

# The days since 1970-01-01 of the values `v` of a date dimension.
.ptcm_rt_check_date <- function(v, what, arg) {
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
  days
}

# The values `v` of a numeric dimension `dim` (such as age in days) with
# cuts `cp`, mapped from the expression `lab` (or NULL).
.ptcm_rt_check_number <- function(v, cp, what, dim, lab, arg) {
  if (!is.numeric(v))
    .ptcm_input_error(sprintf("%s must be numeric (days)", what), arg = arg)
  v <- as.numeric(v)
  if (any(!is.finite(v)))
    .ptcm_input_error(sprintf("%s must be finite (found %s)", what,
                              paste(utils::head(unique(v[!is.finite(v)]), 3L), collapse = ", ")),
                      arg = arg)
  if (length(cp) && cp[1L] >= 0 && any(v < 0))
    .ptcm_input_error(sprintf("%s must be 0 or more (found %d negative value(s))", what,
                              sum(v < 0)), arg = arg)
  # the table counts this dimension in days (survexp.us and slopop: age in
  # days, their rows a year = 365.25 days apart); values all below 150
  # are years, unless they are days by construction
  if (length(cp) > 1L && max(cp) > 3650 && max(v) < 150 && !.ptcm_rt_days_given(v, lab))
    .ptcm_input_error(sprintf(paste0("%s looks like years (every value is below 150), but ",
                                     "the ratetable counts %s in days; %s (for ages that ",
                                     "are days below 150, such as newborns, set ",
                                     "options(corvane.ratetable_days = TRUE))"), what, dim,
                              if (arg == "rmap")
                                sprintf("map it in days, as in %s = %s * 365.241", dim,
                                        if (is.null(lab)) dim else lab)
                              else "give it in days (years * 365.241)"), arg = arg)
  v
}

# Follow-up times `exit` against a table that counts days: a population
# cure model needs years of follow-up, so times all within 30 are most
# likely years (or months), which the table would read as days and so
# take nearly no population mortality.  Only a warning, as a study may
# have a short follow-up in days; options(corvane.ratetable_days = TRUE)
# says the times are days.
.ptcm_rt_check_followup <- function(rt, exit) {
  lay <- .ptcm_rt_layout(rt)
  days <- any(vapply(seq_along(lay$dims), function(j)
    lay$kind[j] != "factor" && length(lay$cuts[[j]]) > 1L && max(lay$cuts[[j]]) > 3650, NA))
  top <- suppressWarnings(max(exit, na.rm = TRUE))
  if (days && is.finite(top) && top <= 30 && !isTRUE(getOption("corvane.ratetable_days")))
    .corvane_warning("corvane_units_warning", sprintf(paste0(
      "the follow-up times are all %g or less, but the ratetable counts days: are they ",
      "years? The times are taken as days; give years * 365.241 (or set ",
      "options(corvane.ratetable_days = TRUE) if they are days)"), signif(top, 3)),
      arg = "formula")
  invisible(NULL)
}

# Whether values `v` of a dimension the table counts in days, mapped from
# the expression `lab`, are days although all are small: the user says so
# (options(corvane.ratetable_days = TRUE)), every value is 0 (age 0 is
# 0 in any unit), or the mapping converts to days itself (x * 365.241).
.ptcm_rt_days_given <- function(v, lab = NULL)
  isTRUE(getOption("corvane.ratetable_days")) || all(v == 0) ||
    (!is.null(lab) && grepl("365", lab, fixed = TRUE))

# The values of a table's dimensions as the table reads them, its own time
# of each row's age and date.  A US-style table (such as
# survival::survexp.us) moves each row's calendar time back by the days
# from New Year to its birthday, so that the year of the table changes on
# the birthday, together with the age; that is how survival::survexp()
# reads such a table.  `vals` holds the values in days for age and dates
# (those of .ptcm_rt_check_rmap()).
.ptcm_rt_table_time <- function(rt, vals) {
  lay <- .ptcm_rt_layout(rt)
  if (!lay$us) return(vals)
  ya <- match(c("year", "age"), lay$dimid)
  if (anyNA(ya))
    .ptcm_input_error("has a US-style year dimension but no `age` and `year`", arg = "ratetable")
  born <- as.Date("1970-01-01") + (vals[[ya[1L]]] - vals[[ya[2L]]])
  offset <- as.numeric(born - as.Date(paste0(format(born, "%Y"), "-01-01")))
  vals[[ya[1L]]] <- vals[[ya[1L]]] - offset
  vals
}

# The rate per day of each row at its time `times` (days of follow-up, one
# per row) from the table, with `rmap` the row's mapping (checked here;
# `labels` name its expressions in the messages).  Age and date advance
# with the follow-up time; a value beyond the table takes its last row.
.ptcm_rt_hazard <- function(rt, rmap, times, labels = NULL) {
  if (!.ptcm_rt_is(rt))
    .ptcm_input_error("must be a ratetable such as survival::survexp.us", arg = "ratetable")
  lay <- .ptcm_rt_layout(rt)
  dims <- lay$dims
  if (!is.list(rmap) || is.null(names(rmap)))
    .ptcm_input_error(paste0("must be a named list mapping the ratetable's dimensions (",
                             paste(dims, collapse = ", "), ") to the data"), arg = "rmap")
  .ptcm_rt_check_mapped(rt, names(rmap))
  n <- length(times)
  vals <- .ptcm_rt_table_time(rt, .ptcm_rt_check_rmap(rt, rmap, n, "rmap", labels))
  index <- matrix(0L, n, length(dims))
  for (j in seq_along(dims)) {
    index[, j] <- if (lay$kind[j] == "factor") vals[[j]]
                  else pmax(findInterval(vals[[j]] + times, lay$cuts[[j]]), 1L)
  }
  as.double(unclass(rt)[index])
}

# The expected survival S*(t) of each row (its mapping `rmap`, `n` rows,
# checked against the table with `arg` and `labels` for the messages) at
# every one of `times`: a rows x times matrix, 1 at the times <= 0.
.ptcm_rt_survival <- function(rt, rmap, n, times, arg = "rmap", labels = NULL) {
  lay <- .ptcm_rt_layout(rt)
  # the values as the fit took them, the factor dimensions with the table's
  # own levels (the fit matches level names in any case and codes 1, 2, ...)
  vals <- .ptcm_rt_check_rmap(rt, rmap, n, arg, labels)
  for (j in which(lay$kind == "factor"))
    rmap[[j]] <- factor(lay$levels[[j]][vals[[j]]], levels = lay$levels[[j]])
  out <- matrix(1, n, length(times))
  for (j in seq_along(times)) {
    if (times[j] <= 0) next
    out[, j] <- .ptcm_rt_survexp(rt, rmap, times[j])
  }
  out
}

# The expected cumulative hazard -log S*(t_i) of each row at its own time
# `times[i]` (0 at a time <= 0).
.ptcm_rt_cumhaz <- function(rt, rmap, times) {
  s <- .ptcm_rt_survexp(rt, rmap, as.double(times))
  ifelse(times > 0, -log(s), 0)
}

# survival::survexp()'s survival of each row of the mapping `rmap` at time
# `t` (one, or one per row).
.ptcm_rt_survexp <- function(rt, rmap, t) {
  dims <- .ptcm_rt_dims(rt)
  df <- as.data.frame(rmap, stringsAsFactors = FALSE)
  df$.t <- t
  call_map <- as.call(c(quote(list), stats::setNames(lapply(dims, as.name), dims)))
  do.call(survival::survexp, list(.t ~ 1, data = df, ratetable = rt, rmap = call_map,
                                  method = "individual.s"))
}

# The population survival S*(u) of every row at the times `E` (days, from
# the start of follow-up, E[1] = 0), and its integral A(u) from 0 to u, from
# the table's rates per day, looked up as .ptcm_rt_hazard() looks them up
# (age and calendar time advancing with follow-up).  The rates are constant
# between the times at which a row's age or date crosses a cut of the
# table, so the row's own crossing times are added to the grid and both
# quantities are exact.  Returns list(S, A) of rows x times matrices; with a
# `horizon` (days), also Ainf, the integral up to it, and Send, S* there.
# With `by` (a group number 1, ..., G per row) the sums over the rows of
# each group instead (G rows; Send the largest), so that the memory used
# grows with the groups, not the rows.  Rows are taken `chunk` at a time.
.ptcm_rt_grid <- function(rt, rmap, E, horizon = NULL, by = NULL, chunk = 256L) {
  lay <- .ptcm_rt_layout(rt)
  dims <- lay$dims
  P <- sort(unique(c(E, horizon)))
  last <- max(P)
  n <- length(rmap[[1L]])
  np <- length(P)
  G <- if (is.null(by)) n else max(by)
  S <- A <- matrix(if (is.null(by)) NA_real_ else 0, G, np)
  Send <- if (is.null(by)) numeric(n) else 0
  cont <- which(lay$kind != "factor")
  # the crossing times of the cuts as the table reads a row's age and date
  # (.ptcm_rt_table_time(): a US-style table's year changes on the birthday)
  read <- .ptcm_rt_table_time(rt, lapply(stats::setNames(dims, dims), function(d)
    if (lay$kind[match(d, dims)] == "factor") rmap[[d]] else .ptcm_days(rmap[[d]])))
  for (r in split(seq_len(n), ceiling(seq_len(n) / chunk))) {
    nr <- length(r)
    id <- rep(seq_len(nr), each = np)
    u <- rep(P, nr)
    grid <- rep(TRUE, nr * np)
    for (j in cont) {
      bp <- outer(lay$cuts[[j]], read[[j]][r], function(c, v) c - v)
      keep <- bp > 0 & bp < last
      id <- c(id, col(bp)[keep])
      u <- c(u, bp[keep])
      grid <- c(grid, rep(FALSE, sum(keep)))
    }
    o <- order(id, u, !grid)
    id <- id[o]
    u <- u[o]
    grid <- grid[o]
    first <- !duplicated(id)
    du <- u - c(0, u[-length(u)])
    du[first] <- u[first]
    rm <- lapply(rmap, function(v) v[r][id])
    rate <- .ptcm_rt_hazard(rt, rm, u - du / 2)
    inc <- rate * du
    # cumulative sums within each row
    within <- function(x) {
      cs <- cumsum(x)
      cs - rep((cs - x)[first], tabulate(id, nr))
    }
    H <- within(inc)
    Hprev <- H - inc
    ainc <- ifelse(inc > 0, exp(-Hprev) * -expm1(-inc) / ifelse(rate > 0, rate, 1),
                   exp(-Hprev) * du)
    Acum <- within(ainc)
    Sr <- matrix(exp(-H[grid]), nr, np, byrow = TRUE)
    Ar <- matrix(Acum[grid], nr, np, byrow = TRUE)
    if (is.null(by)) {
      S[r, ] <- Sr
      A[r, ] <- Ar
      Send[r] <- Sr[, np]
    } else {
      # sums of the chunk's rows by group, added to those of the groups
      gr <- by[r]
      u <- sort(unique(gr))
      S[u, ] <- S[u, , drop = FALSE] + rowsum(Sr, gr)
      A[u, ] <- A[u, , drop = FALSE] + rowsum(Ar, gr)
      Send <- max(Send, Sr[, np])
    }
  }
  at <- match(E, P)
  out <- list(S = S[, at, drop = FALSE], A = A[, at, drop = FALSE])
  if (!is.null(horizon)) {
    out$Ainf <- A[, np]
    out$Send <- Send
  }
  out
}

# The Pohar-Perme estimate of net survival (relsurv::rs.surv) of rows
# followed to `time` (days) with event indicator `status`, their mapping
# `rmap`; NULL where relsurv is not installed or the estimate fails.
.ptcm_rt_net_survival <- function(rt, rmap, time, status) {
  if (!requireNamespace("relsurv", quietly = TRUE)) return(NULL)
  dims <- .ptcm_rt_dims(rt)
  df <- data.frame(time = time, status = status)
  for (d in dims) df[[d]] <- rmap[[d]]
  call_map <- as.call(c(quote(list), stats::setNames(lapply(dims, as.name), dims)))
  tryCatch(suppressWarnings(do.call(relsurv::rs.surv, list(
    survival::Surv(time, status) ~ 1, data = df, ratetable = rt, rmap = call_map,
    method = "pohar-perme"))), error = function(e) NULL)
}

# The model frame keeps each dimension's values as an extra variable,
# (rmap.<dimension>), so that they lose the same rows as the model's
# variables: the names of those variables, and the mapping they hold.
.ptcm_rt_frame_names <- function(dims) paste0("rmap.", dims)
.ptcm_rt_frame_rmap <- function(rt, frame) {
  dims <- .ptcm_rt_dims(rt)
  stats::setNames(lapply(dims, function(d) frame[[paste0("(", .ptcm_rt_frame_names(d), ")")]]),
                  dims)
}

# The population table of a fit, NULL for a fit without one (none, or a
# background hazard given as rates).
.ptcm_fit_table <- function(fit) {
  ext <- fit$model$extension
  if (isTRUE(ext$background)) ext$ratetable
}

# The expressions of the fit's mapping, deparsed and named by dimension.
.ptcm_rmap_labels <- function(fit) {
  el <- as.list(fit$model$extension$rmap)[-1L]
  vapply(el[.ptcm_rt_dims(fit$model$extension$ratetable)], deparse1, "")
}

# The mapping of the rows of `data` for a fit with a table: the model
# frame's (rmap.*) columns when `evaluated`, otherwise the fit's rmap
# expressions evaluated in `data`.  With `columns`, the variables of an
# expression must be columns of `data` (or single values of the formula's
# environment, such as a constant), and a missing one is named.
.ptcm_rmap_values <- function(fit, data, evaluated, columns = FALSE) {
  ext <- fit$model$extension
  dims <- .ptcm_rt_dims(ext$ratetable)
  if (evaluated) return(.ptcm_rt_frame_rmap(ext$ratetable, data))
  el <- as.list(ext$rmap)[-1L]
  env <- environment(fit$formula)
  stats::setNames(lapply(dims, function(d) {
    if (columns) {
      absent <- setdiff(all.vars(el[[d]]), names(data))
      absent <- absent[!vapply(absent, function(v) length(get0(v, envir = env)) == 1L, NA)]
      if (length(absent))
        .ptcm_input_error(sprintf("has no column %s, which rmap's `%s` (%s) needs",
                                  paste0("`", absent, "`", collapse = ", "), d,
                                  deparse1(el[[d]])), arg = "newdata")
    }
    tryCatch(eval(el[[d]], data, env),
             error = function(e) .ptcm_input_error(sprintf(
               "needs the variables of rmap's `%s` (%s): %s", d, deparse1(el[[d]]),
               conditionMessage(e)), arg = "newdata"))
  }), dims)
}
