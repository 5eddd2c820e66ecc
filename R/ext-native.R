# The calls of the extended sampler in CorvaneExt, the package's second
# shared library (src/ext).  It fits the cure model with delayed entry,
# interval censoring and a background hazard, and draws the acceptance
# uniforms of its Metropolis decisions through Corvane's own exported
# mhstep_, so that every sampler of the package takes them from Corvane's
# one uniform stream, three per iteration; the stream bookkeeping of
# R/ptcm-chains.R therefore holds for both samplers.

#' @useDynLib CorvaneExt, .registration = TRUE, .fixes = "C_"
NULL

# The extension inputs of `d`, as the library takes them: zero-length
# vectors for what is not given.  d$entryindex: grid position of each entry
# time, 0 for entry at the origin; d$leftindex: -1 for an observation that is
# not interval-censored, 0 for an interval whose left end lies before the
# first grid point, else the grid position of the left end (gridindex then
# holds the right end); d$bhazard: background hazard at each exit time.
.ptcm_ext_inputs <- function(d) {
  list(entryindex = if (is.null(d$entryindex)) integer(0) else as.integer(d$entryindex),
       leftindex = if (is.null(d$leftindex)) integer(0) else as.integer(d$leftindex),
       bhazard = if (is.null(d$bhazard)) double(0) else as.double(d$bhazard))
}

# TRUE when `d` carries any extension input.
.ptcm_is_extended <- function(d) {
  !is.null(d$entryindex) || !is.null(d$leftindex) || !is.null(d$bhazard)
}

.ptcm_ext_args <- function(d, niter, nadapt, theta0, beta0, gamma0, tau0, delta0,
                           scales, Sigma, target, prior) {
  e <- .ptcm_ext_inputs(d)
  list(as.integer(d$nseg), as.integer(d$n), as.double(d$time), as.integer(d$status),
       as.double(d$X), as.double(d$Z), as.integer(d$nbeta), as.integer(d$ngamma),
       as.double(d$xl), as.double(d$xr), as.integer(d$ngrid), as.double(d$grid),
       as.integer(d$gridindex), as.double(d$gridstep), as.integer(niter),
       as.integer(nadapt), as.double(prior$nu), as.double(delta0),
       as.double(prior$a_delta), as.double(prior$b_delta), as.double(scales[[1L]]),
       as.double(scales[[2L]]), as.double(scales[[3L]]), as.double(theta0),
       as.double(beta0), as.double(gamma0), as.double(prior$sd), as.double(target),
       as.double(Sigma), as.double(tau0), as.double(d$K),
       e$entryindex, e$leftindex, e$bhazard)
}

# One run of the extended sampler, with the arguments and the value of
# .ptcm_driver().  A run that the user interrupts signals a condition of
# class "corvane_interrupt" (also an "interrupt") after the stream count has
# taken the completed iterations; its field `iterations` tells how many.
.ptcm_ext_driver <- function(d, niter, nadapt, theta0, beta0, gamma0, tau0, delta0,
                             scales, Sigma, target, prior) {
  args <- .ptcm_ext_args(d, niter, nadapt, theta0, beta0, gamma0, tau0, delta0,
                         scales, Sigma, target, prior)
  out <- do.call(.Call, c(list(C_ext_sampler), args))
  .ptcm_stream_advanced(out$iterations)
  if (out$interrupted) {
    cond <- structure(class = c("corvane_interrupt", "interrupt", "condition"),
                      list(message = sprintf("sampler interrupted after %d of %d iterations",
                                             out$iterations, as.integer(niter)),
                           call = NULL, iterations = out$iterations))
    stop(cond)
  }
  out[c("theta", "beta", "gamma", "tau", "delta", "accept")]
}

# The log-posterior of the extended model at one state (theta, beta, gamma,
# tau) for the data side `d`.
.ptcm_ext_logpost <- function(d, theta, beta, gamma, tau, prior) {
  args <- .ptcm_ext_args(d, 0L, 0L, theta, beta, gamma, tau, 1,
                         c(1, 1, 1), diag(d$nseg + 2L), c(0.25, 0.25, 0.25), prior)
  do.call(.Call, c(list(C_ext_logpost), args))
}
