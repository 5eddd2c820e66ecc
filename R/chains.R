# Running all chains of a fit, segment by segment: the layout of the
# segments on the iterations and on the uniform stream, the rounds, the
# kept draws of every chain, progress, and when to stop.

# Runs all chains, segment by segment, and decides the run length (see
# .ptcm_chain_layout() for where the segments lie).  Returns the results of
# the chains (.ptcm_chain_result()) with the attribute "run": how long the
# chains ran, why they stopped, the checks of the run length and the spline
# proposal covariance learnt at the warm-up stages.
.ptcm_dispatch <- function(job, seed) {
  lay <- .ptcm_chain_layout(job)
  nchains <- lay$nchains
  states <- .ptcm_initial_states(job, seed)
  chains <- rep(list(.ptcm_empty_chain(job$setup)), nchains)
  pending <- new.env(parent = emptyenv())
  pending$futures <- list()
  on.exit(.ptcm_drain(pending), add = TRUE)
  on.exit(.ptcm_unshare_data(pending), add = TRUE)
  p <- .ptcm_progress(steps = nchains * as.double(lay$cap), enable = !isTRUE(job$quiet))
  t0 <- proc.time()[["elapsed"]]
  done <- 0L
  last_check <- 0
  reason <- if (lay$mode == "fixed") "fixed" else "cap"
  checks <- list()
  stages <- list()
  covs <- vector("list", nchains)
  for (k in seq_len(lay$nseg)) {
    len <- min(lay$seglen, lay$cap - done)
    out <- .ptcm_run_round(job, .ptcm_round_segments(lay, k, done, len), states,
                           lay$kind, pending)
    done <- done + len
    warm <- .ptcm_warm_at(lay, done)
    pending$seconds <- max(pending$seconds, vapply(out, `[[`, 0, "seconds"))
    for (c in seq_len(nchains)) {
      states[[c]] <- out[[c]]$state
      chains[[c]] <- .ptcm_append(chains[[c]], out[[c]], warm)
      if (!is.null(out[[c]]$cov)) covs[[c]] <- rbind(covs[[c]], out[[c]]$cov)
    }
    if (done %in% lay$stages) {
      S <- .ptcm_stage_sigma(job, covs)
      if (!is.null(S$theta)) job$setup$tuning$Sigma <- S$theta
      # the long-term and short-term blocks' covariances where the fit uses
      # them; a block whose curvature cannot be formed keeps its proposal
      for (b in names(S$blocks))
        if (!is.null(S$blocks[[b]])) job$setup$tuning$blocks[[b]] <- S$blocks[[b]]
      stages[[length(stages) + 1L]] <- list(iter = done, draws = sum(vapply(covs, NROW, 0)),
                                            learnt = !is.null(S$theta))
      free <- .ptcm_block(.ptcm_setup_parameters(job$setup), "theta")$free
      for (c in seq_len(nchains)) {
        states[[c]]$scales[1L] <- 2.38 / sqrt(free)
        states[[c]]$scales <- .ptcm_block_scales(states[[c]]$scales, S$blocks, job$setup)
      }
      covs <- vector("list", nchains)
    }
    # Under forked workers this process's own stream falls behind; move it
    # on so that the next round's forks start close to their positions.
    if (lay$kind == "multicore" && k < lay$nseg)
      .ptcm_seek_stream(lay$base + lay$draws * lay$seglen * k * nchains, lay$period)
    .ptcm_round_progress(p, lay, done, len, proc.time()[["elapsed"]] - t0)
    if (any(vapply(chains, `[[`, FALSE, "failed"))) {
      reason <- "nonfinite"
      break
    }
    if (lay$mode == "target" && done < lay$cap && done >= lay$first_check &&
        done >= 1.2 * last_check) {
      last_check <- done
      diag <- .ptcm_run_diagnostics(job$monitor, chains, warm)
      checks[[length(checks) + 1L]] <- list(iter = done, diag = diag)
      if (.ptcm_run_converged(diag, lay$rhat, lay$ess)) {
        reason <- "converged"
        break
      }
    }
  }
  warm <- as.integer(.ptcm_warm_at(lay, done))
  res <- lapply(seq_len(nchains), function(c)
    c(.ptcm_chain_result(chains[[c]], warm, list(acc = states[[c]]$acc_total, iter = done)),
      list(scales = states[[c]]$scales)))
  attr(res, "run") <- list(mode = lay$mode, iterations = done, cap = lay$cap, warmup = warm,
                           reason = reason, segment = lay$seglen, base = lay$base,
                           seconds = proc.time()[["elapsed"]] - t0,
                           checks = checks, Sigma = job$setup$tuning$Sigma, stages = stages,
                           nonfinite = vapply(chains, `[[`, 0, "nonfinite"))
  res
}

