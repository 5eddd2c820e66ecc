# Running the sampler: chains as sequences of short driver calls, the
# bookkeeping of the library's own uniform stream, the dispatch of the
# segments through the future framework, progress, and the run length.

# Number of acceptance uniforms the library has drawn through this package
# since it was loaded into this process.  The library's generator starts at
# its fixed seed whenever the shared library is loaded, and every driver
# iteration draws exactly three uniforms from it, so counting iterations is
# enough to know where the stream stands.  The count lives in the package
# namespace, which loads the library, so both start together; it is also
# reset when R reports a different handle or path for the library.  Calls
# of the library made outside this package (or a reload of the library
# behind the namespace's back) are not seen; a fit then still keeps its
# chains apart within one process, but fresh-session reproducibility and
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

# A driver call that an interrupt cannot separate from the count of the
# uniforms it drew: a pending Ctrl-C is delivered after both.
.ptcm_driver_counted <- function(...) suspendInterrupts(.ptcm_driver(...))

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
# nothing per iteration (about 1/70 of an iteration on 300 observations).
.ptcm_skip_uniforms <- function(niter) {
  niter <- as.double(niter)
  if (is.na(niter) || niter <= 0) return(invisible(0))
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
  # In pieces, so that the (discarded) output arrays stay small and an
  # interrupt waits for one piece at most.
  left <- niter
  while (left > 0) {
    k <- min(left, 100000)
    .ptcm_driver_counted(d, k, nadapt = 0L, theta0 = c(0, 10), beta0 = double(0),
                         gamma0 = double(0), tau0 = 1, delta0 = 1,
                         scales = c(0.1, 0.1, 0.1), Sigma = diag(1),
                         target = c(0.25, 0.25, 0.25),
                         prior = list(nu = -2, a_delta = 1, b_delta = 1, sd = 1))
    left <- left - k
  }
  invisible(niter)
}

# Moves this process's uniform stream to `want`, a position the fit chose.
# A process that is already past it (it served an earlier fit) moves on to
# the same place in a later copy of the fit's layout, `period` draws on, so
# that the segments of one fit never share a uniform whichever process runs
# them.  Returns the position reached.
.ptcm_seek_stream <- function(want, period) {
  pos <- .ptcm_stream_position()
  if (pos > want) want <- want + ceiling((pos - want) / period) * period
  if (want > pos) .ptcm_skip_uniforms((want - pos) / 3)
  want
}

# Iterations per driver call: about half a second of work, from a cost
# model of one iteration (four log-posteriors over the observations and the
# grid) calibrated on this package's driver.  It depends only on the sizes
# of the problem, never on measured time, so the segments (and with them
# the stream positions and the points where the run length is decided) are
# the same on every machine and under every plan.
#
# Data whose rows repeat (`d$repeats`, see .ptcm_rows_repeat()) cost far
# less: the driver forms each distinct term once, and what is left are the
# sums over the observations, about 6 ns per observation and iteration.  A
# call also has a set-up that grows with the data (the copies .C makes, the
# grouping of the rows), about as much as 50 such iterations, so on those
# data a call runs at least 2000 iterations.
.ptcm_segment_length <- function(d) {
  lo <- if (isTRUE(d$repeats)) 2000 else 100
  s <- 0.5 / .ptcm_iteration_cost(d)
  s <- if (s >= 1e4) round(s, -3) else round(s, -2)
  as.integer(min(max(s, lo), 1e6))
}

# Seconds of one iteration by the cost model above.
.ptcm_iteration_cost <- function(d) {
  ncoef <- d$nseg + 3
  other <- d$ngrid * ncoef + ncoef^2 + 200
  if (isTRUE(d$repeats)) d$n * 6e-9 + 4 * other * 2.8e-10
  else 4 * (d$n * (ncoef + d$nbeta + d$ngamma) + other) * 2.8e-10
}

# The longest driver call made in the session itself (the pilot runs, and
# the segments under the sequential plan).  A call cannot be interrupted,
# and Ctrl-C is delivered between calls; on data whose rows repeat a
# segment lasts up to about 10 s (10^6 rows), so there the session splits
# it into calls of about 1.5 s.  The kernel is fixed outside the adaptation
# windows and each call continues the chain exactly, so the draws are those
# of one call: the split changes nothing but where Ctrl-C can stop.
.ptcm_call_length <- function(d) {
  seg <- .ptcm_segment_length(d)
  if (!isTRUE(d$repeats)) return(seg)
  as.integer(min(seg, max(100, round(1.5 / .ptcm_iteration_cost(d), -2))))
}

