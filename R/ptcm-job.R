# The job of the chains: the run set-up of the fit, tuned, with
# the run length and everything else the chains need.

# Everything the chains need, handed to .ptcm_dispatch(): the run
# set-up `setup` with its tuning part (the target acceptance rates and
# the tuned proposals), the run length, and each chain's start (the user's
# starting values `init_start` for every chain, or the tuned starts).
.ptcm_job <- function(setup, settings, tune, init_start = NULL, monitor = NULL,
                      segment = NULL) {
  chains <- settings$chains
  ctrl <- settings$control
  setup$tuning <- list(target = ctrl$target, scales = tune$scales, Sigma = tune$Sigma,
                      blocks = tune$blocks)
  list(setup = setup, nchains = chains, niter = settings$iter, warmup = settings$warmup,
       thin = settings$thin, nadapt = settings$nadapt,
       start = if (is.null(init_start)) tune$starts else rep(list(init_start), chains),
       quiet = settings$quiet,
       run_length = ctrl$run_length %||% "target", rhat = ctrl$rhat %||% 1.01,
       ess = ctrl$ess %||% 400, segment = segment, monitor = monitor,
       eigen_floor = ctrl$eigen_floor)
}
