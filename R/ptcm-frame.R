# Building the model frame: the stage of ptcm() that evaluates the formulas,
# the data, `subset` and `na.action`, refuses what the model cannot take and
# checks the response.

# Returns list(frame, formula, short, y, time, status, n, nevent): the model
# frame of both parts, the two formulas (with a '.' expanded), the Surv
# response, its times and 0/1 status as doubles.  `data` and `na.action` may
# be missing, as in ptcm(); `mcall` is the matched call of ptcm() (see
# .ptcm_expand_call()), `env` the frame it was called from and `args` the
# frame of ptcm() itself, whose arguments give the background rates when
# they cannot be evaluated in the data.
.ptcm_build_frame <- function(formula, short, data, na.action, mcall, env, args = NULL) {
  formula <- tryCatch(formula, error = function(e)
    .ptcm_input_error(paste("could not be evaluated:", conditionMessage(e)), "formula"))
  short <- tryCatch(short, error = function(e)
    .ptcm_input_error(paste("could not be evaluated:", conditionMessage(e)), "short"))
  if (missing(data)) data <- NULL
  else data <- tryCatch(data, error = function(e)
    .ptcm_input_error(paste("could not be evaluated:", conditionMessage(e)), "data"))
  if (!is.null(data) && !is.data.frame(data) && !is.list(data) && !is.environment(data))
    .ptcm_input_error("must be a data frame", "data")
  if (!missing(na.action)) {
    na_fun <- tryCatch(match.fun(na.action), error = function(e) NULL)
    if (is.null(na_fun))
      .ptcm_input_error("must be a function such as na.omit or na.fail, or the name of one",
                        "na.action")
  }
  if (is.data.frame(data) && nrow(data) == 0L)
    .ptcm_input_error("has no rows", "data")
  mf <- .ptcm_model_frame(formula, short, data, mcall, env, args)
  # rows of weight 0 are not data (R/weights.R)
  mf$frame <- .ptcm_drop_weightless(mf$frame)
  formula <- mf$formula
  y <- stats::model.response(mf$frame)
  if (!inherits(y, "Surv"))
    .ptcm_input_error("the response must be a survival::Surv(time, status) object", "formula")
  # Delayed entry and interval censoring: exit times, status and the
  # extension times (R/extended-data.R).
  ext <- .ptcm_extended_response(y)
  tname <- .ptcm_response_name(formula, if (ext$type == "counting") 3L else 2L, "time")
  sname <- .ptcm_response_name(formula, if (ext$type == "counting") 4L else 3L, "status")
  n <- nrow(y)
  if (n == 0L) .ptcm_input_error("no observations are left after subset and na.action", "data")
  time <- as.double(ext$exit)
  status <- as.double(ext$status)
  if (ext$type == "interval") {
    # a right-censored row of type interval2 has its left end as exit time
    tname <- "formula"
    sname <- "formula"
  }
  if (any(!is.finite(time)))
    .ptcm_input_error(sprintf("the times in '%s' must be finite (NaN or infinite values found)", tname), tname)
  if (any(time <= 0))
    .ptcm_input_error(sprintf("the times in '%s' must be > 0 (found %d value(s) <= 0)",
                              tname, sum(time <= 0)), tname)
  if (any(!status %in% c(0, 1)))
    .ptcm_input_error(sprintf("the event indicator '%s' must be 0/1 or logical", sname), sname)
  # an interval-censored observation is an event known up to its interval
  nevent <- as.integer(sum(status) + if (is.null(ext$left)) 0 else sum(!is.na(ext$left)))
  if (nevent == 0L) .ptcm_input_error(sprintf("the data have no events ('%s' is 0 for every row)", sname), sname)
  bg <- .ptcm_extended_background(mf$frame, time, n, mf$background)
  list(frame = mf$frame, formula = formula, short = mf$short, y = y, time = time,
       status = status, n = n, nevent = nevent,
       ext = if (ext$type != "right" || !is.null(bg))
         c(ext, list(bhazard = bg, ratetable = mf$background$ratetable)))
}