# Whether the rows of both design matrices repeat enough for the driver to
# form its terms per distinct row: at most a fifth as many distinct rows as
# observations in each part, and at least 10 000 observations (below that
# the segments are long anyway).  Rows are told apart exactly, column by
# column, by hashing their values.
.ptcm_rows_repeat <- function(d) {
  if (d$n < 10000) return(FALSE)
  distinct <- function(M, p) {
    if (p == 0L) return(1)
    key <- integer(d$n)
    for (j in seq_len(p)) {
      col <- M[(j - 1) * d$n + seq_len(d$n)]
      code <- match(col, unique(col))
      key <- as.double(key) * (max(code) + 1) + code
      key <- match(key, unique(key))
      if (max(key) > d$n / 5) break
    }
    max(key)
  }
  distinct(d$X, d$nbeta) <= d$n / 5 && distinct(d$Z, d$ngamma) <= d$n / 5
}

# R's generator for each chain: an L'Ecuyer-CMRG stream per chain derived
# from the fit's seed, carried from segment to segment.
.ptcm_chain_seeds <- function(seed, nchains) {
  restore <- .ptcm_save_rng()
  on.exit(restore())
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion")
  s <- get(".Random.seed", envir = globalenv())
  out <- vector("list", nchains)
  for (c in seq_len(nchains)) {
    s <- parallel::nextRNGStream(s)
    out[[c]] <- s
  }
  out
}

# Iterations of chain state kept for the results: those at `warmup` plus a
# multiple of `thin` (the positions of a run of full length), from `from` on.
.ptcm_kept_positions <- function(first, last, warmup, thin, from = 1) {
  lo <- max(first, from)
  if (lo > last) return(integer(0))
  j0 <- ceiling((lo - warmup) / thin)
  j1 <- floor((last - warmup) / thin)
  if (j1 < j0) return(integer(0))
  as.integer(warmup + thin * seq.int(j0, j1))
}

