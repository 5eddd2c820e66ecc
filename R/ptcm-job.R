# What the sampler is given: the data side of its calls, from the model
# frame through the model description, and the job of the chains.

# The data side of a driver call (see .ptcm_driver()), from the model frame
# of the fit through the model description.
.ptcm_sampler_data <- function(model, frame, bhazard = NULL) {
  m <- .ptcm_matrices(model, frame, evaluated = TRUE, arg = "formula")
  sp <- model$spline
  # X and Z as plain vectors: .C would otherwise copy them once more, to
  # drop their dimensions, on every call
  d <- list(nseg = sp$nseg, n = m$n, time = m$time, status = m$status,
            X = as.double(m$X), Z = as.double(m$Z), nbeta = ncol(m$X), ngamma = ncol(m$Z), xl = sp$xl, xr = sp$xr, ngrid = sp$ngrid,
            grid = sp$grid, gridindex = m$gridindex, gridstep = sp$gridstep, K = sp$K)
  # Delayed entry, intervals and background rates go to the extended sampler
  # (R/native-ext.R).
  d$entryindex <- m$entryindex
  d$leftindex <- m$leftindex
  if (!is.null(bhazard)) {
    d$bhazard <- .ptcm_internal_rates(model, bhazard)
    # A death after the end of the domain (where a ratetable sets it, at the
    # end of the excess deaths) has excess hazard 0: its term log(h*) does
    # not depend on the parameters, and it counts as censored there.
    d$status[d$status == 1 & d$time > d$xr] <- 0L
  }
  d
}

# Everything a chain needs, handed to .ptcm_dispatch(): the sampler data,
# the run length, the tuning, and each chain's start (the user's starting
# values `init_start` for every chain, or the tuned starts).
.ptcm_job <- function(d, settings, tune, init_start = NULL, monitor = NULL,
                      segment = NULL) {
  chains <- settings$chains
  ctrl <- settings$control
  list(data = d, nchains = chains, niter = settings$iter, warmup = settings$warmup,
       thin = settings$thin, nadapt = settings$nadapt,
       start = if (is.null(init_start)) tune$starts else rep(list(init_start), chains),
       scales = tune$scales, Sigma = tune$Sigma, blocks = tune$blocks, target = ctrl$target,
       prior = settings$prior, quiet = settings$quiet,
       run_length = ctrl$run_length %||% "target", rhat = ctrl$rhat %||% 1.01,
       ess = ctrl$ess %||% 400, segment = segment, monitor = monitor,
       eigen_floor = ctrl$eigen_floor)
}
