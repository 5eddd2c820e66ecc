# Posterior predictions of a fitted promotion time cure model: cure
# probabilities, population survival, the promotion-time distribution and the
# population hazard, each as a posterior mean with a central credible interval.

#' Predictions from a promotion time cure model
#'
#' Computes, for every row of `newdata` (and every time in `times` for the
#' time-dependent quantities), the posterior mean and a central credible
#' interval of one of four quantities, evaluated draw by draw from the
#' posterior sample of the fit:
#'
#' * `"cure"`: the cure probability \eqn{\exp(-\lambda)}, with
#'   \eqn{\lambda = \exp(x'\beta)} from the long-term covariates;
#' * `"survival"`: the population survival \eqn{\exp(-\lambda F(t))};
#' * `"promotion"`: the promotion-time distribution \eqn{F(t) = 1 - \exp(-H(t))}
#'   with \eqn{H(t) = H_0(t) \exp(z'\gamma)} from the short-term covariates;
#' * `"hazard"`: the population hazard \eqn{\lambda f(t) = \lambda h(t)
#'   \exp(-H(t))}, per unit of the time scale of the data.
#'
#' The cumulative baseline hazard is the same rectangle rule on the
#' integration grid that the fit used: a time takes the value at its grid
#' point, the sum running up to and including that point, so a prediction at
#' an observed time reproduces the quantity that entered the likelihood. The
#' baseline hazard in `"hazard"` is the spline evaluated at the time itself.
#' Time 0 has \eqn{H = 0} (survival 1, \eqn{F = 0}). The baseline hazard is
#' modelled up to the last event time; beyond it the cumulative hazard
#' stays at its value there (the curves are flat at the cure fraction and the
#' hazard is 0).
#'
#' Rows of `newdata` with a missing covariate give `NA` predictions.
#'
#' @param object a fit returned by [ptcm()].
#' @param newdata a data frame with the covariates of the model (both parts);
#'   `NULL` (default) predicts for the data the model was fitted to. Factor
#'   levels are matched to those of the fit, as in [stats::predict.lm()].
#' @param type the quantity to predict, one of `"cure"`, `"survival"`,
#'   `"promotion"` and `"hazard"`.
#' @param times non-negative finite times, in the units of the data, for the
#'   time-dependent types. `NULL` (default) takes 101 evenly spaced times from
#'   0 to the longest observed time. Ignored for `type = "cure"`.
#' @param level probability of the central credible interval, in (0, 1).
#' @param ... unused.
#' @return A data frame with one row per row of `newdata` (for `"cure"`) or
#'   per row of `newdata` and time (rows of `newdata` vary slowest), and the
#'   columns
#'   \describe{
#'     \item{`row`}{the row number in `newdata`;}
#'     \item{`time`}{the time (time-dependent types only);}
#'     \item{`estimate`}{the posterior mean;}
#'     \item{`lower`, `upper`}{the limits of the central credible interval,
#'       the posterior quantiles at `(1 - level) / 2` and `(1 + level) / 2`.}
#'   }
#'   The attributes `type` and `level` record the request.
#' @seealso [plot.ptcm()] for survival curves, [summary.ptcm()].
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   nd <- data.frame(ulcer = c("absent", "present"), thickness = 2)
#'   predict(fit, nd, type = "cure")
#'   predict(fit, nd, type = "survival", times = c(1, 5, 10))
#'   predict(fit, nd[1, ], type = "hazard", times = c(1, 5, 10))
#' }
#' @export
predict.ptcm <- function(object, newdata = NULL,
                         type = c("cure", "survival", "promotion", "hazard"),
                         times = NULL, level = 0.95, ...) {
  type <- .ptcm_check_choice(type, c("cure", "survival", "promotion", "hazard"), "type")
  level <- .ptcm_check_level(level)
  if (!is.null(newdata) && !is.data.frame(newdata))
    .ptcm_input_error("must be a data frame or NULL", arg = "newdata")
  if (!is.null(newdata) && nrow(newdata) == 0L)
    .ptcm_input_error("has no rows", arg = "newdata")
  if (type != "cure") times <- .ptcm_check_times(object, times)
  design <- if (is.null(newdata)) .ptcm_matrices(object$model, object$frame, evaluated = TRUE)
            else .ptcm_matrices(object$model, newdata)
  .ptcm_predict_design(object, design$X, design$Z, type, times, level)
}

