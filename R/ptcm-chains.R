# Running the sampler: one driver call per chain, the bookkeeping of the
# library's own uniform stream, and the dispatch of chains through the
# future framework.

# Number of acceptance uniforms the library has drawn through this package
# since it was loaded into this process.  The library's generator starts at
# its fixed seed whenever the shared library is loaded, and every driver
# iteration draws exactly three uniforms from it, so counting iterations is
# enough to know where the stream stands.  The count lives in the package
# namespace, which loads the library, so both start together; it is also
# reset when R reports a different handle or path for the library.  Calls
# of the library made outside this package (or a reload of the library
# behind the namespace's back) are not seen: the slots below then still
# keep one process's chains apart, but fresh-session reproducibility and
# the separation of chains across processes rely on the count.
.ptcm_stream <- new.env(parent = emptyenv())

.ptcm_dll_id <- function() {
  dll <- getLoadedDLLs()[["Corvane"]]
  if (is.null(dll)) return("")
  paste(format(dll[["handle"]]), dll[["path"]])
}

.ptcm_stream_position <- function() {
  id <- .ptcm_dll_id()
  if (!identical(.ptcm_stream$id, id)) {
    .ptcm_stream$id <- id
    .ptcm_stream$drawn <- 0
  }
  .ptcm_stream$drawn
}

.ptcm_stream_advanced <- function(niter) {
  .ptcm_stream_position()
  .ptcm_stream$drawn <- .ptcm_stream$drawn + 3 * max(0, niter)
  invisible(.ptcm_stream$drawn)
}

# The caller's random-number state, kinds included; the function returned
# puts it back.  Without a .Random.seed the caller had not used the generator
# yet: the kinds are reset and the seed removed again.
.ptcm_save_rng <- function() {
  genv <- globalenv()
  had_seed <- exists(".Random.seed", envir = genv, inherits = FALSE)
  saved <- if (had_seed) get(".Random.seed", envir = genv, inherits = FALSE)
  kinds <- RNGkind()
  function() {
    if (had_seed) {
      assign(".Random.seed", saved, envir = genv)
    } else {
      suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
      if (exists(".Random.seed", envir = genv, inherits = FALSE))
        rm(".Random.seed", envir = genv)
    }
    invisible(NULL)
  }
}

# Advances the library's own uniform stream by 3 * niter draws, leaving R's
# generator exactly as it was: a driver run without observations and
# covariates, on the smallest spline with one grid point, costs next to
# nothing per iteration.
.ptcm_skip_uniforms <- function(niter) {
  niter <- as.integer(niter)
  if (is.na(niter) || niter <= 0L) return(invisible(0L))
  restore <- .ptcm_save_rng()
  on.exit(restore())
  # Two spline coefficients (nseg = -1), the fewest the sampler takes, and
  # nu = -2 with a_delta = 1, which make both Gibbs shapes 0: R returns such
  # gamma deviates as exact zeros without drawing.  An iteration then costs
  # one normal of R's generator besides its three uniforms.
  d <- list(nseg = -1L, n = 0L, time = double(0), status = integer(0),
            X = double(0), Z = double(0), nbeta = 0L, ngamma = 0L,
            xl = 0, xr = 1, ngrid = 1L, grid = 0.5, gridindex = integer(0),
            gridstep = 1, K = diag(2))
  # In pieces, so that the (discarded) output arrays stay small.
  left <- niter
  while (left > 0L) {
    k <- min(left, 100000L)
    .ptcm_driver(d, k, nadapt = 0L, theta0 = c(0, 10), beta0 = double(0),
                 gamma0 = double(0), tau0 = 1, delta0 = 1,
                 scales = c(0.1, 0.1, 0.1), Sigma = diag(1), target = c(0.25, 0.25, 0.25),
                 prior = list(nu = -2, a_delta = 1, b_delta = 1, sd = 1))
    left <- left - k
  }
  invisible(niter)
}

# Moves the uniform stream of this process to the start of chain `chain`'s
# slot.  The stream is cut into rounds of `nchains` slots of `slot` draws
# each (`slot` = the draws one chain's run takes); chain c always starts at
# the beginning of slot c of some round, the first one not yet used in this
# process.  Chains of one fit therefore never share a uniform, whether they
# run one after another in one process or spread over fresh or reused
# worker processes.  Returns the number of draws skipped.
.ptcm_align_stream <- function(chain, nchains, slot) {
  round_len <- nchains * slot
  pos <- .ptcm_stream_position()
  want <- (chain - 1) * slot
  skip <- (want - pos) %% round_len
  if (skip > 0) .ptcm_skip_uniforms(skip / 3)
  skip
}

# The work of one chain, run where the future plan puts it.  `job` carries
# everything (data, tuning and the start of this chain).
.ptcm_run_chain <- function(chain, job) {
  t0 <- proc.time()[["elapsed"]]
  skipped <- .ptcm_align_stream(chain, job$nchains, 3 * job$niter)
  start_pos <- .ptcm_stream_position()
  st <- job$start[[chain]]
  res <- .ptcm_driver(job$data, job$niter, job$nadapt, st$theta, st$beta, st$gamma,
                      st$tau, st$delta, job$scales, job$Sigma, job$target, job$prior)
  keep <- seq.int(job$warmup + job$thin, job$niter, by = job$thin)
  post <- seq.int(job$warmup + 1L, job$niter)
  elapsed <- proc.time()[["elapsed"]] - t0
  if (!job$quiet)
    message(sprintf("Chain %d of %d finished (%.1f s)", chain, job$nchains, elapsed))
  list(theta = t(res$theta[, keep, drop = FALSE]),
       beta = t(res$beta[, keep, drop = FALSE]),
       gamma = t(res$gamma[, keep, drop = FALSE]),
       tau = res$tau[keep + 1L],
       delta = res$delta[keep + 1L],
       accept = rowMeans(res$accept[, post, drop = FALSE]),
       offset = start_pos,
       skipped = skipped,
       seconds = elapsed)
}

# Runs all chains through future.apply; each chain gets its own
# L'Ecuyer-CMRG stream of R's generator derived from `seed`.
.ptcm_dispatch <- function(job, seed) {
  future.apply::future_lapply(seq_len(job$nchains), .ptcm_run_chain, job = job,
                              future.seed = as.integer(seed),
                              future.packages = "Corvane",
                              future.globals = FALSE)
}
