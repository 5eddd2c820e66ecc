# Conversions of the posterior sample of a fit to the draws formats of the
# posterior package and to coda's mcmc.list.

#' Posterior draws of a promotion time cure model
#'
#' Convert the post-warmup draws of a fit to the formats of the
#' \pkg{posterior} package or to a \pkg{coda} `mcmc.list`, for diagnostics
#' and plots with those packages. The variables are `beta[<name>]` (long-term
#' coefficients), `gamma[<name>]` (short-term coefficients), both on the
#' scale of the covariates as given, `theta[1]`, ..., the spline coefficients
#' of the log baseline hazard, `tau`, the smoothing precision, and `delta`,
#' its rate.
#'
#' `as.array()` gives the draws as a plain array, which is what the
#' `mcmc_*()` functions of \pkg{bayesplot} take, so that for example
#' `bayesplot::mcmc_trace(fit, regex_pars = "beta")` plots a fit directly.
#'
#' @param x a fit returned by [ptcm()].
#' @param variable optional character vector: the variables to keep.
#' @param ... unused.
#' @return `as.array()`: a numeric array iterations x chains x variables,
#'   with the values and dimnames of `as_draws_array()`;
#'   `as_draws_array()` and `as_draws()`: a `draws_array`
#'   (iterations x chains x variables); `as_draws_df()`: a `draws_df`;
#'   `as.mcmc.list()`: an `mcmc.list` with one `mcmc` object per chain, whose
#'   iteration numbers count the sampler's iterations (warm-up included).
#' @name ptcm-draws
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   d <- posterior::as_draws_df(fit)
#'   posterior::summarise_draws(posterior::subset_draws(d, variable = "beta"))
#'   if (requireNamespace("coda", quietly = TRUE))
#'     coda::effectiveSize(coda::as.mcmc.list(fit))
#'   if (requireNamespace("bayesplot", quietly = TRUE))
#'     bayesplot::mcmc_trace(fit, regex_pars = "beta")
#' }
NULL

#' @rdname ptcm-draws
#' @importFrom posterior as_draws_array
#' @export
as_draws_array.ptcm <- function(x, variable = NULL, ...) {
  a <- x$draws
  vars <- dimnames(a)[[3L]]
  if (!is.null(variable)) {
    if (!is.character(variable) || anyNA(match(variable, vars)))
      .ptcm_input_error(paste0("must name variables of the fit; unknown: ",
                               paste(setdiff(variable, vars), collapse = ", ")),
                        arg = "variable")
    a <- a[, , match(variable, vars), drop = FALSE]
    vars <- variable
  }
  dimnames(a) <- list(iteration = as.character(seq_len(dim(a)[1L])),
                      chain = as.character(seq_len(dim(a)[2L])),
                      variable = vars)
  posterior::as_draws_array(a)
}

#' @rdname ptcm-draws
#' @export
as.array.ptcm <- function(x, variable = NULL, ...) {
  a <- as_draws_array.ptcm(x, variable = variable)
  array(as.double(a), dim(a), dimnames(a))
}

#' @rdname ptcm-draws
#' @importFrom posterior as_draws_df
#' @export
as_draws_df.ptcm <- function(x, variable = NULL, ...) {
  posterior::as_draws_df(as_draws_array.ptcm(x, variable = variable))
}

#' @rdname ptcm-draws
#' @importFrom posterior as_draws
#' @export
as_draws.ptcm <- function(x, variable = NULL, ...) {
  as_draws_array.ptcm(x, variable = variable)
}

#' @rdname ptcm-draws
#' @usage \method{as.mcmc.list}{ptcm}(x, ...)
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.ptcm <- function(x, ...) {
  if (!requireNamespace("coda", quietly = TRUE))
    .corvane_error("corvane_dependency_error", "the coda package is needed for as.mcmc.list()")
  a <- x$draws
  s <- x$sampler
  thin <- if (is.null(s$thin)) 1L else s$thin
  start <- if (is.null(s$warmup)) 1L else s$warmup + thin
  chains <- lapply(seq_len(dim(a)[2L]), function(k) {
    m <- matrix(a[, k, ], nrow = dim(a)[1L], dimnames = list(NULL, dimnames(a)[[3L]]))
    coda::mcmc(m, start = start, thin = thin)
  })
  coda::mcmc.list(chains)
}
