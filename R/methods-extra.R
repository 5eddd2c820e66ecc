# The methods of R's modelling functions that a fit answers beyond coef()
# and vcov(): fitted values, residuals, design matrices and the prior.

#' Fitted values and residuals
#'
#' `fitted()` gives, for every observation of the fit, the posterior mean
#' of its population survival at its own observed time,
#' \eqn{S(t_i) = \exp(-\lambda_i F(t_i | z_i))}{S(t_i) = exp(-lambda_i F(t_i | z_i))}
#' (`type = "survival"`, the value `predict(type = "survival")` gives at
#' that time), or of its cure probability (`type = "cure"`).
#'
#' `residuals()` gives Cox-Snell residuals, the posterior mean of the
#' population cumulative hazard at the observed time,
#' \eqn{r_i = \lambda_i F(t_i | z_i)}{r_i = lambda_i F(t_i | z_i)}
#' (`type = "coxsnell"`), or the martingale residuals `status - r`
#' (`type = "martingale"`). When the model fits, the Kaplan-Meier estimate of
#' the residuals (with the observations' event indicators) follows
#' `exp(-r)`; it levels off where the residuals reach the cured individuals'
#' cumulative hazard, since a cure model's population cumulative hazard is
#' bounded.
#'
#' For a fit with delayed entry the residual is the cumulative hazard accrued
#' over the follow-up, \eqn{\lambda_i (F(t_i | z_i) - F(a_i | z_i))}{lambda_i (F(t_i | z_i) - F(a_i | z_i))}
#' from the entry time \eqn{a_i}; for a fit with a ratetable in `bhazard` it
#' is the all-cause one, with the background cumulative hazard over the
#' same follow-up added (computed with [survival::survexp()]), and the
#' martingale residual takes the all-cause event indicator. `residuals()`
#' refuses, with a `corvane_input_error`, fits to interval-censored data
#' (an interval-censored event time, and so its residual, is known only up
#' to an interval) and fits with background rates given as a column (they
#' give the background hazard at the exit times only, not its cumulative
#' hazard). `fitted()` covers right-censored fits without a background
#' hazard, and with `type = "cure"` every fit.
#'
#' The cure probability of `type = "cure"` is that of
#' `predict(type = "cure")`: for a fit with delayed entry whose risk set
#' fills only at a default landmark \eqn{a > 0} (see "Delayed entry" in
#' [summary.ptcm()]), the cure probability of a person alive at \eqn{a},
#' which the data identify; `landmark` sets another time, and one below the
#' default, such as 0 for the cure from time 0, gives a warning of class
#' `corvane_identification_warning`.
#'
#' With `na.action = na.exclude` in the fit, both are padded with `NA` to the
#' rows of the data given to [ptcm()].
#'
#' @param object a fit returned by [ptcm()].
#' @param type the quantity, see Details.
#' @param landmark for `fitted(type = "cure")`: `NULL` (default) for the
#'   default landmark, or a time \eqn{a \ge 0}{a >= 0}, as in
#'   [predict.ptcm()].
#' @param ... unused.
#' @return A numeric vector named after the rows of the data; for the cure
#'   at a landmark \eqn{a > 0} with the attribute `landmark`.
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, thin = 2, seed = 1,
#'               quiet = TRUE)
#'   r <- residuals(fit)
#'   km <- survival::survfit(survival::Surv(r, mel$death) ~ 1)
#'   plot(km, fun = "cumhaz", conf.int = FALSE, xlab = "Cox-Snell residual")
#'   abline(0, 1, lty = 2)
#' }
#' @export
fitted.ptcm <- function(object, type = c("survival", "cure"), landmark = NULL, ...) {
  type <- .ptcm_check_choice(type, c("survival", "cure"), "type")
  # a landmark given for the survival is refused before the data are checked
  if (type != "cure") .ptcm_type_landmark(object, landmark, type)
  .ptcm_require_data(object, "fitted()", extended = type == "cure")
  landmark <- .ptcm_type_landmark(object, landmark, type)
  val <- .ptcm_own_mean(object, type, landmark = landmark)
  names(val) <- rownames(object$frame)
  val <- stats::napredict(object$na.action, val)
  if (landmark > 0) attr(val, "landmark") <- as.double(landmark)
  val
}

