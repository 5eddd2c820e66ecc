# The calls of CorvaneExt, the package's second shared library
# (src/corvaneext).
# It runs the sampler on the extended likelihood (delayed entry, interval
# censoring and a background hazard), evaluates the log-posterior of a
# state of any kind of data, and advances Corvane's uniform stream.  Its
# Metropolis decisions draw their uniforms through Corvane's own exported
# mhstep_, so that every sampler of the package takes them from Corvane's
# one uniform stream, one per block and iteration (.ptcm_ext_blocks()); the
# stream bookkeeping of R/stream.R therefore holds for both.  Every entry
# point but ext_blocks takes one named list, built by .ptcm_ext_args().

#' @useDynLib CorvaneExt, .registration = TRUE, .fixes = "C_"
NULL

# One call of a registered routine of CorvaneExt.  The library belongs to
# this package but is not a package of its own, so every call goes through
# here: `routine` is one of the C_ symbols the namespace registers.  A
# routine raises no R error itself: it returns the status of its failure
# (class "corvane_ext_status"), raised here once its frames are gone.
.ptcm_ext_call <- function(routine, ...) {
  out <- .Call(routine, ...)
  if (inherits(out, "corvane_ext_status")) .ptcm_ext_raise(out)
  out
}

# The condition of a failed call: a `corvane_input_error` for a bad
# argument (its field `arg` the element's name, when there is one), else a
# `corvane_native_error`; both are `corvane_error`s.
.ptcm_ext_raise <- function(status) {
  if (identical(status$status, "input"))
    .corvane_error("corvane_input_error", status$message, arg = status$arg)
  .corvane_error("corvane_native_error", status$message)
}

# The Metropolis blocks of a run of CorvaneExt, in the order of an
# iteration (src/model/blocks.h): list(name, uniforms), the uniforms each
# draws from Corvane's stream per iteration.  A block's row in `accept` is
# its position here.
.ptcm_ext_blocks <- function() .ptcm_ext_call(C_ext_blocks)

# TRUE when `d` carries any extension input.
.ptcm_is_extended <- function(d) {
  !is.null(d$entryindex) || !is.null(d$leftindex) || !is.null(d$bhazard)
}

# The one argument of CorvaneExt's entry points: the data side `d`, the
# state (theta0, beta0, gamma0, tau0: a run's start, or the state to
# evaluate), the prior, and for a run its length and tuning.  The extension
# inputs of `d` go in only where given: d$entryindex, grid position of each
# entry time, 0 for entry at the origin; d$leftindex, -1 for an observation
# that is not interval-censored, 0 for an interval whose left end lies
# before the first grid point, else the grid position of the left end
# (gridindex then holds the right end); d$bhazard, background hazard at
# each exit time.  `threads`: the thread count of the call (NULL: 1).
# `engine`: "grouped" for counted sums where the data allow, "fast" for the
# fast engine where the data allow (see .ptcm_engine()), "exact" or NULL for
# sums in the order of the observations.
# d$weights (collapsed data, see .ptcm_collapse(); grouped engine only): how
# many observations each row stands for.  run$blocks, when given: the
# proposal covariances of the long-term and short-term blocks,
# list(beta = nbeta x nbeta, gamma = ngamma x ngamma), either may be NULL
# (that block then takes independent steps); run$blocks$shift, when given:
# the shift of beta in the short-term step (nbeta x ngamma, see
# .ptcm_curvature_blocks()); run$blocks$intercept_shift, that of the
# long-term intercept in the spline step (ncoef - 1, see
# .ptcm_curvature_intercept()).
#
# Case weights and a stated prior, each optional (absent: today's
# arguments, CurePrior and the unweighted sums, to the last bit):
# d$case_weights (n non-negative finite values, any engine and extension
# input): frequency weights, each multiplying its row's log-likelihood
# terms, as if the row were repeated that many times; a row of weight 0 is
# removed.  With d$weights (the counts of collapsed rows) a row counts their
# product.
# prior$coef, list(family, location, scale, df), each nbeta + ngamma long
# (beta's coefficients first), on the internal scale of the coefficients:
# family "normal" or "student_t", location finite, scale positive, df the
# degrees of freedom of a "student_t" (NA allowed for "normal").  They
# replace the normal priors of sd prior$sd.
# prior$cure, list(shape = c(a, b), x, z, index): a Beta(a, b) prior on the
# cure probability exp(-exp(x' beta) F(grid[index] | z)) of the reference
# profile x (a long-term design row, its first value the intercept's 1) and
# z (a short-term row), in place of the intercept's prior, with the
# Jacobian of the change from the intercept to that probability.
# Each density enters without its normalising constant (as the normal
# priors of prior$sd do): see StatedPrior in src/model/prior.h.
.ptcm_ext_args <- function(d, theta0, beta0, gamma0, tau0, prior, threads = NULL,
                           run = NULL, engine = NULL) {
  args <- list(nseg = as.integer(d$nseg), n = as.integer(d$n), time = as.double(d$time),
               status = as.integer(d$status), X = as.double(d$X), Z = as.double(d$Z),
               nbeta = as.integer(d$nbeta), ngamma = as.integer(d$ngamma),
               xl = as.double(d$xl), xr = as.double(d$xr), ngrid = as.integer(d$ngrid),
               grid = as.double(d$grid), gridindex = as.integer(d$gridindex),
               gridstep = as.double(d$gridstep), K = as.double(d$K),
               sd_reg = as.double(prior$sd),
               theta0 = as.double(theta0), beta0 = as.double(beta0),
               gamma0 = as.double(gamma0), tau0 = as.double(tau0),
               threads = if (is.null(threads)) 1L else as.integer(threads))
  if (!is.null(d$entryindex)) args$entryindex <- as.integer(d$entryindex)
  if (!is.null(d$leftindex)) args$leftindex <- as.integer(d$leftindex)
  if (!is.null(d$bhazard)) args$bhazard <- as.double(d$bhazard)
  if (!is.null(engine)) args$engine <- as.character(engine)
  if (!is.null(d$weights)) args$weights <- as.double(d$weights)
  if (!is.null(d$case_weights)) args$case_weights <- as.double(d$case_weights)
  args <- c(args, .ptcm_ext_prior_args(prior))
  if (!is.null(run))
    args <- c(args, list(
      niter = as.integer(run$niter), nadapt = as.integer(run$nadapt),
      nu = as.double(prior$nu), a_delta = as.double(prior$a_delta),
      b_delta = as.double(prior$b_delta), delta0 = as.double(run$delta0),
      target = as.double(run$target), Sigma = as.double(run$Sigma)),
      # the proposal scales, scale_<block>, in the order of the Metropolis blocks
      stats::setNames(lapply(run$scales, as.double), paste0("scale_", .ptcm_moves())))
  if (!is.null(run$blocks$beta)) args$Sigma_beta <- as.double(run$blocks$beta)
  if (!is.null(run$blocks$gamma)) args$Sigma_gamma <- as.double(run$blocks$gamma)
  if (!is.null(run$blocks$shift)) args$shift_beta <- as.double(run$blocks$shift)
  if (!is.null(run$blocks$intercept_shift))
    args$shift_intercept <- as.double(run$blocks$intercept_shift)
  args
}

