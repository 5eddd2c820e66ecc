# The checks of a fit's settings: the arguments of ptcm() other than the
# data and the formulas, and the limits on the size of a fit.

# Checks the settings of a fit (everything but the data and the formulas);
# cheap, and they decide what follows.  Returns them checked and coerced,
# with `nkeep` (draws kept per chain) and `nadapt` resolved.
.ptcm_check_settings <- function(nseg, penalty_order, ngrid, prior, chains, iter, warmup,
                                 thin, seed, control, quiet, prior_only = FALSE) {
  if (!is.logical(quiet) || length(quiet) != 1L || is.na(quiet))
    .ptcm_input_error("must be TRUE or FALSE", "quiet")
  if (!is.logical(prior_only) || length(prior_only) != 1L || is.na(prior_only))
    .ptcm_input_error("must be TRUE or FALSE", "prior_only")
  nseg <- .ptcm_check_count(nseg, "nseg", 1, 100)
  penalty_order <- .ptcm_check_count(penalty_order, "penalty_order", 1, nseg + 2L)
  ngrid <- .ptcm_check_count(ngrid, "ngrid", 10, 1e5)
  chains <- .ptcm_check_count(chains, "chains", 1, 1000)
  iter <- .ptcm_check_count(iter, "iter", 20, .Machine$integer.max - 1)
  # the default warmup refers to iter: it is evaluated only now
  warmup <- tryCatch(force(warmup), error = function(e)
    .ptcm_input_error(paste("could not be evaluated:", conditionMessage(e)), "warmup"))
  warmup <- .ptcm_check_count(warmup, "warmup", 0, iter - 1L)
  thin <- .ptcm_check_count(thin, "thin", 1, iter)
  nkeep <- (iter - warmup) %/% thin
  if (nkeep < 10L)
    .ptcm_input_error(sprintf("iter = %d, warmup = %d and thin = %d keep %d draws per chain; at least 10 are needed",
                              iter, warmup, thin, nkeep), "iter")
  if (!is.null(seed)) seed <- .ptcm_check_count(seed, "seed", -.Machine$integer.max,
                                                 .Machine$integer.max)
  prior <- .ptcm_as_prior(prior)
  if (!inherits(control, "ptcm_control")) {
    if (is.list(control) && !is.null(names(control)) &&
        all(names(control) %in% names(formals(ptcm_control))))
      control <- tryCatch(do.call(ptcm_control, control), corvane_input_error = function(e)
        .ptcm_input_error(conditionMessage(e), "control"))
    else .ptcm_input_error("must be made by ptcm_control()", "control")
  }
  nadapt <- if (is.null(control$nadapt)) warmup + 1L else control$nadapt
  if (nadapt > warmup + 1L)
    .ptcm_input_error(sprintf("control$nadapt = %d exceeds warmup + 1 = %d; the kept draws must come from a fixed kernel",
                              nadapt, warmup + 1L), "control$nadapt")
  list(nseg = nseg, penalty_order = penalty_order, ngrid = ngrid, prior = prior,
       chains = chains, iter = iter, warmup = warmup, thin = thin, nkeep = nkeep,
       nadapt = nadapt, seed = seed, control = control, quiet = quiet)
}

# The limits on the size of a fit, in one place: the kept draws of all
# chains, the memory for draws and sampler output, and the design passed to
# the sampler.
.ptcm_check_size <- function(settings, model, n) {
  iter <- settings$iter
  chains <- settings$chains
  nkeep <- settings$nkeep
  control <- settings$control
  tab <- .ptcm_parameters(model)
  size <- stats::setNames(tab$size, tab$name)
  ncoef <- size[["theta"]]
  nbeta <- size[["beta"]]
  ngamma <- size[["gamma"]]
  nvar <- sum(size)
  if (as.double(nkeep) * chains * nvar > min(control$max_draws * nvar, .Machine$integer.max) ||
      as.double(nkeep) * chains > control$max_draws)
    .ptcm_input_error(sprintf("chains = %d x %d kept draws x %d parameters is too many to store; use fewer iterations, more thinning or raise control$max_draws",
                              chains, nkeep, nvar), "iter")
  # Everything the fit allocates for draws: the kept draws of all chains
  # (held about three times: as the chains collect them, in the draws array
  # and in the internal copies; under run_length = "target" a chain holds
  # up to twice its share until the warm-up is dropped), the output of one
  # sampler call (a segment of a chain or of a pilot run), and the spline
  # draws a pilot run keeps for the proposal covariance.
  seglen <- control$segment %||%
    .ptcm_segment_length(.ptcm_new_setup(list(n = n, nbeta = nbeta, ngamma = ngamma),
                                        model$spline[c("nseg", "ngrid")]))
  call_iter <- min(as.double(seglen), iter)
  held <- if (identical(control$run_length, "fixed")) 3 else 4
  bytes <- held * 8 * as.double(nkeep) * chains * nvar +
    8 * call_iter * nvar + 4 * length(.ptcm_moves()) * call_iter +
    8 * min(50000, 0.8 * control$pilot_iter * 2^(control$pilot_runs - 1)) * ncoef
  if (bytes > control$max_memory)
    .ptcm_input_error(sprintf("iter = %d with thin = %d and %d chains needs about %.2g GB for the draws, more than control$max_memory = %.2g GB; use fewer iterations, more thinning or raise control$max_memory",
                              iter, settings$thin, chains, bytes / 1e9, control$max_memory / 1e9), "iter")
  if (as.double(n) * max(nbeta, ngamma) > .Machine$integer.max)
    .ptcm_input_error("the design is too large to pass to the sampler", "data")
  invisible(NULL)
}
