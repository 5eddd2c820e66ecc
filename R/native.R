# The one place where the sampler driver's 38-argument call is assembled,
# and the other calls of the libraries' building blocks.

# One call of the sampler driver.  `d` is the run set-up
# (R/run-setup.R) or the data side of the call as one plain list; the rest is
# the state and tuning of this run.  Returns the outputs read back by name.
# `routine` and `package` name another driver with the same 38 arguments
# (the tests' frozen reference); every driver draws its acceptance uniforms
# from this library's stream.  `degree` and `outputs` serve the tests: a
# degree other than 3, and the six output arrays handed over as they are
# (prefilled, and longer than their extents, to show what a driver writes);
# with `outputs` the whole argument list comes back as .C returns it.
# `threads`: the thread count of this call (NULL: the run's, d$run$threads).
# Corvane's driver takes no thread count and runs on one thread here (the
# front end leaves the environment alone); a call that asks for more
# threads on data large enough for them (.ptcm_min_shared) runs the exact
# engine in CorvaneExt, which takes the count as an argument and sums in
# the same order.  So does a run with case weights or a stated prior
# (.ptcm_needs_ext()).
#
# Which engine runs is .ptcm_engine(d)'s choice, from the data alone; the
# value then carries it as `engine` ("exact", "grouped", "fast" or
# "extended"; not with `routine` or `outputs` given, which always call that
# routine).  The grouped engine runs on the collapsed rows where the
# set-up has them (.ptcm_collapse()).
# `blocks`: proposal covariances of the long-term and short-term blocks
# (list(beta, gamma), see .ptcm_ext_args()); only CorvaneExt's sampler takes
# them, so with `blocks` the exact engine runs there too.
.ptcm_driver <- function(d, niter, nadapt, theta0, beta0, gamma0, tau0, delta0,
                         scales, Sigma, target, prior,
                         routine = "promtimerightcensoring_", package = "Corvane",
                         degree = 3L, outputs = NULL, threads = NULL, blocks = NULL) {
  setup <- .ptcm_as_setup(d)
  threads <- threads %||% setup$run$threads
  # delayed entry, intervals or a background hazard: the extended sampler;
  # rows that repeat: the grouped engine of the same library
  if (missing(routine) && is.null(outputs)) {
    engine <- .ptcm_engine(setup)
    if (engine != "exact" || !is.null(blocks$beta) || !is.null(blocks$gamma) ||
        .ptcm_threaded(setup, threads) || .ptcm_needs_ext(setup, prior))
      return(.ptcm_ext_driver(.ptcm_call_data(setup, rows = engine == "grouped"), niter,
                              nadapt, theta0, beta0, gamma0, tau0, delta0, scales, Sigma,
                              target, prior, threads = threads,
                              engine = if (engine %in% c("grouped", "fast")) engine,
                              blocks = blocks))
  }
  d <- .ptcm_call_data(setup)
  niter <- as.integer(niter)
  ncoef <- d$nseg + 3L
  nmove <- length(.ptcm_moves())
  raw <- !is.null(outputs)
  if (!raw)
    outputs <- list(delta_chain = double(niter + 1L), accept = integer(nmove * niter),
                    theta_chain = double(ncoef * niter), beta_chain = double(d$nbeta * niter),
                    gamma_chain = double(d$ngamma * niter), tau_chain = double(niter + 1L))
  out <- .C(routine,
            degree = as.integer(degree),
            nseg = as.integer(d$nseg),
            n = as.integer(d$n),
            time = as.double(d$time),
            status = as.integer(d$status),
            X = as.double(d$X),
            Z = as.double(d$Z),
            nbeta = as.integer(d$nbeta),
            ngamma = as.integer(d$ngamma),
            xl = as.double(d$xl),
            xr = as.double(d$xr),
            ngrid = as.integer(d$ngrid),
            grid = as.double(d$grid),
            gridindex = as.integer(d$gridindex),
            gridstep = as.double(d$gridstep),
            niter = niter,
            nadapt = as.integer(nadapt),
            nu = as.double(prior$nu),
            delta0 = as.double(delta0),
            delta_chain = as.double(outputs$delta_chain),
            a_delta = as.double(prior$a_delta),
            b_delta = as.double(prior$b_delta),
            scale_theta = as.double(scales[[1L]]),
            scale_beta = as.double(scales[[2L]]),
            scale_gamma = as.double(scales[[3L]]),
            theta0 = as.double(theta0),
            beta0 = as.double(beta0),
            gamma0 = as.double(gamma0),
            sd_reg = as.double(prior$sd),
            target = as.double(target),
            accept = as.integer(outputs$accept),
            theta_chain = as.double(outputs$theta_chain),
            beta_chain = as.double(outputs$beta_chain),
            gamma_chain = as.double(outputs$gamma_chain),
            Sigma = as.double(Sigma),
            tau0 = as.double(tau0),
            tau_chain = as.double(outputs$tau_chain),
            K = as.double(d$K),
            NAOK = TRUE,
            PACKAGE = package)
  .ptcm_stream_advanced(niter)
  if (raw) return(out)
  res <- list(theta = matrix(out$theta_chain, ncoef, niter),
              beta = matrix(out$beta_chain, d$nbeta, niter),
              gamma = matrix(out$gamma_chain, d$ngamma, niter),
              tau = out$tau_chain,
              delta = out$delta_chain,
              accept = matrix(out$accept, nmove, niter))
  if (missing(routine)) res$engine <- "exact"
  res
}