# Where the segments of a fit lie, on the iterations and on the stream.
#
# Stream: the fit begins at `base`, the position of this process when the
# chains start (after the pilot runs); with `draws` uniforms per iteration
# (.ptcm_uniforms_per_iter()) segment k of chain c uses the draws * seglen
# draws at base + draws * seglen * ((k - 1) * nchains + (c - 1)).
# Every process moves its stream to exactly that position before the
# segment, so a chain draws the same uniforms under every plan and number
# of workers, and the fit is reproduced bit for bit in a fresh session.
#
# Run length: with job$run_length = "target" the chains are checked
# between segments, on a schedule fixed by the iteration counts, and stop
# as soon as every monitored quantity has R-hat below job$rhat and bulk and
# tail effective sample sizes of at least job$ess; `niter` is the cap.  The
# warm-up is then the same share of the run as `warmup` is of `niter`.
# With "fixed" the chains run `niter` iterations.
#
# Adaptation: the scales adapt in the first 12600 iterations (six calls of
# 200 to 6400 iterations), within the first segment, nadapt - 1 and the
# warm-up; no kept draw comes before the end of this phase, so the run is
# checked only once the warm-up share of it covers the phase.  On large
# data the spline proposal covariance is learnt again from the chains' own
# warm-up at the `stages` (segment ends), from the pooled draws of all
# chains since the last adaptation, with those of the long-term and
# short-term blocks where the fit uses them (job$blocks); after each the
# scales adapt again for `stage_adapt` iterations (.ptcm_warmup_stages()).
# `windows` holds the adaptation phases, one row (from, to] each.
.ptcm_chain_layout <- function(job) {
  cap <- as.integer(job$niter)
  seglen <- as.integer(job$segment %||% .ptcm_segment_length(job$setup))
  seglen <- min(seglen, cap)
  nseg <- ceiling(cap / seglen)
  nchains <- job$nchains
  base <- .ptcm_stream_position()
  kind <- .ptcm_plan_kind()
  wfrac <- job$warmup / cap
  adapt_limit <- min((job$nadapt %||% (job$warmup + 1)) - 1, job$warmup)
  adapt_to <- max(0, min(12600, seglen, adapt_limit))
  stage_adapt <- job$stage_adapt %||% 3000
  stages <- ceiling(as.double(job$stages) / seglen) * seglen
  stages <- stages[stages > adapt_to & stages + stage_adapt <= min(adapt_limit, cap - 1)]
  windows <- rbind(c(0, adapt_to), if (length(stages)) cbind(stages, stages + stage_adapt))
  adapt_to <- max(windows[, 2L])
  first_check <- max(job$first_check %||% 10000,
                     if (wfrac > 0) ceiling(adapt_to / wfrac) else 0)
  draws <- .ptcm_uniforms_per_iter()
  list(mode = job$run_length %||% "fixed", cap = cap, seglen = seglen, nseg = nseg,
       nchains = nchains, base = base, draws = draws, period = draws * seglen * nchains * nseg,
       kind = kind, max_call = if (kind == "sequential") .ptcm_call_length(job$setup) else Inf,
       warmup = job$warmup, wfrac = wfrac, adapt_to = adapt_to, windows = windows,
       stages = stages, first_check = first_check,
       rhat = job$rhat %||% 1.01, ess = job$ess %||% 400)
}

# The warm-up of a run that has done `t` iterations: `warmup` for a run of
# fixed length or one that reached the cap, else the same share of `t`.
.ptcm_warm_at <- function(lay, t) {
  if (lay$mode == "fixed" || t >= lay$cap) lay$warmup else floor(t * lay$wfrac)
}

# The segments of round k, one per chain, after `done` iterations: `len`
# iterations each, kept from the end of the adaptation and the warm-up on,
# with the adaptation window they overlap and, before a warm-up stage, the
# window whose spline draws the stage learns from (thinned to about 4000).
.ptcm_round_segments <- function(lay, k, done, len) {
  keep_from <- max(lay$adapt_to, .ptcm_warm_at(lay, done)) + 1
  windows <- lay$windows
  w <- which(windows[, 1L] < done + len & windows[, 2L] >= done + 1)
  w <- if (length(w)) windows[w[1L], ] else c(0, 0)
  nxt <- lay$stages[lay$stages >= done + len][1L]
  cw <- if (!is.na(nxt)) {
    from <- max(windows[windows[, 2L] < nxt, 2L])
    c(from, nxt, max(1, ceiling((nxt - from) / 4000)))
  }
  lapply(seq_len(lay$nchains), function(c)
    list(chain = c, first = done + 1L, niter = len, keep_from = keep_from,
         adapt_from = w[1L], adapt_to = w[2L], max_call = lay$max_call,
         cov_window = cw[1:2], cov_thin = cw[3L],
         position = lay$base + lay$draws * lay$seglen * ((k - 1) * lay$nchains + (c - 1)),
         period = lay$period))
}

# Where each chain starts: its start state, its own stream of R's
# generator, no acceptances yet and the tuned scales.
.ptcm_initial_states <- function(job, seed) {
  rngs <- .ptcm_chain_seeds(seed, job$nchains)
  lapply(seq_len(job$nchains), function(c) {
    st <- job$start[[c]]
    list(theta = st$theta, beta = st$beta, gamma = st$gamma, tau = st$tau,
         delta = st$delta, rng = rngs[[c]], acc_total = double(length(.ptcm_moves())),
         scales = job$setup$tuning$scales)
  })
}

