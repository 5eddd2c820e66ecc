# Posterior summary of a fitted promotion time cure model: one table per
# model part with convergence diagnostics, and the cure fraction at a
# reference covariate profile.

#' Summarise a promotion time cure model fit
#'
#' Tabulates the posterior of the long-term (cure) coefficients, the
#' short-term coefficients and the smoothing precision `tau`: posterior mean
#' (`Estimate`), posterior standard deviation (`Est.Error`), the limits of
#' the central credible interval, the potential scale reduction factor
#' `Rhat` and the bulk and tail effective sample sizes (computed by
#' [posterior::rhat()], [posterior::ess_bulk()] and [posterior::ess_tail()] on
#' the draws of each chain). Coefficients are on the scale of the covariates
#' as given (the sampler's internal centring and scaling undone).
#'
#' The summary also gives, at a reference profile, the cure probability
#' with its posterior mean, sd, credible interval, `Rhat` and effective
#' sample sizes, and `F(t_end)` with its posterior median (as `Estimate`)
#' and credible interval. The posterior of `F(t_end)` is mostly a pile of
#' draws just below 1 with a thin tail towards smaller values; its mean, sd,
#' `Rhat` and effective sample sizes rest on the few draws of that tail and
#' change from one run to the next, while its median and quantiles do not,
#' so only these are given (the other columns are `NA`). The reference profile has the numeric
#' covariates of both parts at their means in the data, factors at their
#' reference (first) level and logical covariates `FALSE`; it is printed.
#'
#' The cure probability of a profile is the level at which its population
#' survival curve stays for good: the model's baseline hazard is zero after
#' `t_end`, the end of the spline domain (see [ptcm_control()]), so the
#' curve is flat from there on at \eqn{\exp(-\lambda F(t_end \mid z))}{exp(-lambda F(t_end | z))}.
#' It is the same number that [predict.ptcm()] gives for `type = "cure"`,
#' and the survival it predicts at any time from `t_end` on. `F(t_end)` is
#' the share of the profile's susceptibles (those not cured) whose event
#' falls before `t_end`; a value well below 1 means that the model expects
#' many susceptibles to have their event only after the end of the data.
#'
#' When the data do not show the survival curve levelling off (see the
#' follow-up check in [ptcm()]), the printed summary says so: the cure
#' probability is then not identified by the data.
#'
#' **Delayed entry.** With `Surv(entry, exit, status)`, for example on an
#' age scale, nobody is at risk before the earliest entries, and the data
#' say nothing about the hazard there: the cure probability from time 0,
#' \eqn{\exp(-\lambda F(t_{end}))}{exp(-lambda F(t_end))}, rests on the
#' spline's extrapolation below the earliest entries, that is on the prior.
#' What the data identify is the cure probability of a person alive at a
#' time \eqn{a} at which enough people are at risk,
#' \eqn{\exp(-\lambda (F(t_{end}) - F(a)))}{exp(-lambda (F(t_end) - F(a)))}
#' \eqn{= \pi / S(a)}{= pi / S(a)} (the `"cure_conditional"` type of
#' [predict.ptcm()] at \eqn{a}). By default (`landmark = NULL`) the summary,
#' `predict(type = "cure")` and [plot.ptcm()] report it at the landmark
#' \eqn{a}, the earliest time at which at least 10 observations are at risk,
#' counted from entry (entry \eqn{\le t <}{<= t <} exit), and the printed
#' summary says so ("cure probability for a person alive at t = 40.3").
#' When that time lies within the first 1% of `t_end` (the risk set fills
#' near time 0) the landmark is 0: the cure from time 0 is reported, as for
#' right-censored data, which have landmark 0. These values were chosen by
#' simulation with known truth. `landmark` sets another time; one below the default
#' landmark, such as 0 for the cure from time 0, gives a warning of class
#' `corvane_identification_warning` saying that the number rests on the
#' extrapolation below the earliest entries, and the printed summary
#' repeats it. The long-term intercept, which the cure from time 0 rests on,
#' is not identified either when the landmark is above 0: its row of the
#' table is kept, marked "(not identified)", and left out of the convergence
#' check, [ptcm()] warns of it (class `corvane_identification_warning`) and
#' the printed summary repeats the warning. The run length of [ptcm()] waits
#' on the cure probability at the landmark and on the other long-term
#' coefficients (contrasts, which the data identify) instead. The cure
#' probability of every method (`predict()`, [fitted.ptcm()],
#' [augment.ptcm()], [posterior_epred()], [standsurv()]) is that at the
#' landmark by default, with the same `landmark` argument.
#'
#' A warning of class `corvane_convergence_warning` is given when any
#' tabulated `Rhat` or effective sample size misses the convergence target
#' of the fit (`rhat` and `ess` of [ptcm_control()]: R-hat below 1.01, bulk
#' and tail effective sample sizes of at least 400 by default) or cannot be
#' computed, and when the sampler failed (a chain with
#' non-finite values, a block that never accepted a proposal after the
#' warm-up, or draws that do not vary); the printed summary lists the same
#' problems. It also states how many iterations the chains ran and why they
#' stopped (see `run_length` in [ptcm_control()]).
#'
#' @param object a fit returned by [ptcm()].
#' @param level probability of the central credible intervals, in (0, 1).
#' @param landmark `NULL` (default) for the cure probability at the default
#'   landmark (see "Delayed entry" in Details: 0, the cure from time 0,
#'   without delayed entry), or a time \eqn{a \ge 0}{a >= 0} in the units of
#'   the data: the cure probability of a person alive at \eqn{a} is
#'   reported (`0` for the cure from time 0).
#' @param x an object of class `summary.ptcm`.
#' @param digits number of significant digits printed.
#' @param ... none for `summary()`, where an unknown argument is an error
#'   naming it; unused by `print()`.
#' @return `summary()` returns an object of class `summary.ptcm`, a list with
#'   the data frames `long`, `short` and `tau` (columns `Estimate`,
#'   `Est.Error`, `l-95% CI`, `u-95% CI` (named after `level`), `Rhat`,
#'   `Bulk_ESS`, `Tail_ESS`; rows named after the covariates), `cure_table`
#'   (the same columns for the cure probability and `F(t_end)` at the
#'   reference profile, rows `"cure probability"` and `"F(t_end)"`; for
#'   `F(t_end)` `Estimate` is the posterior median and `Est.Error`, `Rhat`
#'   and the effective sample sizes are `NA`), `cure`
#'   (the cure probability at the reference profile: `estimate`, `lower`,
#'   `upper`), `t_end` (the end of the spline domain, in the units of the
#'   data), `followup` (the follow-up check of the fit: its evidence and the
#'   reasons, empty when the data show a plateau; `fall`, the fall of the
#'   rows' survival curves between the last event and `t_end`, its 95%
#'   quantile and largest value; `extrapolated`, the reason of the
#'   extrapolation warning, empty when the curves stay level), `profile` (the reference
#'   profile, a one-row data frame of model variables), the sampler settings
#'   `draws`, `n`, `nevent`, `formula`, `short_formula`, `level`, and
#'   `problems` (character, empty when the diagnostics are fine). With a
#'   landmark \eqn{a > 0}, or a landmark below the default one, also
#'   `landmark` (\eqn{a}; the `"cure probability"` row of `cure_table` and
#'   `cure` are then the cure probability of a person alive at \eqn{a}) and
#'   `identification` (the text of the identification warning, `NULL` when
#'   none was given). With delayed entry and a default landmark above 0
#'   also `unidentified`: `rows`, the rows of `long` that the data do not
#'   identify (the intercept), and `note`, the text of the warning.
#'   `print()` returns its argument invisibly.
#' @seealso [ptcm()], [predict.ptcm()], [posterior::summarise_draws()].
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   s <- summary(fit)
#'   s
#'   s$long
#'   s$cure
#' }
#' @export
summary.ptcm <- function(object, level = 0.95, landmark = NULL, ...) {
  .ptcm_no_dots(...)
  level <- .ptcm_check_level(level)
  landmark <- .ptcm_resolve_landmark(object, landmark)
  draws <- object$draws
  report <- .ptcm_fit_report(object, level, landmark)
  cure_table <- report$cure_table
  problems <- report$problems
  unident <- report$unidentified
  cure <- data.frame(estimate = cure_table[1L, 1L], lower = cure_table[1L, 3L],
                     upper = cure_table[1L, 4L])
  s <- object$sampler
  out <- structure(list(
    formula = object$formula, short_formula = object$short,
    n = object$n, nevent = object$nevent, prior_only = isTRUE(object$prior_only),
    draws = list(chains = dim(draws)[2L], iter = s$iter, warmup = s$warmup,
                 thin = s$thin, total = dim(draws)[1L] * dim(draws)[2L]),
    long = report$long, short = report$short, tau = report$tau,
    cure_table = cure_table, cure = cure, t_end = .ptcm_t_end(object),
    followup = object$followup, profile = .ptcm_reference_profile(object), level = level,
    problems = problems,
    accept = object$accept, timing = object$timing, run = s$run,
    # with a background hazard the cure fraction is the relative (net) one
    extension = object$model$extension),
    class = "summary.ptcm")
  # with delayed entry: the landmark of the cure probability, and why the
  # data do not identify a cure below it
  if (landmark > 0 || !is.null(attr(landmark, "note"))) {
    out$landmark <- as.double(landmark)
    out$identification <- attr(landmark, "note")
  }
  if (!is.null(unident)) out$unidentified <- unident[c("rows", "note")]
  if (!is.null(object$weights)) out$weights <- sum(object$weights)
  out$cure_sensitivity <- .ptcm_cure_sensitivity(object, landmark)
  out$borrowed <- .ptcm_borrowed_text(object)
  if (length(problems)) .ptcm_convergence_warning(problems, s$run)
  out
}

