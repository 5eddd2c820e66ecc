# The model description, and the one function that turns it and a data frame
# into the model's matrices and internal times.
#
# ptcm() describes the model once, from the model frame of the fit
# (.ptcm_describe()), and keeps the description in the fit as `fit$model`, an
# object of class "ptcm_model".  Fitting, predict(), the reference profile of
# summary() and the curves of plot() all build their design matrices from it
# with .ptcm_matrices(), so new data are coded exactly as the fitting data
# were.  The description holds
#   long, short  one list per part: the long-term part (`formula`, always with
#                an intercept, which carries the cure fraction) and the
#                short-term part (`short`, without one: the baseline hazard
#                plays its role).  Each has
#                  terms      the terms of the part (NULL for an empty short
#                             part), with the data-dependent transforms of
#                             its variables (predvars: the coefficients of
#                             poly(), the knots of splines::ns(), ...) fixed
#                             at their values for the fitting data;
#                  contrasts  the contrasts that coded its factors;
#                  xlevels    the levels of its factors and character columns;
#                  columns    the names of its design columns, intercept
#                             excluded;
#                  center, scale  mean and standard deviation of each column
#                             over the fitting data: the sampler sees
#                             (x - center) / scale.
#   names        the coefficient names of the two parts, "(Intercept)" first
#                in the long-term one;
#   frame_terms  terms that evaluate the variables of both parts in new data;
#   response     the name of the response column of the model frame;
#   time         scale: internal time = user time / scale, with
#                scale = (last event time) / time_max, so that the last event
#                lies at time_max; max = time_max; end = domain_end;
#   spline       the cubic B-spline basis of the log baseline hazard on the
#                domain [xl, xr] = [0, time_max * domain_end], which ends a
#                little after the last event (nseg segments, ncoef =
#                nseg + 3 coefficients), the integration grid (ngrid cells of
#                width gridstep, grid = their midpoints) and the difference
#                penalty (penalty_order, its matrix K).

# Describes the model from the output of .ptcm_build_frame(), with the
# time scale and the spline domain of `control` (time_max, domain_end).
# Refuses covariate columns the sampler cannot take (see .ptcm_scaling()).
.ptcm_describe <- function(input, nseg, penalty_order, ngrid, control = ptcm_control()) {
  time_max <- control$time_max
  domain_end <- control$domain_end
  frame <- input$frame
  tf <- attr(frame, "terms")
  tl <- .ptcm_part_terms(input$formula, tf)
  ts <- if (is.null(input$short)) NULL else .ptcm_part_terms(input$short, tf)
  .ptcm_check_frame(frame, list(list(tl, "formula"), if (!is.null(ts)) list(ts, "short")))
  Xl <- .ptcm_part_matrix(tl, frame, NULL, "formula")
  Zs <- if (is.null(ts)) NULL else .ptcm_part_matrix(ts, frame, NULL, "short")
  if (!is.null(Zs) && !ncol(Zs))
    .ptcm_input_error("has no covariate columns; leave it NULL for a model without short-term covariates", "short")
  part <- function(tt, X, arg) {
    if (is.null(tt)) {
      none <- stats::setNames(double(0), character(0))
      return(list(terms = NULL, contrasts = NULL, xlevels = NULL, columns = character(0),
                  center = none, scale = none))
    }
    sc <- .ptcm_scaling(X, arg, stats::model.weights(frame))
    list(terms = tt, contrasts = attr(X, "contrasts"),
         xlevels = stats::.getXlevels(tt, frame), columns = colnames(X),
         center = sc$center, scale = sc$scale)
  }
  long <- part(tl, Xl, "formula")
  short <- part(ts, Zs, "short")
  g <- .ptcm_grid(ngrid, time_max * domain_end)
  structure(list(
    long = long, short = short,
    names = list(long = c("(Intercept)", long$columns), short = short$columns),
    frame_terms = if (is.null(ts)) tl else .ptcm_join_terms(tl, ts),
    response = names(frame)[attr(tf, "response")],
    # The spline domain ends a little after the last event (domain_end, see
    # ptcm_control()): the model's hazard is 0 after it, so the survival
    # curves stay at their cure probability from there on, and the fixed
    # last spline coefficient acts beyond the data.
    # (with interval censoring the last event is the last finite right end
    # of an interval; with a ratetable the end of the excess deaths,
    # .ptcm_domain_reference())
    time = list(scale = .ptcm_domain_reference(input) / time_max, max = time_max,
                end = domain_end),
    spline = list(xl = g$xl, xr = g$xr, nseg = nseg, ncoef = nseg + 3L, ngrid = g$ngrid,
                  grid = g$grid, gridstep = g$gridstep, penalty_order = penalty_order,
                  K = .ptcm_penalty(nseg, penalty_order))),
    class = "ptcm_model")
}