# The list elements of a stated prior (see .ptcm_ext_args()): prior_family,
# prior_location, prior_scale, prior_df from prior$coef; cure_shape,
# cure_x, cure_z, cure_index from prior$cure.  None without them.
.ptcm_ext_prior_args <- function(prior) {
  out <- list()
  co <- prior$coef
  if (!is.null(co)) {
    df <- if (is.null(co$df)) rep(NA_real_, length(co$family)) else as.double(co$df)
    out <- list(prior_family = as.character(co$family),
                prior_location = as.double(co$location),
                prior_scale = as.double(co$scale), prior_df = df)
  }
  cu <- prior$cure
  if (!is.null(cu))
    out <- c(out, list(cure_shape = as.double(cu$shape), cure_x = as.double(cu$x),
                       cure_z = as.double(cu$z), cure_index = as.integer(cu$index)))
  out
}

# One run of the extended sampler, with the arguments and the value of
# .ptcm_driver() (its `engine`: "grouped" when the sums were counted ones,
# "fast" when the fast engine ran, else "extended" for data with extension
# inputs and "exact" without).  A
# run that the user interrupts signals a condition of class
# "corvane_interrupt" (also an "interrupt") after the stream count has
# taken the completed iterations; its field `iterations` tells how many.
# `blocks`: the proposal covariances of the long-term and short-term blocks
# (see .ptcm_ext_args()), NULL for independent steps.
.ptcm_ext_driver <- function(d, niter, nadapt, theta0, beta0, gamma0, tau0, delta0,
                             scales, Sigma, target, prior, threads = d$threads,
                             engine = NULL, blocks = NULL) {
  args <- .ptcm_ext_args(d, theta0, beta0, gamma0, tau0, prior, threads,
                         run = list(niter = niter, nadapt = nadapt, delta0 = delta0,
                                    scales = scales, target = target, Sigma = Sigma,
                                    blocks = blocks),
                         engine = engine)
  args$interrupt_point <- .ptcm_interrupt_point
  out <- .ptcm_ext_call(C_ext_sampler, args)
  .ptcm_stream_advanced(out$iterations)
  if (out$interrupted) {
    .corvane_interrupt(sprintf("sampler interrupted after %d of %d iterations",
                               out$iterations, as.integer(niter)),
                       iterations = out$iterations)
  }
  if (out$engine != "grouped" && .ptcm_is_extended(d)) out$engine <- "extended"
  out[c(.ptcm_blocks()$name, "accept", "engine")]
}

# The log-posterior at one state (theta, beta, gamma, tau) for the data side
# `d`, of any kind of data (without extension inputs the right-censored
# value, to the last bit the driver's; with engine = "grouped" the counted
# sums' value, with "fast" the fast engine's); draws nothing.
.ptcm_ext_logpost <- function(d, theta, beta, gamma, tau, prior, engine = NULL) {
  .ptcm_ext_call(C_ext_logpost, .ptcm_ext_args(d, theta, beta, gamma, tau, prior, d$threads,
                                      engine = engine))
}

# The distinct rows of (time, status, gridindex, X row, Z row) of the data
# side `d`, by bit pattern, in the order of first occurrence:
# list(first = the first row of each, weights = its number of rows).
.ptcm_ext_collapse <- function(d) {
  ncoef <- max(0L, as.integer(d$nseg) + 3L)
  .ptcm_ext_call(C_ext_collapse, .ptcm_ext_args(d[setdiff(names(d), c("entryindex", "leftindex",
                                                          "bhazard", "weights",
                                                          "case_weights"))],
                                       double(ncoef), double(d$nbeta), double(d$ngamma), 1,
                                       list(sd = 1)))
}

# Advances Corvane's uniform stream by `count` draws; R's generator is not
# touched.
.ptcm_ext_skip_uniforms <- function(count) {
  invisible(.ptcm_ext_call(C_ext_skip_uniforms, as.double(count)))
}