# Name of the time or status variable of the response, for messages.
.ptcm_response_name <- function(formula, pos, fallback) {
  lhs <- formula[[2L]]
  if (is.call(lhs) && length(lhs) >= pos) deparse1(lhs[[pos]]) else fallback
}

# The matched call of ptcm() with every argument as the caller wrote it.  An
# argument that a wrapper passes on through its `...` appears in the matched
# call as ..1, ..2, ..., which mean nothing outside the wrapper; `env`, the
# frame of ptcm(), holds the expression each argument was written as.  So
# expressions in the data's columns (subset, bhazard, rmap) can be
# evaluated in the data, and update() can repeat the call.
.ptcm_expand_call <- function(mcall, env) {
  for (nm in names(mcall)[-1L]) {
    e <- mcall[[nm]]
    if (is.name(e) && grepl("^[.][.][0-9]+$", as.character(e)))
      mcall[[nm]] <- eval(call("substitute", as.name(nm)), env)
  }
  mcall
}

# Builds the model frame of both parts from the caller's arguments.  Both
# formulas' variables go into one frame, so that a row dropped for a missing
# value is dropped for both parts.  `mcall` is the matched call of ptcm(),
# `env` the frame it was called from, `args` the frame of ptcm().
.ptcm_model_frame <- function(formula, short, data, mcall, env, args = NULL) {
  if (missing(formula) || !inherits(formula, "formula") || length(formula) != 3L)
    .ptcm_input_error("must be a two-sided formula such as survival::Surv(time, status) ~ x",
                      "formula")
  if (!is.null(short) && (!inherits(short, "formula") || length(short) != 2L))
    .ptcm_input_error("must be NULL or a one-sided formula such as ~ z1 + z2", "short")
  # A '.' stands for every column of the data not in the response.
  if (is.data.frame(data)) {
    formula <- .ptcm_expand_dot(formula, data, "formula")
    if (!is.null(short)) short <- .ptcm_expand_dot(short, data, "short")
  }
  rhs <- formula[[3L]]
  if (!is.null(short)) rhs <- call("+", rhs, short[[2L]])
  combined <- formula
  combined[[3L]] <- rhs
  tl <- .ptcm_terms(formula, "formula")
  if (attr(tl, "intercept") == 0L)
    .ptcm_input_error("the long-term part always has an intercept (it carries the cure fraction); remove the '- 1' or '+ 0'",
                      "formula")
  if (!is.null(short)) {
    ts <- .ptcm_terms(short, "short")
    if (attr(ts, "response") != 0L)
      .ptcm_input_error("must be one-sided (no response)", "short")
  }
  .ptcm_terms(combined, "formula")
  .ptcm_check_unique_columns(data, unique(c(all.vars(combined),
                                            all.vars(as.call(as.list(mcall)[names(mcall) != "data"])))),
                             "data")
  for (part in list(list(tl, "formula"), if (!is.null(short)) list(ts, "short"))) {
    if (is.null(part)) next
    tt <- part[[1L]]
    if (!is.null(attr(tt, "offset")))
      .ptcm_input_error("offset() terms are not supported", part[[2L]])
    vars <- as.list(attr(tt, "variables"))[-1L]
    special <- vapply(vars, .ptcm_is_special, NA)
    if (any(special))
      .ptcm_input_error(sprintf("the term %s is not supported here (stratification, clustering, time-transformed and penalised terms are not part of this model)",
                                paste0("'", vapply(vars[special], deparse1, ""), "'",
                                       collapse = ", ")), part[[2L]])
  }

  # The data as evaluated already (the expression may name a variable of the
  # caller's caller, passed on through a wrapper); `subset` is evaluated by
  # model.frame() in the data.
  # (`weights`, when given, the checked values of .ptcm_weighted_input())
  mf <- mcall[c(1L, match(c("subset", "na.action", "weights"), names(mcall), 0L))]
  if (!is.null(data)) mf$data <- data
  # The background rates and the ratetable's mapping, evaluated in the data,
  # lose the same rows as the model's variables (R/extended-data.R).
  background <- .ptcm_extended_frame_args(mcall, data, env, args)
  for (nm in names(background$extras)) mf[[nm]] <- background$extras[[nm]]
  .ptcm_extended_check_lhs(formula, data, env)
  mf$formula <- combined
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frame <- withCallingHandlers(
    tryCatch(eval(mf, env),
             corvane_input_error = function(e) stop(e),
             error = function(e) {
               msg <- conditionMessage(e)
               arg <- if (grepl("missing values|na\\.", msg)) "na.action"
                      else if (grepl("subset", msg)) "subset" else "formula"
               .ptcm_input_error(paste("could not build the model frame:", msg), arg)
             }),
    warning = function(w) {
      msg <- conditionMessage(w)
      arg <- if (grepl("status", msg, ignore.case = TRUE)) "status" else "formula"
      .ptcm_input_error(paste("evaluating the model gave a warning:", msg,
                              if (arg == "status") "(the event indicator must be 0/1 or logical)"),
                        arg)
    })
  list(frame = frame, formula = formula, short = short, background = background)
}