# Lengths of the driver calls that make up a segment.  Iterations after
# `adapt_from` up to `adapt_to` form an adaptation phase: there the calls
# grow from 200 iterations by doubling (ending at iterations adapt_from +
# 200, 600, 1400, ...), and after each call the front end corrects the
# proposal scales from the acceptance rates it observed; the rest of the
# segment is one call, or calls of at most `max_len` iterations where the
# kernel is fixed.
.ptcm_pieces <- function(first, niter, adapt_to, adapt_from = 0, max_len = Inf) {
  last <- first + niter - 1
  ends <- if (adapt_to >= first && adapt_from < last) {
    b <- adapt_from + 200 * (2^seq_len(40) - 1)
    c(b[b >= first & b < min(adapt_to, last)], min(adapt_to, last))
  }
  ends <- unique(c(ends, last))
  lens <- diff(c(first - 1, ends))
  if (!is.finite(max_len)) return(lens)
  # A call longer than max_len is split where no end of the parts falls in
  # the adaptation window (adapt_from, adapt_to], so that no part adapts.
  starts <- c(first, ends[-length(ends)] + 1)
  unlist(lapply(seq_along(lens), function(i) {
    fixed <- starts[i] > adapt_to || ends[i] <= adapt_from
    if (!fixed || lens[i] <= max_len) return(lens[i])
    k <- ceiling(lens[i] / max_len)
    c(rep(max_len, k - 1), lens[i] - max_len * (k - 1))
  }))
}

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
  nb <- job$data$nbeta
  ng <- job$data$ngamma
  dims <- c(job$data$nseg + 2L, nb, ng)
  parts <- list()
  first <- seg$first
  adapt_from <- seg$adapt_from %||% 0
  # spline draws for a proposal covariance learnt from the warm-up: those
  # at multiples of seg$cov_thin in seg$cov_window
  cw <- seg$cov_window
  cov <- list()
  for (len in .ptcm_pieces(seg$first, seg$niter, seg$adapt_to, adapt_from,
                           seg$max_call %||% Inf)) {
    res <- .ptcm_driver_counted(job$data, len, 0L, state$theta, state$beta,
                                state$gamma, state$tau, state$delta, state$scales,
                                job$Sigma, job$target, job$prior)
    last <- first + len - 1L
    keep <- .ptcm_kept_positions(first, last, job$warmup, job$thin, seg$keep_from)
    j <- keep - first + 1L
    acc <- res$accept
    # Cumulative acceptance counts at the kept iterations, so that the rate
    # over any stretch of kept draws can be formed afterwards.
    cum <- matrix(apply(acc, 1L, cumsum), ncol = 3L)[j, , drop = FALSE]
    cum <- sweep(cum, 2L, state$acc_total, "+")
    # the first iteration with a non-finite value in the state
    bad <- !is.finite(colSums(res$theta)) | !is.finite(res$tau[-1L]) |
      !is.finite(res$delta[-1L])
    if (nb) bad <- bad | !is.finite(colSums(res$beta))
    if (ng) bad <- bad | !is.finite(colSums(res$gamma))
    parts[[length(parts) + 1L]] <- list(
      iter = keep, theta = t(res$theta[, j, drop = FALSE]),
      beta = t(res$beta[, j, drop = FALSE]), gamma = t(res$gamma[, j, drop = FALSE]),
      tau = res$tau[j + 1L], delta = res$delta[j + 1L], acc_cum = cum,
      first_bad = if (any(bad)) first - 1 + which(bad)[1L] else NA_real_)
    if (length(cw)) {
      it <- first - 1L + seq_len(len)
      jc <- which(it > cw[1L] & it <= cw[2L] & it %% seg$cov_thin == 0)
      if (length(jc))
        cov[[length(cov) + 1L]] <- cbind(t(res$theta[, jc, drop = FALSE]),
                                         t(res$beta[, jc, drop = FALSE]),
                                         t(res$gamma[, jc, drop = FALSE]), res$tau[jc + 1L])
    }
    rate <- rowMeans(acc)
    state <- list(theta = res$theta[, len], beta = res$beta[, len], gamma = res$gamma[, len],
                  tau = res$tau[len + 1L], delta = res$delta[len + 1L],
                  rng = get(".Random.seed", envir = genv),
                  acc_total = state$acc_total + rowSums(acc),
                  scales = .ptcm_adapt_scales(state$scales, rate, job$target, dims, len,
                                              last <= seg$adapt_to && last > adapt_from))
    first <- last + 1L
  }
  bind <- function(nm) do.call(rbind, lapply(parts, `[[`, nm))
  cat_ <- function(nm) unlist(lapply(parts, `[[`, nm))
  bads <- cat_("first_bad")
  list(state = state, iter = cat_("iter"), theta = bind("theta"), beta = bind("beta"),
       gamma = bind("gamma"), tau = cat_("tau"), delta = cat_("delta"),
       acc_cum = bind("acc_cum"),
       first_bad = if (all(is.na(bads))) NA_real_ else min(bads, na.rm = TRUE),
       cov = if (length(cov)) do.call(rbind, cov),
       position = pos, seconds = proc.time()[["elapsed"]] - t0)
}

# Proposal scales after a call of the adaptation phase: each block with
# coefficients is corrected towards its target acceptance rate.
.ptcm_adapt_scales <- function(scales, rate, target, dims, n, adapting) {
  if (!adapting) return(scales)
  for (b in 1:3) if (dims[b] > 0L && is.finite(rate[b]))
    scales[b] <- .ptcm_rescale(scales[b], rate[b], target[b], n)
  scales
}

# Where the package was loaded from, so that workers load the same copy.
.ptcm_lib_paths <- function() {
  here <- dirname(getNamespaceInfo("Corvane", "path"))
  unique(c(normalizePath(here, mustWork = FALSE), .libPaths()))
}

.ptcm_plan_kind <- function() {
  p <- tryCatch(future::plan(), error = function(e) NULL)
  if (is.null(p) || inherits(p, "sequential") || inherits(p, "uniprocess")) return("sequential")
  if (inherits(p, "multicore")) return("multicore")
  "other"
}

# Runs one round: the next segment of every chain in `chains`.  Under the
# sequential plan the segments run here, one after another; otherwise each
# is a future.  `pending` (an environment, one per fit) holds the futures
# not yet collected, so that an interrupted fit can wait for them, and how
# the fit's data reach the workers (see .ptcm_share_data()).
.ptcm_run_round <- function(job, segs, states, kind, pending) {
  if (kind == "sequential")
    return(lapply(seq_along(segs), function(i) .ptcm_run_segment(job, segs[[i]], states[[i]])))
  lib <- .ptcm_lib_paths()
  tryCatch(.ptcm_run_futures(job, segs, states, pending, lib, kind), FutureError = function(e)
    stop(structure(class = c("corvane_worker_error", "error", "condition"), list(
      message = paste0("A worker of the future plan failed: ", conditionMessage(e),
                       "\nThe workers future started for a multisession or cluster plan are ",
                       "started afresh for the next fit; a cluster passed to the plan must be ",
                       "made again (parallel::stopCluster(), then a new cluster and ",
                       "future::plan(future::cluster, workers = cl))."),
      call = NULL))))
}