#' @rdname summary.ptcm
#' @export
print.summary.ptcm <- function(x, digits = 2, ...) {
  cat(" Family: promotion time cure model (P-spline baseline hazard)\n")
  cat("Formula:", paste(deparse(x$formula, width.cutoff = 500L), collapse = " "), "\n")
  if (!is.null(x$short_formula))
    cat("  Short:", paste(deparse(x$short_formula, width.cutoff = 500L), collapse = " "), "\n")
  if (isTRUE(x$prior_only))
    cat(sprintf("   Data: none (prior only; %d observations fix the scaling)\n", x$n))
  else cat(sprintf("   Data: %d observations, %d events%s\n", x$n, x$nevent,
                   .ptcm_extended_data_note(x$extension)))
  if (!is.null(x$weights))
    cat(sprintf("         case weights: rows count %s in all\n", format(signif(x$weights, 6))))
  if (!is.null(x$borrowed)) cat(strwrap(paste0(x$borrowed, "; the observations above include them"),
                                        width = 80, initial = "  Prior: ", prefix = "         "),
                                sep = "\n")
  d <- x$draws
  cat(sprintf("  Draws: %d %s, each with iter = %s; warmup = %s; thin = %s;\n",
              d$chains, if (d$chains == 1L) "chain" else "chains", format(d$iter),
              format(d$warmup), format(d$thin)))
  cat(sprintf("         total post-warmup draws = %d\n", d$total))
  run <- .ptcm_run_text(x$run, x$unidentified$rows)
  if (!is.null(run)) run <- paste0(run, .ptcm_engine_text(x$run))
  if (!is.null(run)) cat(strwrap(run, width = 80, initial = "    Run: ", prefix = "         "),
                         sep = "\n")
  show <- function(title, tab) {
    cat("\n", title, ":\n", sep = "")
    if (nrow(tab) == 0L) {
      cat("(none)\n")
      return(invisible())
    }
    print(.ptcm_format_table(tab, digits), quote = FALSE, right = TRUE)
  }
  long <- x$long
  marked <- rownames(long) %in% x$unidentified$rows
  if (any(marked)) rownames(long)[marked] <- paste(rownames(long)[marked], "(not identified)")
  show("Long-term (cure) effects", long)
  if (any(marked))
    cat(strwrap(paste0(paste(x$unidentified$rows, collapse = ", "),
                       ": not identified by these data, the estimate rests on the prior ",
                       "(see the warning below); left out of the convergence check"),
                width = 78, initial = "  ", prefix = "  "), sep = "\n")
  show("Short-term effects", x$short)
  show("Smoothing precision", x$tau)
  what <- if (isTRUE(x$extension$background)) "Relative (net) cure fraction"
          else .ptcm_type_label("cure")
  a <- x$landmark %||% 0
  if (a > 0) {
    cat(sprintf("\n%s for a person alive at t = %s, at the reference profile\n", what,
                .ptcm_fmt_time(a)))
    cat(sprintf("(the survival from t_end = %s on over the survival at t = %s):\n",
                format(signif(x$t_end, 4)), .ptcm_fmt_time(a)))
  } else
    cat(sprintf("\n%s at the reference profile (the survival from t_end = %s on):\n",
                what, format(signif(x$t_end, 4))))
  print(.ptcm_format_table(x$cure_table, digits = max(digits, 3L)), quote = FALSE, right = TRUE)
  cat("  reference profile:", .ptcm_describe_profile(x$profile, digits = 3L), "\n")
  cat("  (numeric covariates at their means, factors at their reference level)\n")
  cat("  F(t_end): share of the susceptibles whose event falls before t_end (posterior\n")
  cat("  median and interval: its mean and sd rest on a thin tail of draws)\n")
  for (note in c(x$identification, x$unidentified$note)) {
    cat("\nWarning: ")
    cat(strwrap(note, width = 78, exdent = 2), sep = "\n")
  }
  reasons <- x$followup$reasons
  if (length(reasons)) {
    cat("\nWarning: the cure fraction is not identified by these data:\n")
    cat(paste0("  ", reasons, "\n"), sep = "")
    cat("  The cure probability is where the fitted curves stop, an extrapolation.\n")
  }
  cs <- x$cure_sensitivity
  if (identical(cs$diagnosis, "weak likelihood")) {
    cat("\nWarning: ")
    cat(strwrap(sprintf(paste("the cure probability at the reference profile rests mostly on the prior",
                              "(power-scaling sensitivity to the prior %.3f, to the likelihood %.3f);",
                              "see powerscale_sensitivity()"), cs$prior, cs$likelihood),
                width = 78, exdent = 2), sep = "\n")
  }
  if (length(x$followup$extrapolated)) {
    cat("\nWarning: part of the fitted survival after the last event is the model's:\n")
    cat(paste0("  ", x$followup$extrapolated, "\n"), sep = "")
    cat("  Those profiles' cure probabilities lie below the level the follow-up shows.\n")
  }
  if (length(x$problems)) {
    cat("\nWarning: the chains may not have converged:\n")
    cat(paste0("  ", x$problems, "\n"), sep = "")
    cat("  Results may be unreliable; run longer chains or more of them.\n")
  }
  invisible(x)
}

