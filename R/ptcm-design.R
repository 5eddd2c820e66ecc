# Model frame, design matrices, internal scaling and the integration grid.

# Builds the model frame of both parts from the caller's arguments.  Both
# formulas' variables go into one frame, so that a row dropped for a missing
# value is dropped for both parts.  `mcall` is the matched call of ptcm(),
# `env` the frame it was called from.
.ptcm_model_frame <- function(formula, short, data, mcall, env) {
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

  mf <- mcall[c(1L, match(c("data", "subset", "na.action"), names(mcall), 0L))]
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
  list(frame = frame, formula = formula, short = short)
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

# Terms of one part with the data-dependent variable transforms (predvars)
# and data classes copied from the terms of the full model frame, so that
# newdata is evaluated the way the fitting data were.
.ptcm_part_terms <- function(f, frame_terms) {
  tt <- stats::delete.response(stats::terms(f))
  attr(tt, "intercept") <- 1L
  vars_all <- vapply(as.list(attr(frame_terms, "variables"))[-1L], deparse1, "")
  pv_all <- as.list(attr(frame_terms, "predvars"))[-1L]
  vars <- as.list(attr(tt, "variables"))[-1L]
  idx <- match(vapply(vars, deparse1, ""), vars_all)
  if (length(vars) && !anyNA(idx) && length(pv_all) == length(vars_all))
    attr(tt, "predvars") <- as.call(c(quote(list), pv_all[idx]))
  dc <- attr(frame_terms, "dataClasses")
  if (!is.null(dc)) attr(tt, "dataClasses") <- dc[names(dc) %in% vapply(vars, deparse1, "")]
  tt
}

# Design matrix of one part from a model frame; the short-term part is coded
# as if it had an intercept (so factors get treatment contrasts) and the
# intercept column is then dropped, since the baseline hazard carries it.
.ptcm_part_matrix <- function(tt, frame, contrasts = NULL, keep_intercept = TRUE, arg = "formula") {
  X <- tryCatch(stats::model.matrix(tt, frame, contrasts.arg = contrasts),
                error = function(e) .ptcm_input_error(paste("could not build the design matrix:",
                                                            conditionMessage(e)), arg))
  ctr <- attr(X, "contrasts")
  if (!keep_intercept) {
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  }
  attr(X, "contrasts") <- ctr
  X
}

# Checks one design (without its intercept) and returns centre and scale of
# its columns.  `with_intercept` says whether the rank check includes a
# constant column (always true: in the short-term part the baseline hazard
# plays the intercept's role).
.ptcm_scaling <- function(X, arg) {
  if (!ncol(X)) return(list(center = stats::setNames(double(0), character(0)),
                            scale = stats::setNames(double(0), character(0))))
  storage.mode(X) <- "double"
  bad <- colnames(X)[colSums(!is.finite(X)) > 0]
  if (length(bad))
    .ptcm_input_error(sprintf("covariate column %s has missing, NaN or infinite values",
                              paste0("'", bad, "'", collapse = ", ")), arg)
  center <- colMeans(X)
  scale <- sqrt(colSums(sweep(X, 2L, center)^2) / max(1, nrow(X) - 1L))
  bad <- colnames(X)[!is.finite(center) | !is.finite(scale)]
  if (length(bad))
    .ptcm_input_error(sprintf("covariate column %s has values too large to handle",
                              paste0("'", bad, "'", collapse = ", ")), arg)
  const <- colnames(X)[scale <= 1e-10 * pmax(1, abs(center)) | scale == 0]
  if (length(const))
    .ptcm_input_error(sprintf("covariate column %s is constant in the data used for the fit",
                              paste0("'", const, "'", collapse = ", ")), arg)
  Xs <- cbind(1, sweep(sweep(X, 2L, center), 2L, scale, "/"))
  q <- qr(Xs, tol = 1e-9)
  if (q$rank < ncol(Xs)) {
    alias <- colnames(X)[q$pivot[(q$rank + 1L):ncol(Xs)] - 1L]
    alias <- alias[!is.na(alias)]
    .ptcm_input_error(sprintf("the design does not have full column rank (together with the intercept); column %s is a linear combination of the others",
                              paste0("'", alias, "'", collapse = ", ")), arg)
  }
  list(center = center, scale = scale)
}

.ptcm_apply_scaling <- function(X, center, scale) {
  if (!ncol(X)) return(matrix(0, nrow(X), 0L))
  attr(X, "contrasts") <- NULL
  attr(X, "assign") <- NULL
  storage.mode(X) <- "double"
  sweep(sweep(X, 2L, center), 2L, scale, "/")
}

#' Internal design matrices of a fit
#'
#' @param fit a `ptcm` fit.
#' @param newdata a data frame with the covariates of both parts, or `NULL`
#'   for the data of the fit.
#' @return list(X = long-term design with intercept column, centred and
#'   scaled like the fit; Z = short-term design, possibly with 0 columns).
#' @keywords internal
#' @noRd
.ptcm_design <- function(fit, newdata = NULL) {
  if (is.null(newdata)) {
    frame <- fit$model
  } else {
    if (!is.data.frame(newdata))
      .ptcm_input_error("must be a data frame", "newdata")
    tt_all <- fit$terms$long
    if (!is.null(fit$terms$short)) {
      tt_all <- .ptcm_join_terms(fit$terms$long, fit$terms$short)
    }
    frame <- tryCatch(
      stats::model.frame(tt_all, newdata, na.action = stats::na.pass,
                         xlev = c(fit$xlevels$long, fit$xlevels$short)),
      error = function(e) .ptcm_input_error(paste("could not evaluate the covariates:",
                                                  conditionMessage(e)), "newdata"))
  }
  Xl <- .ptcm_part_matrix(fit$terms$long, frame, fit$contrasts$long, TRUE, "newdata")
  Xl <- Xl[, colnames(Xl) != "(Intercept)", drop = FALSE]
  X <- cbind("(Intercept)" = 1,
             .ptcm_apply_scaling(Xl, fit$internal$center$long, fit$internal$scale$long))
  if (is.null(fit$terms$short)) {
    Z <- matrix(0, nrow(X), 0L)
  } else {
    Zs <- .ptcm_part_matrix(fit$terms$short, frame, fit$contrasts$short, FALSE, "newdata")
    Z <- .ptcm_apply_scaling(Zs, fit$internal$center$short, fit$internal$scale$short)
  }
  colnames(X) <- fit$long_names
  colnames(Z) <- fit$short_names
  list(X = X, Z = Z)
}

# Terms that evaluate the variables of both parts (for model.frame on newdata).
.ptcm_join_terms <- function(tl, ts) {
  f <- stats::reformulate(c(attr(tl, "term.labels"), attr(ts, "term.labels"), "1"))
  tt <- stats::terms(f)
  vl <- as.list(attr(tl, "variables"))[-1L]
  vs <- as.list(attr(ts, "variables"))[-1L]
  pl <- as.list(attr(tl, "predvars"))[-1L]
  ps <- as.list(attr(ts, "predvars"))[-1L]
  if (length(pl) != length(vl)) pl <- vl
  if (length(ps) != length(vs)) ps <- vs
  nm <- c(vapply(vl, deparse1, ""), vapply(vs, deparse1, ""))
  pv <- c(pl, ps)
  want <- vapply(as.list(attr(tt, "variables"))[-1L], deparse1, "")
  idx <- match(want, nm)
  if (!anyNA(idx)) attr(tt, "predvars") <- as.call(c(quote(list), pv[idx]))
  environment(tt) <- environment(tl)
  tt
}

# The integration grid on the internal time scale.  Internal time is user
# time divided by the largest observed time, so it lies in (0, 1] and the
# spline domain is [0, 1].  The domain is cut into `ngrid` cells of width
# gridstep = 1 / ngrid; grid point k is the midpoint of cell k.  A time u
# takes the grid index round(u / gridstep), the grid point whose cell ends
# nearest to u, so the midpoint sum up to and including that point covers
# [0, k * gridstep] with |k * gridstep - u| <= gridstep / 2; times in the
# first half cell take index 1.
.ptcm_grid <- function(ngrid, xr = 1) {
  gridstep <- xr / ngrid
  list(xl = 0, xr = xr, ngrid = as.integer(ngrid), gridstep = gridstep,
       grid = (seq_len(ngrid) - 0.5) * gridstep)
}

.ptcm_index <- function(u, gridstep, ngrid) {
  k <- floor(u / gridstep + 0.5)
  k[!is.finite(k)] <- NA
  as.integer(pmin(pmax(k, 1), ngrid))
}

#' Grid index of user-scale times
#'
#' @param fit a `ptcm` fit.
#' @param time_user times in the units of the fitted data.
#' @return integer grid indices in 1..ngrid, the rule the fit used for its
#'   data; times beyond the spline domain take the last index.
#' @keywords internal
#' @noRd
.ptcm_grid_index <- function(fit, time_user) {
  sp <- fit$internal$spline
  .ptcm_index(as.double(time_user) / fit$internal$time_scale, sp$gridstep, sp$ngrid)
}

# Penalty matrix of the spline coefficients.
.ptcm_penalty <- function(nseg, order) {
  ncoef <- nseg + 3L
  out <- .C("penmat_", degree = 3L, nseg = as.integer(nseg), d = as.integer(order),
            K = double(ncoef * ncoef), PACKAGE = "Corvane")
  matrix(out$K, ncoef, ncoef)
}

# Cubic B-spline basis of the library at internal times.
.ptcm_basis <- function(x, xl, xr, nseg) {
  x <- as.double(x)
  out <- .C("cubicbsplines_", x = x, npoints = length(x), xl = as.double(xl),
            xr = as.double(xr), nseg = as.integer(nseg),
            B = double(length(x) * (nseg + 3L)), NAOK = TRUE, PACKAGE = "Corvane")
  matrix(out$B, length(x), nseg + 3L)
}
