# Basic methods for fitted promotion time cure models.

#' Print a promotion time cure model fit
#'
#' Prints the summary of the fit (see [summary.ptcm()]).
#'
#' @param x a fit returned by [ptcm()].
#' @param digits number of digits printed.
#' @param ... passed to [summary.ptcm()] (for example `level`).
#' @return `x`, invisibly.
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   print(fit, digits = 3)
#' }
#' @export
print.ptcm <- function(x, digits = 2, ...) {
  # The printed summary states a convergence problem itself.
  s <- withCallingHandlers(summary(x, ...), corvane_convergence_warning = function(w)
    invokeRestart("muffleWarning"))
  print(s, digits = digits)
  invisible(x)
}

#' Posterior means, covariances and the number of observations
#'
#' `coef()` gives the posterior means of the regression coefficients,
#' `vcov()` their posterior covariance matrix, both on the scale of the
#' covariates as given. `nobs()` gives the number of observations the model
#' was fitted to (after removal of incomplete cases).
#'
#' @param object a fit returned by [ptcm()].
#' @param part which coefficients: `"long"` (default) for the long-term (cure)
#'   part, named after the columns of its design matrix (with
#'   `"(Intercept)"`); `"short"` for the short-term part; `"all"` for both,
#'   named `beta[...]` and `gamma[...]` as in the draws.
#' @param ... unused.
#' @return `coef()`: a named numeric vector; `vcov()`: a square matrix with
#'   the same names on both margins; `nobs()`: an integer.
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   coef(fit)
#'   sqrt(diag(vcov(fit)))
#'   nobs(fit)
#' }
#' @export
coef.ptcm <- function(object, part = c("long", "short", "all"), ...) {
  m <- .ptcm_coef_draws(object, part)
  colMeans(m)
}

#' @rdname coef.ptcm
#' @export
vcov.ptcm <- function(object, part = c("long", "short", "all"), ...) {
  m <- .ptcm_coef_draws(object, part)
  v <- stats::cov(m)
  dimnames(v) <- list(colnames(m), colnames(m))
  v
}

#' @rdname coef.ptcm
#' @export
nobs.ptcm <- function(object, ...) as.integer(object$n)

#' Model frame of a fit
#'
#' The variables of both parts, evaluated for the rows the model was fitted
#' to (after `subset` and `na.action`), with the response first.
#'
#' @param formula a fit returned by [ptcm()].
#' @param ... unused.
#' @return A data frame with a `terms` attribute, as from
#'   [stats::model.frame()].
#' @importFrom stats model.frame
#' @export
model.frame.ptcm <- function(formula, ...) formula$frame

# Draws of the chosen coefficients, chains stacked, one column per coefficient.
.ptcm_coef_draws <- function(object, part) {
  part <- .ptcm_check_choice(part, c("long", "short", "all"), "part")
  nm <- object$model$names
  pars <- .ptcm_fit_parameters(object)
  long <- .ptcm_draw_names(pars, "beta")
  short <- .ptcm_draw_names(pars, "gamma")
  vars <- switch(part, long = long, short = short, all = c(long, short))
  labels <- switch(part, long = nm$long, short = nm$short,
                   all = vars)
  d <- object$draws
  m <- matrix(d[, , match(vars, dimnames(d)[[3L]])],
              nrow = dim(d)[1L] * dim(d)[2L], ncol = length(vars))
  colnames(m) <- labels
  m
}