#' @rdname fitted.ptcm
#' @export
residuals.ptcm <- function(object, type = c("coxsnell", "martingale"), ...) {
  type <- .ptcm_check_choice(type, c("coxsnell", "martingale"), "type")
  .ptcm_require_data(object, "residuals()", extended = TRUE)
  if (is.null(object$model$extension)) {
    r <- .ptcm_own_mean(object, "cumhaz")
    status <- as.double(object$y[, 2L])
  } else {
    r <- .ptcm_extended_coxsnell(object)
    status <- as.double(.ptcm_extended_response(object$y)$status)
  }
  if (type == "martingale") r <- status - r
  names(r) <- rownames(object$frame)
  stats::naresid(object$na.action, r)
}

#' Design matrices of a fit
#'
#' The design matrix of the long-term (cure) part, with its intercept
#' column, or of the short-term part (no intercept), for the data of the
#' fit, on the scale of the covariates as given (the sampler's internal
#' centring and scaling is not applied).
#'
#' @param object a fit returned by [ptcm()].
#' @param part `"long"` or `"short"`.
#' @param ... unused.
#' @return A numeric matrix with one row per observation used in the fit
#'   and the attributes `assign` and `contrasts` of [stats::model.matrix()].
#' @export
model.matrix.ptcm <- function(object, part = c("long", "short"), ...) {
  part <- .ptcm_check_choice(part, c("long", "short"), "part")
  tt <- object$model[[part]]$terms
  if (is.null(tt)) {
    out <- matrix(0, object$n, 0L, dimnames = list(rownames(object$frame), NULL))
    return(out)
  }
  X <- stats::model.matrix(tt, object$frame, contrasts.arg = object$model[[part]]$contrasts)
  if (part == "short") {
    asg <- attr(X, "assign")
    ctr <- attr(X, "contrasts")
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
    attr(X, "assign") <- asg[-1L]
    attr(X, "contrasts") <- ctr
  }
  X
}

#' Summary of the prior of a fit
#'
#' Lists the prior of every parameter of the fit: the normal priors of the
#' regression coefficients, which [ptcm()] places on the centred and scaled
#' covariates, translated to the covariates' own scale (a coefficient of a
#' covariate with standard deviation `s` in the data has prior standard
#' deviation `sd / s`; the long-term intercept's prior refers to the
#' covariates at their means), the P-spline prior of the spline coefficients
#' and the priors of the smoothing precision and its rate.
#'
#' Priors stated by `beta`, `gamma` or `coef` of [ptcm_prior()] are shown as
#' they were stated (they are on the covariates' own scale already); a
#' Beta prior on the cure probability of a profile (`cure`) takes the line
#' of the intercept; a power prior (`historical`) is named below the table
#' (the attribute `borrowed`): how many historical rows the fit borrowed,
#' and with which power `a0`.
#'
#' @param object a fit returned by [ptcm()].
#' @param x an object of class `prior_summary.ptcm`.
#' @param ... unused.
#' @return An object of class `prior_summary.ptcm`: a data frame with the
#'   columns `parameter`, `prior` (a description) and `sd` (the prior
#'   standard deviation on the covariates' scale, `NA` where it does not
#'   apply).
#' @export
prior_summary <- function(object, ...) UseMethod("prior_summary")

