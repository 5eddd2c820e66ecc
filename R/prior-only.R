# Fits of the prior alone: the sampler's data without observations.

# The run set-up (or the data side as one list) with no
# observations: the log-posterior is then the penalty and the prior terms
# only (the grid terms are still formed), so the chains sample the prior.
# The covariate designs keep their widths; the run part keeps what was
# decided on the observations.
.ptcm_without_observations <- function(setup) {
  if (inherits(setup, "ptcm_setup")) {
    setup$data <- .ptcm_without_observations(setup$data)
    setup$rows <- NULL
    return(setup)
  }
  d <- setup
  d$n <- 0L
  d$time <- double(0)
  d$status <- integer(0)
  d$X <- matrix(0, 0L, d$nbeta)
  d$Z <- matrix(0, 0L, d$ngamma)
  d$gridindex <- integer(0)
  d$entryindex <- NULL
  d$leftindex <- NULL
  d$bhazard <- NULL
  d
}

# The warning of a prior-only fit: the difference penalty leaves the
# polynomials of degree below its order unpenalised, and the fixed last
# coefficient removes one of those directions only.
.ptcm_prior_only_warning <- function(order) {
  free <- order - 1L
  if (free < 1L) return(invisible(NULL))
  .corvane_warning("corvane_prior_warning", sprintf(paste(
    "prior_only = TRUE: the spline coefficients have a flat prior in %d direction%s",
    "(polynomials of degree below penalty_order = %d, the last coefficient fixed);",
    "their draws, and the baseline hazard, do not settle, so prior predictive",
    "times depend on the run length"), free, if (free > 1L) "s" else "", order))
}