# The sampler data of the fit a process works on, by the fit's id: kept in
# each worker between the segments of one fit, so that the data (about
# 190 MB at a million rows) travel to a worker once per fit instead of with
# every segment.
.ptcm_data_cache <- new.env(parent = emptyenv())

# Makes the data of the fit known to the workers, once per fit: an id, and
# the data written uncompressed to a temporary file that workers on this
# machine read.  Forked workers inherit this process's cache instead.  A
# worker that can read neither says so, and gets the data with its segment
# (.ptcm_run_futures()).
.ptcm_share_data <- function(job, pending, kind) {
  if (!is.null(pending$share)) return(pending$share)
  .ptcm_data_cache$count <- (.ptcm_data_cache$count %||% 0) + 1
  id <- paste(Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"), .ptcm_data_cache$count)
  .ptcm_data_cache$id <- id
  .ptcm_data_cache$data <- job$data
  file <- NULL
  if (kind != "multicore") {
    file <- tempfile("corvane-data-", fileext = ".rds")
    ok <- tryCatch({
      saveRDS(list(id = id, data = job$data), file, compress = FALSE)
      TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
    if (!ok) {
      unlink(file)
      file <- NULL
    }
  }
  pending$share <- list(id = id, file = file)
  pending$share
}

# Forgets the shared data at the end of a fit: the file, and this
# process's copy.
.ptcm_unshare_data <- function(pending) {
  sh <- pending$share
  if (is.null(sh)) return(invisible(NULL))
  if (!is.null(sh$file)) unlink(sh$file)
  if (identical(.ptcm_data_cache$id, sh$id)) {
    .ptcm_data_cache$id <- NULL
    .ptcm_data_cache$data <- NULL
  }
  pending$share <- NULL
  invisible(NULL)
}

# The data of fit `id` in this process: from the cache, from `data` if it
# came with the segment, or from the fit's file; NULL if none has it.
.ptcm_cached_data <- function(id, file, data = NULL) {
  if (identical(.ptcm_data_cache$id, id)) return(.ptcm_data_cache$data)
  if (is.null(data) && !is.null(file) && file.exists(file)) {
    got <- tryCatch(readRDS(file), error = function(e) NULL)
    if (identical(got$id, id)) data <- got$data
  }
  if (is.null(data)) return(NULL)
  .ptcm_data_cache$id <- id
  .ptcm_data_cache$data <- data
  data
}

# A segment on a worker: the job comes without its data, which the worker
# finds by the fit's id.
.ptcm_worker_segment <- function(job, share, seg, state, data = NULL) {
  d <- .ptcm_cached_data(share$id, share$file, data)
  if (is.null(d)) return(structure(list(), class = "ptcm_needs_data"))
  job$data <- d
  .ptcm_run_segment(job, seg, state)
}

.ptcm_run_futures <- function(job, segs, states, pending, lib, kind = "other") {
  share <- .ptcm_share_data(job, pending, kind)
  # what a segment needs besides the data; the run-length monitor stays
  # here (its closure holds the model frame)
  light <- job
  light$data <- NULL
  light$monitor <- NULL
  seg <- state <- data <- NULL  # the future expression's globals, given below
  submit <- function(i, with_data) {
    .ptcm_await_worker(pending)
    pending$launching <- TRUE
    # A worker finishes its segment through an interrupt (see .ptcm_drain).
    f <- future::future(withCallingHandlers({
      ns <- loadNamespace("Corvane", lib.loc = lib)
      get(".ptcm_worker_segment", envir = ns)(job, share, seg, state, data)
    }, interrupt = function(e) if (!is.null(findRestart("resume"))) invokeRestart("resume")),
    globals = list(job = light, share = share, seg = segs[[i]], state = states[[i]],
                   data = if (with_data) job$data, lib = lib),
    packages = character(0), seed = FALSE, lazy = FALSE)
    pending$launching <- FALSE
    pending$futures <- c(pending$futures, list(f))
    pending$last <- f
    f
  }
  fs <- lapply(seq_along(segs), submit, with_data = FALSE)
  out <- lapply(fs, future::value)
  # workers that could not read the fit's file get the data with the segment
  need <- which(vapply(out, inherits, NA, "ptcm_needs_data"))
  if (length(need)) {
    fs <- lapply(need, submit, with_data = TRUE)
    out[need] <- lapply(fs, future::value)
  }
  pending$futures <- list()
  out
}

# Waits until the plan has a free worker for the next segment, collecting
# finished segments meanwhile, so that a future is made only when it can be
# sent at once and an interrupt seldom finds one half sent.  It leaves the
# waiting to future when a segment failed or none of them is running.
.ptcm_await_worker <- function(pending) {
  repeat {
    free <- tryCatch(future::nbrOfFreeWorkers(), error = function(e) Inf)
    if (!isTRUE(free < 1)) return(invisible(NULL))
    running <- FALSE
    for (f in pending$futures) {
      done <- tryCatch(future::resolved(f), error = function(e) NA)
      if (is.na(done)) return(invisible(NULL))
      running <- running || !done
    }
    if (!running) return(invisible(NULL))
    Sys.sleep(0.01)
  }
}

# Cleans up after an interrupt or an error while segments run on workers.
#
# Ctrl-C in a terminal goes to the whole foreground process group, so the
# workers of a multisession, cluster or multicore plan get it as well.  A
# worker that let it through would drop the result of its segment and wait
# for the next call, while future still counts it as busy, so that every
# later future waits for it for ever.  The segment's future expression
# therefore resumes after an interrupt: the worker finishes its segment
# (about half a second) and returns it, and the wait here collects it.
# Anything that leaves the connection to a worker in doubt (an interrupt
# while a segment was being sent, a segment not back within `patience`
# seconds, a worker that failed) makes the plan start its workers afresh;
# forked workers still in a segment after `patience` are ended.
.ptcm_drain <- function(pending, patience = .ptcm_patience(pending$seconds)) {
  open <- pending$futures
  doubt <- isTRUE(pending$launching)
  pending$futures <- list()
  pending$launching <- FALSE
  if (!length(open) && !doubt) return(invisible(NULL))
  deadline <- proc.time()[["elapsed"]] + patience
  repeat {
    left <- list()
    for (f in open) {
      done <- tryCatch(future::resolved(f), error = function(e) NA)
      if (isFALSE(done)) {
        left <- c(left, list(f))
      } else if (is.na(done)) {
        doubt <- TRUE
      } else {
        ok <- tryCatch({
          suppressWarnings(future::value(f))
          TRUE
        }, FutureError = function(e) FALSE, error = function(e) TRUE)
        if (!ok) doubt <- TRUE
      }
    }
    open <- left
    if (!length(open) || proc.time()[["elapsed"]] > deadline) break
    Sys.sleep(0.02)
  }
  if (length(open)) .ptcm_end_forks(open)
  if (doubt || length(open)) .ptcm_reset_workers(pending$last)
  invisible(NULL)
}

# Ends the forked workers of segments of a multicore plan that did not come
# back in time (a long segment on large data), and lets future collect them.
.ptcm_end_forks <- function(fs) {
  forks <- Filter(function(f) inherits(f, "MulticoreFuture"), fs)
  for (f in forks) {
    pid <- tryCatch(f$job$pid, error = function(e) NULL)
    if (is.numeric(pid) && length(pid) == 1L) tools::pskill(pid, tools::SIGTERM)
  }
  for (f in forks) tryCatch(suppressWarnings(future::value(f)), error = function(e) NULL)
  invisible(NULL)
}

# How long the drain waits for running segments: half as long again as the
# longest segment so far (at least 1 s, at most 5 s), and 2 s while none has
# come back, as the first segment on a fresh worker also loads the package.
.ptcm_patience <- function(seconds) {
  if (!length(seconds) || !is.finite(seconds)) return(2)
  min(5, max(1, 1.5 * seconds))
}

# Starts the workers of a multisession or cluster plan afresh: setting the
# same plan again makes future stop the workers it made for the plan and
# start new ones with the next future.  `f` is a future of the fit (or
# NULL); the old workers it ran on that are on this machine and still
# there are then ended, so that none computes on or waits on a connection
# in doubt.  A cluster the caller made and passed to the plan is left as it
# is.  Returns whether the workers were started afresh.
.ptcm_reset_workers <- function(f = NULL) {
  stack <- tryCatch(future::plan("list"), error = function(e) NULL)
  if (!length(stack) || !inherits(stack[[1L]], "cluster")) return(invisible(FALSE))
  if (inherits(formals(stack[[1L]])$workers, "cluster")) return(invisible(FALSE))
  old <- if (is.environment(f)) get0("workers", envir = f, inherits = FALSE)
  ok <- tryCatch({
    future::plan(stack)
    TRUE
  }, error = function(e) FALSE)
  if (inherits(old, "cluster")) for (node in old) {
    if (isTRUE(tryCatch(parallelly::isLocalhostNode(node), error = function(e) FALSE)))
      try(suppressWarnings(parallelly::killNode(node)), silent = TRUE)
  }
  invisible(ok)
}

# The quantities whose convergence decides the run length, one column each,
# from the kept draws of one chain: the coefficients on the user's scale,
# the cure probability at the reference profile, and tau.  `mon` holds the
# linear map of the long-term coefficients to the user's scale and the
# reference profile's design row (internal scale).
.ptcm_monitor_values <- function(mon, draws) {
  b <- draws$beta
  user_b <- if (is.null(mon$beta_map)) b else b %*% mon$beta_map
  eta <- if (is.null(mon$cure_x)) b[, 1L] else drop(b %*% mon$cure_x)
  cure <- if (is.null(mon$cure)) exp(-exp(eta)) else mon$cure(draws)
  cbind(user_b, draws$gamma, cure, draws$tau)
}

# R-hat and bulk and tail effective sample sizes of every monitored
# quantity over the chains' draws after `warm` iterations.
.ptcm_run_diagnostics <- function(mon, chains, warm) {
  vals <- lapply(chains, function(ch) {
    k <- ch$iter > warm
    .ptcm_monitor_values(mon, list(beta = ch$beta[k, , drop = FALSE],
                                   gamma = ch$gamma[k, , drop = FALSE],
                                   theta = ch$theta[k, , drop = FALSE], tau = ch$tau[k]))
  })
  q <- ncol(vals[[1L]])
  out <- matrix(NA_real_, q, 3L, dimnames = list(NULL, c("rhat", "ess_bulk", "ess_tail")))
  if (nrow(vals[[1L]]) < 4L) return(out)
  for (j in seq_len(q)) {
    x <- vapply(vals, function(v) v[, j], double(nrow(vals[[1L]])))
    x <- matrix(x, ncol = length(vals))
    if (any(!is.finite(x))) next
    out[j, ] <- suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x),
                                   posterior::ess_tail(x)))
  }
  out
}