# The special terms of survival's Cox model: strata, clusters, time
# transforms and the penalised terms (splines, frailties, ridge).  A variable
# of a formula is one of them when its outermost call is one of these
# functions, written bare or as survival::name or survival:::name.
.ptcm_special_names <- c("strata", "cluster", "tt", "pspline", "ridge", "frailty",
                         "frailty.gamma", "frailty.gaussian", "frailty.t")

.ptcm_is_special <- function(e) {
  if (!is.call(e)) return(FALSE)
  fn <- e[[1L]]
  if (is.call(fn) && length(fn) == 3L &&
      (identical(fn[[1L]], as.name("::")) || identical(fn[[1L]], as.name(":::"))) &&
      identical(fn[[2L]], as.name("survival")))
    fn <- fn[[3L]]
  is.name(fn) && as.character(fn) %in% .ptcm_special_names
}

# Checks the covariate columns of the model frame that the design matrices
# cannot take or would code misleadingly: penalised terms (whatever function
# made them; they carry the class "coxph.penalty") and factors, character or
# logical columns with fewer than two distinct values among the rows used,
# which contrasts cannot code.  `parts` is a list of list(terms, arg).
.ptcm_check_frame <- function(frame, parts) {
  for (part in parts) {
    if (is.null(part)) next
    tt <- part[[1L]]
    arg <- part[[2L]]
    vars <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
    resp <- attr(tt, "response")
    if (resp > 0L) vars <- vars[-resp]
    vars <- vars[vars %in% names(frame)]
    for (v in vars) {
      x <- frame[[v]]
      if (inherits(x, "coxph.penalty"))
        .ptcm_input_error(sprintf("the term '%s' is a penalised term, which is not supported here",
                                  v), arg)
      if (is.factor(x) || is.character(x) || is.logical(x)) {
        vals <- if (is.factor(x)) levels(droplevels(x)) else unique(as.character(x[!is.na(x)]))
        kind <- if (is.factor(x)) "factor" else if (is.logical(x)) "logical column"
                else "character column"
        if (length(vals) < 2L)
          .ptcm_input_error(sprintf("the %s '%s' takes %s in the %d row(s) used for the fit; it needs at least two distinct values to be coded as a covariate (drop it, or check subset and na.action)",
                                    kind, v, if (length(vals)) sprintf("only the value '%s'", vals)
                                             else "no value", nrow(frame)), arg)
      }
    }
  }
  invisible(NULL)
}

.ptcm_expand_dot <- function(f, data, arg) {
  if (!"." %in% all.vars(f)) return(f)
  tt <- tryCatch(stats::terms(f, data = data), error = function(e)
    .ptcm_input_error(paste("is not a valid model formula:", conditionMessage(e)), arg))
  out <- stats::formula(tt)
  environment(out) <- environment(f)
  out
}

.ptcm_terms <- function(f, arg) {
  tryCatch(stats::terms(f),
           error = function(e) .ptcm_input_error(paste("is not a valid model formula:",
                                                       conditionMessage(e)), arg))
}