# Works on the model's design matrices (from .ptcm_matrices(): centred and
# scaled like the fit, the long-term one with its intercept column), so that
# the reference profiles of summary() and plot() share the arithmetic with
# predict().
.ptcm_predict_design <- function(fit, X, Z, type, times, level) {
  post <- .ptcm_posterior(fit)
  probs <- c((1 - level) / 2, (1 + level) / 2)
  n <- nrow(X)
  lambda <- exp(X %*% t(post$beta))                # n x ndraw
  if (type == "cure") {
    out <- .ptcm_summarise_draws(exp(-lambda), probs)
    res <- data.frame(row = seq_len(n), out)
  } else {
    ez <- if (ncol(Z) > 0L) exp(Z %*% t(post$gamma)) else
      matrix(1, n, nrow(post$theta))
    base <- .ptcm_baseline(fit, post$theta, times, hazard = type == "hazard")
    pieces <- vector("list", n)
    for (i in seq_len(n)) {
      H <- sweep(base$H0, 2L, ez[i, ], `*`)                  # ntimes x ndraw
      val <- switch(type,
        promotion = -expm1(-H),
        survival = exp(sweep(expm1(-H), 2L, lambda[i, ], `*`)),
        hazard = sweep(sweep(base$h0, 2L, ez[i, ], `*`) * exp(-H), 2L,
                       lambda[i, ], `*`) / fit$model$time$scale)
      pieces[[i]] <- data.frame(row = i, time = times,
                                .ptcm_summarise_draws(val, probs))
    }
    res <- do.call(rbind, pieces)
  }
  rownames(res) <- NULL
  attr(res, "type") <- type
  attr(res, "level") <- level
  res
}

# The internal-scale draws with the chains stacked, as predictions use them.
.ptcm_posterior <- function(fit) {
  int <- fit$internal
  nd <- nrow(int$theta)
  as_mat <- function(m) {
    if (is.null(m) || length(m) == 0L) return(matrix(0, nd, 0L))
    m <- as.matrix(m)
    if (nrow(m) != nd) m <- matrix(m, nrow = nd)
    m
  }
  list(beta = as_mat(int$beta), gamma = as_mat(int$gamma), theta = as_mat(int$theta))
}

# Cumulative baseline hazard H0 (rectangle rule on the fit's grid, taken at
# each time's grid point) and, on request, the baseline hazard h0 at the times
# themselves; both ntimes x ndraw, internal time units.
.ptcm_baseline <- function(fit, theta, times, hazard = FALSE) {
  sp <- fit$model$spline
  Bgrid <- .ptcm_bspline(sp$grid, sp)
  g <- exp(Bgrid %*% t(theta)) * sp$gridstep       # ngrid x ndraw
  C <- apply(g, 2L, cumsum)
  if (!is.matrix(C)) C <- matrix(C, nrow = nrow(g))
  H0 <- matrix(0, length(times), ncol(C))
  pos <- times > 0
  if (any(pos)) {
    idx <- .ptcm_time_index(fit$model, times[pos])
    H0[pos, ] <- C[idx, , drop = FALSE]
  }
  h0 <- NULL
  if (hazard) {
    u <- times / fit$model$time$scale
    h0 <- exp(.ptcm_bspline(u, sp) %*% t(theta))
    # Past the end of the spline domain the cumulative hazard stays at its
    # last value, so the hazard there is 0.
    # (The last event itself lies at xr up to the rounding of the rescaling.)
    h0[u > sp$xr * (1 + 8 * .Machine$double.eps), ] <- 0
  }
  list(H0 = H0, h0 = h0)
}

# Posterior mean and central interval of every row of a matrix of draws
# (draws in columns); the quantiles use the same interpolation as
# stats::quantile(type = 7).
.ptcm_summarise_draws <- function(m, probs) {
  m <- as.matrix(m)
  nd <- ncol(m)
  # a row with a missing draw (a covariate missing in newdata) stays NA
  s <- matrix(NA_real_, nrow(m), nd)
  ok <- rowSums(is.na(m)) == 0L
  if (any(ok))
    s[ok, ] <- if (sum(ok) == 1L) sort(m[ok, ]) else t(apply(m[ok, , drop = FALSE], 1L, sort))
  q <- vapply(probs, function(p) {
    h <- (nd - 1) * p + 1
    lo <- floor(h); hi <- ceiling(h)
    s[, lo] + (h - lo) * (s[, hi] - s[, lo])
  }, numeric(nrow(m)))
  if (!is.matrix(q)) q <- matrix(q, nrow = 1L)
  data.frame(estimate = rowMeans(m), lower = q[, 1L], upper = q[, 2L])
}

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

.ptcm_check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    .ptcm_input_error("must be a single number strictly between 0 and 1", arg = "level")
  as.double(level)
}

.ptcm_check_times <- function(fit, times) {
  if (is.null(times))
    return(seq(0, max(fit$y[, 1L]), length.out = 101L))
  if (!is.numeric(times) || length(times) == 0L || any(!is.finite(times)) ||
      any(times < 0))
    .ptcm_input_error("must be a non-empty vector of finite, non-negative times",
                      arg = "times")
  as.double(times)
}