# Whether a run needs CorvaneExt for what Corvane's driver does not know:
# case weights, or a prior other than one normal(0, sd) for every
# coefficient (prior$coef, prior$cure, see .ptcm_resolve_prior()).  Its
# exact engine sums in the driver's order, so the chains are the same.
.ptcm_needs_ext <- function(setup, prior) {
  !is.null(setup$data$case_weights) || .ptcm_prior_stated(prior)
}

# Whether a prior as the sampler takes it is a stated one (R/priors.R).
.ptcm_prior_stated <- function(prior) {
  !is.null(.subset2(prior, "coef")) || !is.null(.subset2(prior, "cure"))
}

# Whether a call on `threads` threads could start them (data large enough,
# .ptcm_min_shared): Corvane's driver then gives way to CorvaneExt's, which
# takes the count as an argument.
.ptcm_threaded <- function(setup, threads) {
  isTRUE(threads > 1L) && isTRUE(setup$data$n >= .ptcm_min_shared)
}

# ---- building blocks and evaluations for the front end ---------------------
# (interface used by the rest of R/; the bodies are the only place that
# knows how the libraries are called)

# Cubic B-spline basis at `x` (one row per point) on [xl, xr] with `nseg`
# segments: a length(x) x (nseg + 3) matrix.
.ptcm_basis <- function(x, xl, xr, nseg) {
  x <- as.double(x)
  ncol <- as.integer(nseg) + 3L
  out <- .C("cubicbsplines_", x, as.integer(length(x)), as.double(xl), as.double(xr),
            as.integer(nseg), B = double(length(x) * ncol), PACKAGE = "Corvane")$B
  matrix(out, nrow = length(x), ncol = ncol)
}

# Difference penalty of order `order` for nseg + 3 cubic spline coefficients.
.ptcm_penmat <- function(nseg, order) {
  ncoef <- as.integer(nseg) + 3L
  out <- .C("penmat_", degree = 3L, nseg = as.integer(nseg), d = as.integer(order),
            K = double(ncoef * ncoef), PACKAGE = "Corvane")
  matrix(out$K, ncoef, ncoef)
}

# Sample covariance of the rows of Y (variables in rows, draws in columns).
.ptcm_covariance <- function(Y) {
  m <- nrow(Y)
  out <- .C("covariance_", nvar = as.integer(m), nsamp = as.integer(ncol(Y)),
            Y = as.double(Y), V = double(m * m), NAOK = TRUE, PACKAGE = "Corvane")
  matrix(out$V, m, m)
}

# The log-posterior of the state (theta, beta, gamma, tau) for the run
# set-up `setup` (all observations, on the chains' thread count), of
# any kind of data; draws no random number.
.ptcm_native_logpost <- function(setup, theta, beta, gamma, tau, prior) {
  setup <- .ptcm_as_setup(setup)
  .ptcm_ext_logpost(.ptcm_call_data(setup, threads = setup$run$threads), theta, beta, gamma,
                    tau, prior)
}

# Advances the library's own uniform stream by `count` draws (whole
# iterations' worth), leaving R's generator as it was.  The caller keeps
# the count.
.ptcm_native_skip_uniforms <- function(count) {
  count <- as.double(count)
  if (is.na(count) || count <= 0) return(invisible(0))
  .ptcm_ext_skip_uniforms(count)
  invisible(count)
}
