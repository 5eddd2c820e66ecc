# One segment of one chain: the driver calls that make it up, the draws it
# keeps, and the proposal scales it adapts on the way.

# One segment of one chain, run where the plan puts it.  `seg` gives the
# chain, the segment's first iteration, its length and its stream position;
# `state` is where the chain stands.  After the adaptation phase the kernel
# is fixed, so consecutive segments continue the chain exactly: a segment
# starts from the last state with R's generator where the last one left it,
# at the stream position the layout assigns to it, and gives the same draws
# as one long driver call from the same start.
.ptcm_run_segment <- function(job, seg, state) {
  t0 <- proc.time()[["elapsed"]]
  genv <- globalenv()
  restore <- .ptcm_save_rng()
  on.exit(restore(), add = TRUE)
  pos <- .ptcm_seek_stream(seg$position, seg$period)
  assign(".Random.seed", state$rng, envir = genv)
  tab <- .ptcm_setup_parameters(job$setup)
  # the coefficients each Metropolis block moves, in the order of its scales
  dims <- tab$free[match(.ptcm_moves(), tab$name)]
  tun <- job$setup$tuning
  parts <- list()
  cov <- list()
  first <- seg$first
  adapt_from <- seg$adapt_from %||% 0
  for (len in .ptcm_pieces(seg$first, seg$niter, seg$adapt_to, adapt_from,
                           seg$max_call %||% Inf)) {
    res <- .ptcm_driver_counted(job$setup, len, 0L, state$theta, state$beta,
                                state$gamma, state$tau, state$delta, state$scales,
                                tun$Sigma, tun$target, job$setup$prior, blocks = tun$blocks)
    last <- first + len - 1L
    parts[[length(parts) + 1L]] <- .ptcm_call_kept(res, first, last, job, seg, state)
    draws <- .ptcm_call_cov_draws(res, first, len, seg)
    if (!is.null(draws)) cov[[length(cov) + 1L]] <- draws
    state <- list(theta = res$theta[, len], beta = res$beta[, len], gamma = res$gamma[, len],
                  tau = res$tau[len + 1L], delta = res$delta[len + 1L],
                  rng = get(".Random.seed", envir = genv),
                  acc_total = state$acc_total + rowSums(res$accept),
                  scales = .ptcm_adapt_scales(state$scales, rowMeans(res$accept), tun$target,
                                              dims, len,
                                              last <= seg$adapt_to && last > adapt_from))
    first <- last + 1L
  }
  bind <- function(nm) do.call(rbind, lapply(parts, `[[`, nm))
  cat_ <- function(nm) unlist(lapply(parts, `[[`, nm))
  bads <- cat_("first_bad")
  blocks <- .ptcm_blocks()
  chain <- stats::setNames(lapply(seq_len(nrow(blocks)), function(i)
    if (blocks$indexed[i]) bind(blocks$name[i]) else cat_(blocks$name[i])), blocks$name)
  c(list(state = state, iter = cat_("iter")), chain,
    list(acc_cum = bind("acc_cum"),
         first_bad = if (all(is.na(bads))) NA_real_ else min(bads, na.rm = TRUE),
         cov = if (length(cov)) do.call(rbind, cov),
         position = pos, seconds = proc.time()[["elapsed"]] - t0))
}

# What a segment keeps of one driver call `res` over the iterations
# first..last, which started from `state`: the kept draws, the cumulative
# acceptance counts at them (so that the rate over any stretch of kept draws
# can be formed afterwards), and the first iteration with a non-finite
# value in the state (NA if none).
.ptcm_call_kept <- function(res, first, last, job, seg, state) {
  keep <- .ptcm_kept_positions(first, last, job$warmup, job$thin, seg$keep_from)
  j <- keep - first + 1L
  cum <- matrix(apply(res$accept, 1L, cumsum), ncol = nrow(res$accept))[j, , drop = FALSE]
  cum <- sweep(cum, 2L, state$acc_total, "+")
  bad <- !is.finite(colSums(res$theta)) | !is.finite(res$tau[-1L]) |
    !is.finite(res$delta[-1L])
  if (job$setup$data$nbeta) bad <- bad | !is.finite(colSums(res$beta))
  if (job$setup$data$ngamma) bad <- bad | !is.finite(colSums(res$gamma))
  list(iter = keep, theta = t(res$theta[, j, drop = FALSE]),
       beta = t(res$beta[, j, drop = FALSE]), gamma = t(res$gamma[, j, drop = FALSE]),
       tau = res$tau[j + 1L], delta = res$delta[j + 1L], acc_cum = cum,
       first_bad = if (any(bad)) first - 1 + which(bad)[1L] else NA_real_)
}

# The draws of one driver call (`len` iterations from `first`) that a
# warm-up stage learns the spline proposal covariance from: those at
# multiples of seg$cov_thin in the window seg$cov_window, one row each
# (theta, beta, gamma, tau); NULL when there are none.
.ptcm_call_cov_draws <- function(res, first, len, seg) {
  cw <- seg$cov_window
  if (!length(cw)) return(NULL)
  it <- first - 1L + seq_len(len)
  jc <- which(it > cw[1L] & it <= cw[2L] & it %% seg$cov_thin == 0)
  if (!length(jc)) return(NULL)
  cbind(t(res$theta[, jc, drop = FALSE]), t(res$beta[, jc, drop = FALSE]),
        t(res$gamma[, jc, drop = FALSE]), res$tau[jc + 1L])
}

# Proposal scales after a call of the adaptation phase: each Metropolis
# block with coefficients (`dims`, those it moves) is corrected towards its
# target acceptance rate.
.ptcm_adapt_scales <- function(scales, rate, target, dims, n, adapting) {
  if (!adapting) return(scales)
  for (b in seq_along(dims)) if (dims[b] > 0L && is.finite(rate[b]))
    scales[b] <- .ptcm_rescale(scales[b], rate[b], target[b], n)
  scales
}