#' @rdname prior_summary
#' @export
#' @rawNamespace S3method(rstantools::prior_summary, ptcm)
prior_summary.ptcm <- function(object, ...) {
  pr <- object$sampler$prior
  sc <- list(long = object$model$long$scale, short = object$model$short$scale)
  ln <- object$model$names$long
  sn <- object$model$names$short
  stated <- .ptcm_stated_summary(object)
  sd_long <- stated$sd[seq_along(ln)] %||% c(pr$sd, pr$sd / unname(sc$long))
  sd_short <- stated$sd[length(ln) + seq_along(sn)] %||% (pr$sd / unname(sc$short))
  order <- object$model$spline$penalty_order
  out <- data.frame(
    parameter = c(.ptcm_draw_names(.ptcm_fit_parameters(object), c("beta", "gamma")),
                  "theta", "tau", "delta"),
    prior = c(stated$prior %||% c(
                sprintf("normal(0, %s)%s", format(signif(sd_long, 4)),
                        c(" (covariates at their means)", rep("", length(ln) - 1L))),
                sprintf("normal(0, %s)", format(signif(sd_short, 4)))),
              sprintf("P-spline: difference penalty of order %d, last coefficient fixed at 10",
                      as.integer(order)),
              # the prior the sampler's Gibbs steps target (see ?ptcm_prior)
              sprintf("gamma((%d + 1) / 2, rate = (1 + delta) / 2)", as.integer(order)),
              sprintf("density proportional to delta^(%g - 1/2) (1 + delta)^(-(%d + 1)/2) exp(-%g delta)",
                      pr$a_delta, as.integer(order), pr$b_delta)),
    sd = c(sd_long, sd_short, NA, NA, NA),
    stringsAsFactors = FALSE)
  attr(out, "borrowed") <- .ptcm_borrowed_text(object)
  class(out) <- c("prior_summary.ptcm", "data.frame")
  out
}

# The coefficient priors of a fit with a stated prior, as stated, on the
# covariates' own scale: list(prior = one description per coefficient,
# sd = the prior sd there, NA for Student's t); NULL for today's prior.
.ptcm_stated_summary <- function(object) {
  pr <- object$sampler$prior
  if (is.null(.subset2(pr, "coef")) && is.null(.subset2(pr, "cure"))) return(NULL)
  tab <- .ptcm_prior_table(pr, object$model)
  f <- .ptcm_prior_factors(object$model)
  nl <- length(object$model$names$long)
  text <- sd <- character(nrow(tab))
  sd <- rep(NA_real_, nrow(tab))
  for (i in seq_len(nrow(tab))) {
    p <- tab$parameters[[i]]
    # a prior on the sampler's coefficient, shown on the covariate's scale
    k <- if (tab$scale[i] == "internal") f[i] else 1
    p[names(p) %in% c("mean", "sd", "location", "scale")] <-
      p[names(p) %in% c("mean", "sd", "location", "scale")] / k
    text[i] <- .ptcm_distribution_text(tab$distribution[i], p)
    if (tab$distribution[i] == "normal") sd[i] <- p[["sd"]]
  }
  text[1L] <- paste(text[1L], "(covariates at their means)")
  cp <- .subset2(pr, "stated_cure")
  if (!is.null(.subset2(pr, "cure"))) {
    prof <- paste(names(cp$at), vapply(cp$at, function(v) format(v[[1L]]), ""), sep = " = ",
                  collapse = ", ")
    text[1L] <- sprintf("beta(%s, %s) on the cure probability at %s (in place of the intercept's prior)",
                        format(cp$shape[[1L]]), format(cp$shape[[2L]]), prof)
    sd[1L] <- NA_real_
  }
  list(prior = text, sd = sd)
}

# What a power prior borrowed, as a sentence, or NULL.
.ptcm_borrowed_text <- function(object) {
  h <- object$historical
  if (is.null(h)) return(NULL)
  sprintf("historical data: %d rows, their log-likelihood times a0 = %s (power prior)",
          as.integer(h$n), format(h$a0))
}

#' @rdname prior_summary
#' @export
print.prior_summary.ptcm <- function(x, ...) {
  cat("Priors of the promotion time cure model (covariates on their own scale)\n")
  w <- max(nchar(x$parameter))
  cat(sprintf("  %-*s ~ %s\n", w, x$parameter, x$prior), sep = "")
  if (!is.null(attr(x, "borrowed"))) cat("  plus", attr(x, "borrowed"), "\n")
  invisible(x)
}
