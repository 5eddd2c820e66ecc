# Running a round of segments through the future framework: where workers
# load the package from, the plan in use, sharing the fit's data with the
# workers, sending the segments, and cleaning up after an interrupt or a
# failed worker.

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
    .corvane_error("corvane_worker_error", paste0(
      "A worker of the future plan failed: ", conditionMessage(e),
      "\nThe workers future started for a multisession or cluster plan are started afresh ",
      "for the next fit; a cluster passed to the plan must be made again ",
      "(parallel::stopCluster(), then a new cluster and ",
      "future::plan(future::cluster, workers = cl)).")))
}

# The sampler data of the fit a process works on, by the fit's id: kept in
# each worker between the segments of one fit, so that the data, which
# grow with the rows and the design columns, travel to a worker once per
# fit instead of with every segment.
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
  data <- .ptcm_worker_data(job$setup)
  .ptcm_data_cache$id <- id
  .ptcm_data_cache$data <- data
  file <- NULL
  if (kind != "multicore") {
    file <- tempfile("corvane-data-", fileext = ".rds")
    ok <- tryCatch({
      saveRDS(list(id = id, data = data), file, compress = FALSE)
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

# What of the run set-up a segment needs and a fit does not change:
# the data, model, rows and run parts; the prior and the tuning, which the
# warm-up stages change, come with every segment (.ptcm_run_futures()).  The
# data are the collapsed rows alone when the grouped engine runs on them
# (.ptcm_collapse(); the driver takes nothing else), with the sizes of all
# observations.  The id of a fit names its data either way.
.ptcm_worker_data <- function(setup) {
  setup[c("prior", "tuning")] <- list(NULL, NULL)
  if (.ptcm_on_rows(setup)) setup$data <- setup$data[c("n", "nbeta", "ngamma")]
  setup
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

# A segment on a worker: the job comes with the prior and tuning of its run
# set-up alone, whose other parts the worker finds by the fit's id.
.ptcm_worker_segment <- function(job, share, seg, state, data = NULL) {
  d <- .ptcm_cached_data(share$id, share$file, data)
  if (is.null(d)) return(structure(list(), class = "ptcm_needs_data"))
  d[c("prior", "tuning")] <- job$setup[c("prior", "tuning")]
  job$setup <- d
  .ptcm_run_segment(job, seg, state)
}

.ptcm_run_futures <- function(job, segs, states, pending, lib, kind = "other") {
  share <- .ptcm_share_data(job, pending, kind)
  # what a segment needs besides the data; the run-length monitor stays
  # here (its closure holds the model frame)
  light <- job
  light$setup <- job$setup[c("prior", "tuning")]
  light$monitor <- NULL
  seg <- state <- data <- NULL  # the future expression's globals, given below
  submit <- function(i, with_data) {
    .ptcm_await_worker(pending)
    pending$launching <- TRUE
    # An interrupt ends the segment with a marker value (see .ptcm_drain).
    f <- future::future(tryCatch({
      ns <- loadNamespace("Corvane", lib.loc = lib)
      get(".ptcm_worker_segment", envir = ns)(job, share, seg, state, data)
    }, interrupt = function(e) structure(list(), class = "ptcm_interrupted")),
    globals = list(job = light, share = share, seg = segs[[i]], state = states[[i]],
                   data = if (with_data) .ptcm_worker_data(job$setup), lib = lib),
    packages = character(0), seed = FALSE, lazy = FALSE)
    pending$launching <- FALSE
    pending$futures <- c(pending$futures, list(f))
    pending$last <- f
    f
  }
  pending$segments <- TRUE  # the futures are segments (see .ptcm_drain)
  fs <- lapply(seq_along(segs), submit, with_data = FALSE)
  out <- .ptcm_segments_back(lapply(fs, future::value))
  # workers that could not read the fit's file get the data with the segment
  need <- which(vapply(out, inherits, NA, "ptcm_needs_data"))
  if (length(need)) {
    fs <- lapply(need, submit, with_data = TRUE)
    out[need] <- .ptcm_segments_back(lapply(fs, future::value))
  }
  pending$futures <- list()
  out
}

# The segments back from the workers, or the interrupt of one that was
# stopped (a signal to the worker alone, or one that came before the
# session's own).
.ptcm_segments_back <- function(out) {
  if (any(vapply(out, inherits, NA, "ptcm_interrupted")))
    .corvane_interrupt("a segment of the chains was interrupted on its worker")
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
# therefore ends with a value of class "ptcm_interrupted" after an
# interrupt, in R's code or in the sampler (which stops within a few
# milliseconds, .ptcm_interrupt_point()); the count of the worker's stream
# stays right, as the driver calls and their counts are not separated.
# The segments still running are sent that interrupt here (an IDE's
# interrupt reaches the session alone), and the wait collects them;
# futures of other kinds are left to run.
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
  if (isTRUE(pending$segments)) .ptcm_interrupt_workers(open)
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

# Sends SIGINT to the local workers of the futures `fs` that are still
# running, so that their segments stop in the sampler.
.ptcm_interrupt_workers <- function(fs) {
  for (f in fs) {
    if (!isFALSE(tryCatch(future::resolved(f), error = function(e) NA))) next
    pid <- .ptcm_worker_pid(f)
    if (!is.null(pid)) tools::pskill(pid, tools::SIGINT)
  }
  invisible(NULL)
}

# The process id of the local worker that runs the future `f` (a forked
# one, or a node of a local cluster), or NULL.
.ptcm_worker_pid <- function(f) {
  pid <- tryCatch({
    if (inherits(f, "MulticoreFuture")) f$job$pid
    else if (inherits(f, "ClusterFuture")) {
      node <- f$workers[[f$node]]
      if (isTRUE(attr(node$host, "localhost"))) node$session_info$process$pid
    }
  }, error = function(e) NULL)
  if (is.numeric(pid) && length(pid) == 1L && !is.na(pid) && pid != Sys.getpid()) pid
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