.ptcm_fmt <- function(v, digits) formatC(v, digits = digits, format = "f")

.ptcm_format_table <- function(tab, digits) {
  out <- tab
  num <- c("Estimate", "Est.Error", grep("% CI$", names(tab), value = TRUE))
  for (nm in num) out[[nm]] <- .ptcm_fmt(tab[[nm]], digits)
  out$Rhat <- ifelse(is.na(tab$Rhat), "NA", .ptcm_fmt(tab$Rhat, 3))
  for (nm in c("Bulk_ESS", "Tail_ESS"))
    out[[nm]] <- ifelse(is.na(tab[[nm]]), "NA", format(round(tab[[nm]]), trim = TRUE))
  as.matrix(out)
}

.ptcm_describe_profile <- function(prof, digits = 3L) {
  if (is.null(prof) || ncol(prof) == 0L) return("(intercept only)")
  parts <- vapply(names(prof), function(v) {
    val <- prof[[v]]
    if (is.factor(val) || is.character(val) || is.logical(val))
      paste0(v, " = ", as.character(val))
    else if (is.matrix(val))
      paste0(v, " = (", paste(signif(val, digits), collapse = ", "), ")")
    else paste0(v, " = ", signif(val, digits))
  }, "")
  paste(parts, collapse = ", ")
}

# The power-scaling sensitivity of the cure probability at the reference
# profile (powerscale_sensitivity()), for summary(): only for fits with
# data, at the fit's own landmark, and where it is cheap (at most 5e6
# pointwise terms of the log-likelihood); NULL otherwise, or when it cannot
# be computed (a fit saved before its parts were kept).
.ptcm_cure_sensitivity <- function(fit, landmark) {
  if (isTRUE(fit$prior_only) || !isTRUE(landmark == (.ptcm_fit_landmark(fit)$time %||% 0)))
    return(NULL)
  if (as.double(fit$n) * prod(dim(fit$draws)[1:2]) > 5e6) return(NULL)
  ps <- tryCatch(powerscale_sensitivity(fit), error = function(e) NULL)
  if (is.null(ps)) return(NULL)
  as.list(ps[ps$variable == "cure probability", c("prior", "likelihood", "diagnosis")])
}
