# The checks around a fit's chains: settings under which the sampler cannot
# work, and the problems that tell a failed fit from a good one.

# Settings within the documented ranges under which the sampler cannot
# work in double precision are refused before anything runs.
#  - The difference penalty of a high order has entries of the size of the
#    central binomial coefficient C(2 order, order); beyond about 1e9 the
#    quadratic form theta' K theta, a difference of such terms, loses all
#    precision, turns negative and makes the Gibbs draw of tau NaN.
#  - A grid with fewer cells than spline segments leaves basis functions
#    without a grid point: their coefficients raise the hazard at the event
#    times without adding to the cumulative hazard, so the posterior has no
#    finite mode in them and the chains run off to overflow.
.ptcm_penalty_limit <- 1e9

.ptcm_check_numerics <- function(nseg, penalty_order, ngrid) {
  if (ngrid < nseg)
    .ptcm_input_error(sprintf("ngrid = %d is coarser than the %d spline segments: every segment needs a grid cell (use ngrid >= nseg)",
                              ngrid, nseg), "ngrid")
  big <- function(order) max(abs(.ptcm_penalty(nseg, order))) > .ptcm_penalty_limit
  if (big(penalty_order)) {
    ok <- penalty_order - 1L
    while (ok > 1L && big(ok)) ok <- ok - 1L
    .ptcm_input_error(sprintf("penalty_order = %d gives a penalty matrix with entries up to %.2g, beyond the precision of double arithmetic (the smoothing precision would become NaN); use penalty_order <= %d",
                              penalty_order, max(abs(.ptcm_penalty(nseg, penalty_order))), ok),
                      "penalty_order")
  }
  invisible(NULL)
}

# Problems of a finished fit that are not a matter of running longer:
# chains with non-finite values, blocks that never accepted a proposal
# after the warm-up, and parameters whose kept draws do not vary.
.ptcm_fit_failures <- function(fit) {
  out <- character(0)
  run <- fit$sampler$run
  bad <- which(!is.na(run$nonfinite))
  if (length(bad))
    out <- c(out, sprintf("chain %s produced non-finite values (from iteration %s on)",
                          paste(bad, collapse = ", "),
                          paste(format(run$nonfinite[bad], scientific = FALSE), collapse = ", ")))
  acc <- fit$accept
  dims <- c(theta = fit$model$spline$ncoef - 1L, beta = length(fit$model$names$long),
            gamma = length(fit$model$names$short))
  for (b in names(dims)) if (dims[[b]] > 0L) {
    never <- which(!is.na(acc[, b]) & acc[, b] == 0)
    if (length(never))
      out <- c(out, sprintf("the %s block never accepted a proposal after the warm-up in chain %s",
                            b, paste(never, collapse = ", ")))
  }
  dr <- fit$draws
  vars <- dimnames(dr)[[3L]]
  vars <- vars[vars != paste0("theta[", fit$model$spline$ncoef, "]")]
  flat <- vapply(vars, function(v) {
    x <- dr[, , v]
    all(is.finite(x)) && length(x) > 1L && all(x == x[1L])
  }, NA)
  if (any(flat))
    out <- c(out, paste0("the draws do not vary for ", paste(vars[flat], collapse = ", ")))
  out
}

.ptcm_failure_warning <- function(problems) {
  .corvane_warning("corvane_convergence_warning",
                   paste0("The sampler failed: ", paste(problems, collapse = "; "),
                          ". The draws do not describe the posterior."))
}

# The convergence target of a fit: the R-hat and effective sample size its
# run length aims at (ptcm_control(rhat, ess)); a fit is converged when
# every reported quantity meets it, whatever stopped its chains.
.ptcm_convergence_target <- function(run) {
  list(rhat = if (is.null(run$rhat)) 1.01 else run$rhat,
       ess = if (is.null(run$ess)) 400 else run$ess)
}

# The one text of a convergence warning, from ptcm() and from summary():
# the problems (which quantities miss the target and how far they got) and
# how long the chains ran.
.ptcm_convergence_message <- function(problems, run = NULL) {
  ran <- if (!is.null(run$iterations))
    sprintf(" after %s iterations per chain%s", format(run$iterations, scientific = FALSE),
            switch(run$reason %||% "", cap = " (the limit `iter`)",
                   fixed = " (fixed run length)", ""))
  paste0("The chains may not have converged", ran, ": ", paste(problems, collapse = "; "),
         ". Run longer chains or more of them.")
}

.ptcm_convergence_warning <- function(problems, run = NULL) {
  .corvane_warning("corvane_convergence_warning", .ptcm_convergence_message(problems, run),
                   problems = problems)
}

# The warning of ptcm() on its finished chains: a failed run, or else the
# convergence problems of the reported quantities, as summary() finds them
# (whether the chains stopped at the target, at `iter` or at a fixed
# length).  summary() repeats the convergence warning, so that a fit whose
# warning was muffled still says it there.
.ptcm_run_warning <- function(fit) {
  failures <- .ptcm_fit_failures(fit)
  if (length(failures)) return(invisible(.ptcm_failure_warning(failures)))
  # (a fit is never lost to its check)
  s <- tryCatch(withCallingHandlers(summary.ptcm(fit), corvane_convergence_warning = function(w)
    invokeRestart("muffleWarning")), error = function(e) NULL)
  if (length(s$problems)) .ptcm_convergence_warning(s$problems, fit$sampler$run)
  # an intercept that delayed entry leaves unidentified (R/run-length.R)
  if (!is.null(s$unidentified))
    .corvane_warning("corvane_identification_warning", s$unidentified$note,
                     parameter = s$unidentified$rows)
  invisible(NULL)
}