# A chain without kept draws yet: no draws of any block of the parameter
# table (a matrix for a block named by coefficient, a vector for one of a
# single draw).
.ptcm_empty_chain <- function(setup) {
  tab <- .ptcm_setup_parameters(setup)
  ch <- list(iter = integer(0))
  for (i in seq_len(nrow(tab)))
    ch[[tab$name[i]]] <- if (tab$indexed[i]) matrix(0, 0, tab$size[i]) else double(0)
  c(ch, list(acc_cum = matrix(0, 0, length(.ptcm_moves())), seconds = 0,
             position = NA_real_, nonfinite = NA_real_, failed = FALSE))
}

# Appends the draws of a segment to a chain's kept draws, dropping those
# no longer needed (at or before `drop_to`).
.ptcm_append <- function(ch, s, drop_to) {
  k <- ch$iter > drop_to
  ch$iter <- c(ch$iter[k], s$iter)
  for (b in .ptcm_blocks()$name)
    ch[[b]] <- if (is.matrix(ch[[b]])) rbind(ch[[b]][k, , drop = FALSE], s[[b]])
               else c(ch[[b]][k], s[[b]])
  ch$acc_cum <- rbind(ch$acc_cum[k, , drop = FALSE], s$acc_cum)
  ch$seconds <- ch$seconds + s$seconds
  if (is.na(ch$position)) ch$position <- s$position
  if (!is.na(s$first_bad) && is.na(ch$nonfinite)) ch$nonfinite <- s$first_bad
  if (!is.na(s$first_bad)) ch$failed <- TRUE
  ch
}

# The proposal covariances of a warm-up stage, from the curvature of the
# log-posterior at the mean of the pooled draws of all chains `covs` (one
# row per draw: theta, beta, gamma, tau, .ptcm_call_cov_draws()):
# list(theta = the spline block's (NULL when it cannot be formed), blocks =
# those of the long-term and short-term blocks, .ptcm_curvature_blocks()).
.ptcm_stage_sigma <- function(job, covs) {
  pooled <- colMeans(do.call(rbind, covs))
  tab <- .ptcm_setup_parameters(job$setup)
  size <- stats::setNames(tab$size, tab$name)[c("theta", "beta", "gamma", "tau")]
  at <- split(pooled, rep(factor(names(size), names(size)), size))
  d <- .ptcm_call_data(job$setup)
  prior <- job$setup$prior
  tun <- job$setup$tuning
  floor <- job$eigen_floor %||% 1e-6
  I <- if (!is.null(tun$blocks$intercept_shift))
    .ptcm_curvature_intercept(d, at$theta, at$beta, at$gamma, at$tau, prior$sd, floor)
  blocks <- if (!is.null(tun$blocks))
    .ptcm_curvature_blocks(.ptcm_call_data(job$setup, rows = TRUE), at$theta, at$beta,
                           at$gamma, prior$sd, floor, joint = !is.null(tun$blocks$shift))
  if (!is.null(I)) blocks$intercept_shift <- I$shift
  list(theta = I$theta %||% .ptcm_curvature_sigma(d, at$theta, at$beta, at$gamma,
                                                  at$tau, floor),
       blocks = blocks)
}

# Reports a finished round to the progress handler: the iterations done
# and the time left, estimated from the `elapsed` seconds so far.
.ptcm_round_progress <- function(p, lay, done, len, elapsed) {
  left <- elapsed / done * (lay$cap - done)
  target <- lay$mode == "target"
  p(amount = lay$nchains * as.double(len),
    message = sprintf("%d of %s iterations per chain, %s", done,
                      if (target) paste("at most", lay$cap) else lay$cap,
                      .ptcm_eta_text(left, target)),
    elapsed = elapsed, left = left)
}

# The time left, as the progress message gives it (`bound`: at most).
.ptcm_eta_text <- function(seconds, bound) {
  txt <- .ptcm_format_seconds(seconds)
  if (bound) txt <- sub("^about ", "at most ", txt)
  paste(txt, "left")
}

# The kept draws of one chain after `warm` iterations, in the form the fit
# object is assembled from.  The acceptance rates are those between the
# first and the last kept draw (over the whole chain when fewer than two
# draws are kept).
.ptcm_chain_result <- function(ch, warm, total) {
  k <- which(ch$iter > warm)
  acc <- if (length(k) >= 2L) {
    a <- k[1L]
    b <- k[length(k)]
    (ch$acc_cum[b, ] - ch$acc_cum[a, ]) / (ch$iter[b] - ch$iter[a])
  } else total$acc / max(1, total$iter)
  draws <- lapply(stats::setNames(nm = .ptcm_blocks()$name), function(b)
    if (is.matrix(ch[[b]])) ch[[b]][k, , drop = FALSE] else ch[[b]][k])
  c(draws, list(accept = stats::setNames(as.double(acc), .ptcm_moves()),
                offset = ch$position, seconds = ch$seconds,
                iter = ch$iter[k], nonfinite = ch$nonfinite))
}
