# The one function that turns a model description (R/ptcm-describe.R) and
# a data frame into the model's matrices and internal times, with the coding
# of the columns and of the times it shares with the description.  It calls
# neither library, so that the run set-up and every method can build their
# matrices from here.

#' Design matrices and internal times of a model for a data frame
#'
#' @param model a "ptcm_model" description (`fit$model`).
#' @param data a data frame of the user's variables, evaluated through the
#'   terms of the model; or, with `evaluated = TRUE`, of model-frame
#'   variables (the model frame of the fit, or a covariate profile whose
#'   columns are named like the model frame's, such as `log(thickness)`).
#' @param evaluated whether `data` holds model-frame variables.
#' @param arg the argument named in errors.
#' @return list(X = long-term design with the intercept column, Z =
#'   short-term design (possibly 0 columns), both centred and scaled like the
#'   fitting data, n = the number of rows); when `data` holds the response
#'   (the model frame of the fit) also `time` (internal time), `status`,
#'   `gridindex` (the grid point of every time) and, for delayed entry and
#'   interval censoring, the indices of R/extended-data.R.
#' @keywords internal
#' @noRd
.ptcm_matrices <- function(model, data, evaluated = FALSE, arg = "newdata") {
  if (!is.data.frame(data)) .ptcm_input_error("must be a data frame", arg)
  xlev <- c(model$long$xlevels, model$short$xlevels)
  if (evaluated) {
    frame <- data
    for (v in intersect(names(xlev), names(frame)))
      if (is.character(frame[[v]])) frame[[v]] <- factor(frame[[v]], levels = xlev[[v]])
    # model.matrix() takes a data frame with a "terms" attribute as a model
    # frame and picks the columns of each part's variables from it.
    if (is.null(attr(frame, "terms"))) attr(frame, "terms") <- model$frame_terms
  } else {
    frame <- tryCatch(
      stats::model.frame(model$frame_terms, data, na.action = stats::na.pass, xlev = xlev),
      error = function(e) .ptcm_input_error(paste("could not evaluate the covariates:",
                                                  conditionMessage(e)), arg))
  }
  n <- nrow(frame)
  .ptcm_check_finite_frame(frame, model$response, arg)
  design <- function(p) {
    d <- model[[p]]
    if (is.null(d$terms)) return(matrix(0, n, 0L))
    X <- .ptcm_part_matrix(d$terms, frame, d$contrasts, arg)
    if (!identical(colnames(X), d$columns)) {
      if (!all(d$columns %in% colnames(X)))
        .ptcm_input_error(sprintf("gives the design columns %s where the fit has %s",
                                  paste0("'", colnames(X), "'", collapse = ", "),
                                  paste0("'", d$columns, "'", collapse = ", ")), arg)
      X <- X[, d$columns, drop = FALSE]
    }
    .ptcm_scale_columns(X, d$center, d$scale)
  }
  X <- cbind(1, design("long"))
  Z <- design("short")
  colnames(X) <- model$names$long
  colnames(Z) <- model$names$short
  big <- c(colnames(X)[colSums(is.infinite(X)) > 0], colnames(Z)[colSums(is.infinite(Z)) > 0])
  if (length(big))
    .ptcm_input_error(sprintf("gives the design column(s) %s values too large to handle",
                              paste0("'", unique(big), "'", collapse = ", ")), arg)
  out <- list(X = X, Z = Z, n = n)
  if (evaluated && !is.null(model$response) && model$response %in% names(frame)) {
    y <- frame[[model$response]]
    resp <- .ptcm_extended_response(y)
    time <- as.double(resp$exit)
    out$time <- time / model$time$scale
    out$status <- as.integer(resp$status)
    out$gridindex <- .ptcm_time_index(model, time)
    # delayed entry and interval censoring (R/extended-data.R)
    out <- c(out, .ptcm_extended_indices(resp, model$time$scale, model$spline$gridstep,
                                    model$spline$ngrid, out$gridindex))
  }
  out
}

