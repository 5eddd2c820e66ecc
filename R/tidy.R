# Tidy summaries of a fit in the column names of the broom family.

#' Tidy summaries of a promotion time cure model fit
#'
#' `tidy()` gives one row per coefficient (long-term part, short-term part)
#' and for the smoothing precision `tau`, with the posterior mean
#' (`estimate`), the posterior standard deviation (`std.error`), the limits
#' of the central credible interval (`conf.low`, `conf.high`), the potential
#' scale reduction factor (`rhat`) and the bulk and tail effective sample
#' sizes (`ess`, `ess_tail`): the numbers that [summary.ptcm()] prints.
#' `glance()` gives one row describing the fit.
#'
#' @param x a fit returned by [ptcm()].
#' @param conf.int `TRUE` to include the interval columns.
#' @param conf.level probability of the central credible interval.
#' @param component which parts: any of `"long"` (the cure part), `"short"`
#'   and `"tau"`.
#' @param exponentiate `TRUE` to report the coefficients of both parts as
#'   \eqn{\exp(\beta)}{exp(beta)} and \eqn{\exp(\gamma)}{exp(gamma)}: the
#'   ratios of the mean number of latent causes (long-term part, the
#'   intercept giving the reference profile's mean number) and the hazard
#'   ratios of the promotion times (short-term part). Every column then
#'   describes the draws of the exponentiated coefficient: `estimate` and
#'   `std.error` are its posterior mean and standard deviation (not the
#'   exponentiated mean of the coefficient), the interval limits are the
#'   exponentiated limits, and the diagnostics are those of the transformed
#'   draws. `tau` is reported as it is.
#' @param loo `TRUE` to add the approximate leave-one-out cross-validation
#'   (`elpd_loo`, `se_elpd_loo`, `p_loo`, `looic`) and the largest Pareto k
#'   to `glance()`'s row; it adds to the time `glance()` takes, more so on
#'   large fits.
#' @param prior `TRUE` to add the column `prior`: each row's prior as
#'   [prior_summary()] states it, on the coefficient's own scale.
#' @param ... not used; any argument given here is an error.
#' @return A data frame. `tidy()`: columns `component`, `term`, `estimate`,
#'   `std.error`, `conf.low`, `conf.high` (with `conf.int`), `rhat`, `ess`,
#'   `ess_tail`. `glance()`: `nobs`, `nevent`, `chains`, `draws`,
#'   `max_rhat`, `min_ess`, and with `loo = TRUE` the loo columns.
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, thin = 2, seed = 1,
#'               quiet = TRUE)
#'   tidy(fit)
#'   glance(fit)
#' }
#' @name tidy.ptcm
#' @importFrom generics tidy
#' @method tidy ptcm
#' @export
tidy.ptcm <- function(x, conf.int = TRUE, conf.level = 0.95,
                      component = c("long", "short", "tau"), exponentiate = FALSE,
                      prior = FALSE, ...) {
  .ptcm_no_dots(...)
  .ptcm_check_flag(prior, "prior")
  level <- .ptcm_check_level(conf.level, "conf.level")
  .ptcm_check_flag(exponentiate, "exponentiate")
  .ptcm_check_flag(conf.int, "conf.int")
  if (!is.character(component) || !length(component) ||
      !all(component %in% c("long", "short", "tau")))
    .ptcm_input_error("must be among \"long\", \"short\" and \"tau\"", arg = "component")
  nm <- x$model$names
  pars <- .ptcm_fit_parameters(x)
  parts <- list(long = list(.ptcm_draw_names(pars, "beta"), nm$long),
                short = list(.ptcm_draw_names(pars, "gamma"), nm$short),
                tau = list(.ptcm_draw_names(pars, "tau"), "tau"))
  rows <- lapply(component, function(p) {
    vars <- parts[[p]][[1L]]
    if (!length(vars)) return(NULL)
    tab <- .ptcm_diag_table(x$draws, vars, level)
    if (exponentiate && p != "tau") {
      # mean, sd and diagnostics of the exponentiated draws; the limits are
      # those of the coefficient exponentiated (quantiles commute with exp
      # but for their interpolation)
      draws <- x$draws
      j <- match(vars, dimnames(draws)[[3L]])
      draws[, , j] <- exp(draws[, , j])
      limits <- exp(tab[3:4])
      tab <- .ptcm_diag_table(draws, vars, level)
      tab[3:4] <- limits
    }
    data.frame(component = p, term = parts[[p]][[2L]], estimate = tab$Estimate,
               std.error = tab$Est.Error, conf.low = tab[[3L]], conf.high = tab[[4L]],
               rhat = tab$Rhat, ess = tab$Bulk_ESS, ess_tail = tab$Tail_ESS,
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  if (is.null(out))
    out <- data.frame(component = character(0), term = character(0), estimate = double(0),
                      std.error = double(0), conf.low = double(0), conf.high = double(0),
                      rhat = double(0), ess = double(0), ess_tail = double(0))
  if (!conf.int) out$conf.low <- out$conf.high <- NULL
  # the prior of each row as prior_summary() states it
  if (prior) {
    ps <- prior_summary(x)
    out$prior <- ps$prior[match(paste0(ifelse(out$component == "long", "beta[",
                                              ifelse(out$component == "short", "gamma[", "")),
                                       out$term, ifelse(out$component == "tau", "", "]")),
                                ps$parameter)]
  }
  rownames(out) <- NULL
  out
}

#' @rdname tidy.ptcm
#' @importFrom generics glance
#' @method glance ptcm
#' @export
glance.ptcm <- function(x, loo = FALSE, ...) {
  .ptcm_no_dots(...)
  .ptcm_check_flag(loo, "loo")
  tab <- tidy.ptcm(x, conf.int = FALSE)
  d <- dim(x$draws)
  out <- data.frame(nobs = as.integer(x$n), nevent = as.integer(x$nevent),
                    chains = d[2L], draws = d[1L] * d[2L],
                    max_rhat = suppressWarnings(max(tab$rhat, na.rm = TRUE)),
                    min_ess = suppressWarnings(min(pmin(tab$ess, tab$ess_tail), na.rm = TRUE)))
  if (loo) {
    l <- suppressWarnings(loo.ptcm(x))
    est <- l$estimates
    out$elpd_loo <- est["elpd_loo", "Estimate"]
    out$se_elpd_loo <- est["elpd_loo", "SE"]
    out$p_loo <- est["p_loo", "Estimate"]
    out$looic <- est["looic", "Estimate"]
    out$max_pareto_k <- max(loo::pareto_k_values(l))
  }
  out
}

#' @importFrom generics tidy
#' @export
generics::tidy
#' @importFrom generics glance
#' @export
generics::glance