# The time the spline domain is measured from (it ends domain_end times it
# later): the last event.  With a background hazard from a ratetable the
# deaths of every cause are events, and they go on to the end of the
# follow-up, long after the excess hazard of the disease has died out; a
# domain to the last of them puts years without excess deaths before the
# anchored end of the domain, and the fit then leaves F(t_end) open
# (studies/relative-survival).  The time taken instead is twice the end of
# the excess deaths (.ptcm_excess_end(), .ptcm_excess_span), at most the
# last event.  A background given as rates at the
# exit times does not say how the rate grows over the follow-up, and keeps
# the last event.
.ptcm_domain_reference <- function(input) {
  e <- input$ext
  if (is.null(e)) return(max(input$time[input$status == 1]))
  last <- .ptcm_extended_last_event(e)
  if (is.null(e$ratetable) || is.null(e$bhazard) || !is.null(e$left)) return(last)
  rate0 <- .ptcm_rt_hazard(e$ratetable, .ptcm_rt_frame_rmap(e$ratetable, input$frame),
                           double(length(e$exit)))
  min(last, .ptcm_excess_span *
              .ptcm_excess_end(e$exit, e$status, rate0, e$bhazard, e$entry, .ptcm_excess_band))
}

# The reference time of a ratetable fit is .ptcm_excess_span times the end of
# the excess deaths, at most the last event; .ptcm_excess_band is the band of
# .ptcm_excess_end().  Measured in simulation (studies/relative-survival):
# the excess after T falls to 0 (band 0) at a time that varies from 2 to 27
# years between replicates; a domain ending 5% after it left excess deaths
# out, and the cure fractions came out too high (coverage 0.90 and 0.83 for
# cure 0.75 and 0.35), a domain twice as long reached past 12 years in a
# third of the registries with deaths after surgery, which then did not
# converge.  Within one sd of 0 (band 1) the end varies less; twice it gave
# coverage 0.97 and 0.94, and 90% of the fits with deaths after surgery
# converged (none did with the domain to the last death).
.ptcm_excess_span <- 2
.ptcm_excess_band <- 1

# The end of the excess deaths: the earliest of (up to 400) event times T
# after which the data have no more deaths than the background explains
# (band 0),
#   O(T) = number of deaths after T  <=  E(T) = expected background deaths
#                                             after T,
# E(T) the sum over the observations of the background cumulative hazard
# from max(T, entry) to the exit; with a `band` b, O(T) - E(T) <=
# b sqrt(E(T)), the excess deaths after T within b sd of the background's
# noise.  Without a background (E = 0) it is the last event.
# Each observation's background rate is taken to grow exponentially from
# `rate0` (at time 0) to `rate1` (at its exit), as mortality grows with age
# (Gompertz); a rate of 0 at either end takes the other as constant.  The event times tried: 200 spread evenly over them by
# rank, then up to 200 between the last of those that fail the test and
# the first that passes.
.ptcm_excess_end <- function(time, status, rate0, rate1, entry = NULL, band = 0) {
  time <- as.double(time)
  ev <- sort(unique(time[status == 1]))
  if (!length(ev)) return(NA_real_)
  a <- if (is.null(entry)) double(length(time)) else as.double(entry)
  r0 <- ifelse(rate0 > 0, rate0, rate1)
  r1 <- ifelse(rate1 > 0, rate1, r0)
  g <- ifelse(r0 > 0 & time > 0, log(r1 / r0) / time, 0)
  cum <- function(s, i) {
    gi <- g[i]
    ifelse(abs(gi * s) < 1e-8, r0[i] * s, r0[i] * expm1(gi * s) / gi)
  }
  H1 <- cum(time, seq_along(time))
  dead <- time[status == 1]
  excess <- function(T) {
    i <- which(time > T)
    E <- sum(H1[i] - cum(pmax(T, a[i]), i))
    sum(dead > T) - E - band * sqrt(E)
  }
  pick <- function(cand) {
    ok <- vapply(cand, excess, 0) <= 0
    list(first = match(TRUE, ok), cand = cand)
  }
  m <- length(ev)
  coarse <- pick(ev[unique(round(seq(1, m, length.out = 200)))])
  k <- coarse$first
  # (no excess at all, or no end of it in the data: the last event)
  if (is.na(k) || k == 1L) return(ev[m])
  lo <- match(coarse$cand[k - 1L], ev)
  hi <- match(coarse$cand[k], ev)
  inner <- ev[unique(round(seq(lo + 1, hi, length.out = min(200, hi - lo))))]
  fine <- pick(inner)
  inner[fine$first]
}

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

# Penalty matrix of the spline coefficients.
.ptcm_penalty <- function(nseg, order) .ptcm_penmat(nseg, order)

# Cubic B-spline basis of the model at internal times (one row per time);
# `sp` is the spline of a model description or a sampler data side.
.ptcm_bspline <- function(x, sp) .ptcm_basis(x, sp$xl, sp$xr, sp$nseg)

#' @export
print.ptcm_model <- function(x, ...) {
  cat("Promotion time cure model description\n")
  show <- function(lab, cols) cat(sprintf("  %s: %s\n", lab,
                                          if (length(cols)) paste(cols, collapse = ", ") else "(none)"))
  show("long-term columns", x$names$long)
  show("short-term columns", x$names$short)
  sp <- x$spline
  cat(sprintf("  time: internal = user / %.6g (last event at %g)\n", x$time$scale, x$time$max))
  cat(sprintf("  spline: %d segments on [%g, %g], %d grid cells, penalty order %d\n",
              sp$nseg, sp$xl, sp$xr, sp$ngrid, sp$penalty_order))
  invisible(x)
}
