# The checks around a fit's chains: settings under which the sampler cannot
# work, and the warning of the problems that tell a failed fit from a good
# one (R/reports.R).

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

# The warning of ptcm() on its finished chains: a failed run, or else the
# convergence problems of the reported quantities that summary() tabulates
# at its defaults (whether the chains stopped at the target, at `iter` or
# at a fixed length).  summary() repeats the convergence warning, so that a
# fit whose warning was muffled still says it there.
.ptcm_run_warning <- function(fit) {
  failures <- .ptcm_fit_failures(fit)
  if (length(failures)) return(invisible(.ptcm_failure_warning(failures)))
  report <- .ptcm_fit_report(fit, 0.95, .ptcm_fit_landmark(fit)$time)
  if (length(report$problems)) .ptcm_convergence_warning(report$problems, fit$sampler$run)
  # an intercept that delayed entry leaves unidentified
  if (!is.null(report$unidentified))
    .corvane_warning("corvane_identification_warning", report$unidentified$note,
                     parameter = report$unidentified$rows)
  invisible(NULL)
}