# Covariates that are infinite (Inf, -Inf; such as log(0)) have no
# prediction: the variables of a model frame holding them are refused,
# named.  Missing values (NA, NaN) pass and give missing predictions.
.ptcm_check_finite_frame <- function(frame, response, arg) {
  for (v in setdiff(names(frame), response)) {
    x <- frame[[v]]
    if (!is.numeric(x)) next
    bad <- is.infinite(x)
    if (is.matrix(bad)) bad <- rowSums(bad) > 0
    if (any(bad))
      .ptcm_input_error(sprintf("covariate '%s' is infinite in row(s) %s; covariates must be finite",
                                v, paste(utils::head(which(bad), 5L), collapse = ", ")), arg)
  }
  invisible(NULL)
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

# Design matrix of one part from a model frame, without the intercept column.
# Both parts are coded with an intercept, so that factors get the contrasts
# of a model with one; the short-term part then drops it because the
# baseline hazard carries it, the long-term part because the sampler's
# design gets its own constant column.
.ptcm_part_matrix <- function(tt, frame, contrasts, arg) {
  X <- tryCatch(stats::model.matrix(tt, frame, contrasts.arg = contrasts),
                error = function(e) .ptcm_input_error(paste("could not build the design matrix:",
                                                            conditionMessage(e)), arg))
  ctr <- attr(X, "contrasts")
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  attr(X, "contrasts") <- ctr
  X
}

# Checks the covariate columns of one part (without the intercept) of the
# fitting data and returns their centres and scales.  The rank check
# includes a constant column: in the short-term part the baseline hazard
# plays the intercept's role.
.ptcm_scaling <- function(X, arg, w = NULL) {
  if (!ncol(X)) return(list(center = stats::setNames(double(0), character(0)),
                            scale = stats::setNames(double(0), character(0))))
  storage.mode(X) <- "double"
  bad <- colnames(X)[colSums(!is.finite(X)) > 0]
  if (length(bad))
    .ptcm_input_error(sprintf("covariate column %s has missing, NaN or infinite values",
                              paste0("'", bad, "'", collapse = ", ")), arg)
  # with case weights the moments of the data with each row repeated as
  # often as its weight says (R/weights.R)
  if (is.null(w)) {
    center <- colMeans(X)
    Xc <- .ptcm_by_col(X, center, `-`)
    scale <- sqrt(colSums(Xc^2) / max(1, nrow(X) - 1L))
  } else {
    center <- colSums(X * w) / sum(w)
    Xc <- .ptcm_by_col(X, center, `-`)
    scale <- sqrt(colSums(Xc^2 * w) / max(1, sum(w) - 1))
  }
  bad <- colnames(X)[!is.finite(center) | !is.finite(scale)]
  if (length(bad))
    .ptcm_input_error(sprintf("covariate column %s has values too large to handle",
                              paste0("'", bad, "'", collapse = ", ")), arg)
  const <- colnames(X)[scale <= 1e-10 * pmax(1, abs(center)) | scale == 0]
  if (length(const))
    .ptcm_input_error(sprintf("covariate column %s is constant in the data used for the fit",
                              paste0("'", const, "'", collapse = ", ")), arg)
  Xs <- cbind(1, .ptcm_by_col(Xc, scale, `/`))
  rm(Xc)
  q <- qr(Xs, tol = 1e-9)
  if (q$rank < ncol(Xs)) {
    alias <- colnames(X)[q$pivot[(q$rank + 1L):ncol(Xs)] - 1L]
    alias <- alias[!is.na(alias)]
    .ptcm_input_error(sprintf("the design does not have full column rank (together with the intercept); column %s is a linear combination of the others",
                              paste0("'", alias, "'", collapse = ", ")), arg)
  }
  list(center = center, scale = scale)
}

# From the covariates' own scale to the sampler's: each column has its centre
# subtracted and is divided by its scale.
.ptcm_scale_columns <- function(X, center, scale) {
  if (!ncol(X)) return(matrix(0, nrow(X), 0L))
  attr(X, "contrasts") <- NULL
  attr(X, "assign") <- NULL
  storage.mode(X) <- "double"
  .ptcm_by_col(.ptcm_by_col(X, center, `-`), scale, `/`)
}

# The coefficients between the two scales.  On the sampler's scale the
# linear predictor of the long-term part is
#   b0 + sum_j b_j (x_j - c_j) / s_j,
# so on the user's scale the slopes are b_j / s_j and the intercept is
# b0 - sum_j c_j b_j / s_j; a short-term slope is g_j / s_j (the centring
# of the short-term columns shifts the baseline hazard only, which the
# spline absorbs).
# Draws to the user's scale; `beta` and `gamma` have one row per draw.
.ptcm_to_user <- function(model, beta, gamma) {
  if (ncol(beta) > 1L) {
    bj <- sweep(beta[, -1L, drop = FALSE], 2L, model$long$scale, "/")
    beta <- cbind(beta[, 1L] - drop(bj %*% model$long$center), bj)
  }
  if (ncol(gamma)) gamma <- sweep(gamma, 2L, model$short$scale, "/")
  list(beta = beta, gamma = gamma)
}

# The draws of block `block` (a matrix, one row per draw; a vector for a
# block of one draw) on the user's scale.
.ptcm_block_to_user <- function(model, tab, block, x) {
  s <- .ptcm_block(tab, block)$scale
  if (!nzchar(s)) return(x)
  x <- as.matrix(x)
  none <- matrix(0, nrow(x), 0L)
  if (s == "long") .ptcm_to_user(model, x, none)$beta else .ptcm_to_user(model, none, x)$gamma
}

# Coefficient vectors to the sampler's scale (NULL stays NULL).
.ptcm_to_internal <- function(model, beta = NULL, gamma = NULL) {
  if (!is.null(beta))
    beta <- c(beta[1L] + sum(beta[-1L] * model$long$center), beta[-1L] * model$long$scale)
  if (!is.null(gamma)) gamma <- gamma * model$short$scale
  list(beta = beta, gamma = gamma)
}

# The integration grid on the internal time scale: the spline domain
# [0, xr] (xr = time_max * domain_end, a little after the last event) is cut into `ngrid`
# cells of width gridstep = xr / ngrid; grid point k is the midpoint of
# cell k.
.ptcm_grid <- function(ngrid, xr) {
  gridstep <- xr / ngrid
  list(xl = 0, xr = xr, ngrid = as.integer(ngrid), gridstep = gridstep,
       grid = (seq_len(ngrid) - 0.5) * gridstep)
}

# Grid index of internal times u: round(u / gridstep), the grid point whose
# cell ends nearest to u, so that the midpoint sum up to and including that
# point covers [0, k * gridstep] with |k * gridstep - u| <= gridstep / 2.
# Times in the first half cell take index 1; times beyond the domain (the
# follow-up past time_max * domain_end, a little after the last event) take
# the last index.
.ptcm_index <- function(u, gridstep, ngrid) {
  k <- floor(u / gridstep + 0.5)
  k[!is.finite(k)] <- NA
  as.integer(pmin(pmax(k, 1), ngrid))
}

# Grid index of times in the units of the data, the rule the fit used.
.ptcm_time_index <- function(model, time) {
  sp <- model$spline
  .ptcm_index(as.double(time) / model$time$scale, sp$gridstep, sp$ngrid)
}