.ptcm_run_converged <- function(diag, rhat, ess) {
  all(is.finite(diag)) && all(diag[, "rhat"] < rhat) &&
    all(diag[, c("ess_bulk", "ess_tail")] >= ess)
}

# Appends the draws of a segment to a chain's kept draws, dropping those
# no longer needed (at or before `drop_to`).
.ptcm_append <- function(ch, s, drop_to) {
  k <- ch$iter > drop_to
  ch$iter <- c(ch$iter[k], s$iter)
  ch$theta <- rbind(ch$theta[k, , drop = FALSE], s$theta)
  ch$beta <- rbind(ch$beta[k, , drop = FALSE], s$beta)
  ch$gamma <- rbind(ch$gamma[k, , drop = FALSE], s$gamma)
  ch$tau <- c(ch$tau[k], s$tau)
  ch$delta <- c(ch$delta[k], s$delta)
  ch$acc_cum <- rbind(ch$acc_cum[k, , drop = FALSE], s$acc_cum)
  ch$seconds <- ch$seconds + s$seconds
  if (is.na(ch$position)) ch$position <- s$position
  if (!is.na(s$first_bad) && is.na(ch$nonfinite)) ch$nonfinite <- s$first_bad
  if (!is.na(s$first_bad)) ch$failed <- TRUE
  ch
}

.ptcm_eta_text <- function(seconds, bound) {
  txt <- .ptcm_format_seconds(seconds)
  if (bound) txt <- sub("^about ", "at most ", txt)
  paste(txt, "left")
}

# Runs all chains, segment by segment, and decides the run length.
#
# Layout of the library's uniform stream: the fit begins at `base`, the
# position of this process when the chains start (after the pilot runs);
# segment k of chain c uses the 3 * seglen draws at
# base + 3 * seglen * ((k - 1) * nchains + (c - 1)).  Every process moves
# its stream to exactly that position before the segment, so a chain draws
# the same uniforms under every plan and number of workers, and the fit is
# reproduced bit for bit in a fresh session.
#
# Run length: with job$run_length = "target" the chains are checked
# between segments, on a schedule fixed by the iteration counts, and stop
# as soon as every monitored quantity has R-hat below job$rhat and bulk and
# tail effective sample sizes of at least job$ess; `niter` is the cap.  The
# warm-up is then the same share of the run as `warmup` is of `niter`.
# With "fixed" the chains run `niter` iterations.
.ptcm_dispatch <- function(job, seed) {
  nchains <- job$nchains
  cap <- as.integer(job$niter)
  mode <- job$run_length %||% "fixed"
  seglen <- as.integer(job$segment %||% .ptcm_segment_length(job$data))
  seglen <- min(seglen, cap)
  nseg <- ceiling(cap / seglen)
  period <- 3 * seglen * nchains * nseg
  base <- .ptcm_stream_position()
  kind <- .ptcm_plan_kind()
  max_call <- if (kind == "sequential") .ptcm_call_length(job$data) else Inf
  rhat_max <- job$rhat %||% 1.01
  ess_min <- job$ess %||% 400
  first_check <- job$first_check %||% 10000
  wfrac <- job$warmup / cap
  warm_at <- function(t) if (t >= cap) job$warmup else floor(t * wfrac)
  # The scales adapt in the first 12600 iterations (six calls of 200 to
  # 6400 iterations), within the first segment, nadapt - 1 and the warm-up;
  # no kept draw comes before the end of this phase, so the run is checked
  # only once the warm-up share of it covers the phase.
  adapt_limit <- min((job$nadapt %||% (job$warmup + 1)) - 1, job$warmup)
  adapt_to <- max(0, min(12600, seglen, adapt_limit))
  # Large data: the spline proposal covariance is learnt again from the
  # chains' own warm-up at the `stages` (segment ends), from the pooled
  # draws of all chains since the last adaptation; after each the scales
  # adapt again for `stage_adapt` iterations (.ptcm_warmup_stages()).
  stage_adapt <- job$stage_adapt %||% 3000
  stages <- ceiling(as.double(job$stages) / seglen) * seglen
  stages <- stages[stages > adapt_to & stages + stage_adapt <= min(adapt_limit, cap - 1)]
  windows <- rbind(c(0, adapt_to), if (length(stages)) cbind(stages, stages + stage_adapt))
  adapt_to <- max(windows[, 2L])
  first_check <- max(first_check, if (wfrac > 0) ceiling(adapt_to / wfrac) else 0)
  Sigma_at <- list()

  rngs <- .ptcm_chain_seeds(seed, nchains)
  states <- lapply(seq_len(nchains), function(c) {
    st <- job$start[[c]]
    list(theta = st$theta, beta = st$beta, gamma = st$gamma, tau = st$tau,
         delta = st$delta, rng = rngs[[c]], acc_total = c(0, 0, 0),
         scales = job$scales)
  })
  ncoef <- job$data$nseg + 3L
  empty <- function() list(iter = integer(0), theta = matrix(0, 0, ncoef),
                           beta = matrix(0, 0, job$data$nbeta),
                           gamma = matrix(0, 0, job$data$ngamma), tau = double(0),
                           delta = double(0), acc_cum = matrix(0, 0, 3), seconds = 0,
                           position = NA_real_, nonfinite = NA_real_, failed = FALSE)
  chains <- rep(list(empty()), nchains)

  pending <- new.env(parent = emptyenv())
  pending$futures <- list()
  on.exit(.ptcm_drain(pending), add = TRUE)
  on.exit(.ptcm_unshare_data(pending), add = TRUE)
  p <- .ptcm_progress(steps = nchains * as.double(cap), enable = !isTRUE(job$quiet))
  t0 <- proc.time()[["elapsed"]]
  done <- 0L
  last_check <- 0
  reason <- if (mode == "fixed") "fixed" else "cap"
  checks <- list()
  diag <- NULL
  covs <- vector("list", nchains)
  for (k in seq_len(nseg)) {
    len <- min(seglen, cap - done)
    keep_from <- max(adapt_to, if (mode == "fixed") job$warmup else warm_at(done)) + 1
    # the adaptation window this segment overlaps, and the covariance window
    w <- which(windows[, 1L] < done + len & windows[, 2L] >= done + 1)
    w <- if (length(w)) windows[w[1L], ] else c(0, 0)
    nxt <- stages[stages >= done + len][1L]
    cw <- if (!is.na(nxt)) {
      from <- max(windows[windows[, 2L] < nxt, 2L])
      c(from, nxt, max(1, ceiling((nxt - from) / 4000)))
    }
    segs <- lapply(seq_len(nchains), function(c)
      list(chain = c, first = done + 1L, niter = len, keep_from = keep_from,
           adapt_from = w[1L], adapt_to = w[2L], max_call = max_call,
           cov_window = cw[1:2], cov_thin = cw[3L],
           position = base + 3 * seglen * ((k - 1) * nchains + (c - 1)), period = period))
    out <- .ptcm_run_round(job, segs, states, kind, pending)
    done <- done + len
    warm <- if (mode == "fixed") job$warmup else warm_at(done)
    pending$seconds <- max(pending$seconds, vapply(out, `[[`, 0, "seconds"))
    for (c in seq_len(nchains)) {
      states[[c]] <- out[[c]]$state
      chains[[c]] <- .ptcm_append(chains[[c]], out[[c]], warm)
      if (!is.null(out[[c]]$cov)) covs[[c]] <- rbind(covs[[c]], out[[c]]$cov)
    }
    if (done %in% stages) {
      # the curvature of the log-posterior at the mean of the pooled draws
      pooled <- colMeans(do.call(rbind, covs))
      nb <- job$data$nbeta
      at <- list(theta = pooled[seq_len(ncoef)], beta = pooled[ncoef + seq_len(nb)],
                 gamma = pooled[ncoef + nb + seq_len(job$data$ngamma)],
                 tau = pooled[length(pooled)])
      S <- .ptcm_curvature_sigma(job$data, at$theta, at$beta, at$gamma, at$tau,
                                 job$eigen_floor %||% 1e-6)
      if (!is.null(S)) job$Sigma <- S
      Sigma_at[[length(Sigma_at) + 1L]] <- list(iter = done, draws = sum(vapply(covs, NROW, 0)),
                                                learnt = !is.null(S))
      for (c in seq_len(nchains)) states[[c]]$scales[1L] <- 2.38 / sqrt(ncoef - 1L)
      covs <- vector("list", nchains)
    }
    # Under forked workers this process's own stream falls behind; move it
    # on so that the next round's forks start close to their positions.
    if (kind == "multicore" && k < nseg)
      .ptcm_seek_stream(base + 3 * seglen * k * nchains, period)
    elapsed <- proc.time()[["elapsed"]] - t0
    left <- elapsed / done * (cap - done)
    p(amount = nchains * as.double(len),
      message = sprintf("%d of %s iterations per chain, %s", done,
                        if (mode == "target") paste("at most", cap) else cap,
                        .ptcm_eta_text(left, mode == "target")),
      elapsed = elapsed, left = left)
    if (any(vapply(chains, `[[`, FALSE, "failed"))) {
      reason <- "nonfinite"
      break
    }
    if (mode == "target" && done < cap && done >= first_check &&
        done >= 1.2 * last_check) {
      last_check <- done
      diag <- .ptcm_run_diagnostics(job$monitor, chains, warm)
      checks[[length(checks) + 1L]] <- list(iter = done, diag = diag)
      if (.ptcm_run_converged(diag, rhat_max, ess_min)) {
        reason <- "converged"
        break
      }
    }
  }
  warm <- as.integer(if (mode == "fixed" || done >= cap) job$warmup else warm_at(done))
  res <- lapply(seq_len(nchains), function(c)
    c(.ptcm_chain_result(chains[[c]], warm, list(acc = states[[c]]$acc_total, iter = done)),
      list(scales = states[[c]]$scales)))
  attr(res, "run") <- list(mode = mode, iterations = done, cap = cap, warmup = warm,
                           reason = reason, segment = seglen, base = base,
                           seconds = proc.time()[["elapsed"]] - t0,
                           checks = checks, Sigma = job$Sigma, stages = Sigma_at,
                           nonfinite = vapply(chains, `[[`, 0, "nonfinite"))
  res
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
  list(theta = ch$theta[k, , drop = FALSE], beta = ch$beta[k, , drop = FALSE],
       gamma = ch$gamma[k, , drop = FALSE], tau = ch$tau[k], delta = ch$delta[k],
       accept = stats::setNames(as.double(acc), c("theta", "beta", "gamma")),
       offset = ch$position, seconds = ch$seconds,
       iter = ch$iter[k], nonfinite = ch$nonfinite)
}
