# Thread counts beyond the cores: wall seconds of one driver call (100
# iterations on 4 * 10^4 rows with continuous covariates, where the threads
# start) on Corvane's driver (CORVANE_NUM_THREADS) and on CorvaneExt's
# sampler (its `threads` element), for 1, 4, the core count, 64 and 256
# threads, each checked bit for bit against the one-thread run.  With a
# second library folder BASE the same calls run on that build too, in the
# same run, as the baseline (e.g. a build from before the thread count was
# capped at the cores).
# Usage: Rscript bench/threads.R LIBDIR [BASE]
# Writes bench/threads.md.
args <- commandArgs(trailingOnly = TRUE)
libs <- normalizePath(if (length(args)) args else ".lib")
cores <- as.integer(system("nproc", intern = TRUE))
load0 <- strsplit(readLines("/proc/loadavg"), " ")[[1]][1]
counts <- unique(c(1L, 4L, cores, 64L, 256L))

# One child process per library: the timings and the chains' digests.
# `calls`: timed calls per thread count (the baseline's calls with more
# threads than cores take seconds each and load the machine, so one).
child <- function(lib, calls) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(Corvane))",
    "ns <- asNamespace('Corvane')",
    "set.seed(20261224L)",
    "n <- 40000L",
    "time <- round(runif(n, 0.05, 5), 4)",
    "X <- cbind(rnorm(n), rbinom(n, 1, 0.5), rnorm(n))",
    "Z <- cbind(rnorm(n), rnorm(n))",
    "nseg <- 20L; ngrid <- 300L; ncoef <- nseg + 3L; gridstep <- 5 / ngrid",
    "d <- list(nseg = nseg, n = n, time = time, status = rbinom(n, 1, 0.6), X = as.double(X),",
    "          Z = as.double(Z), nbeta = 3L, ngamma = 2L, xl = 0, xr = 5, ngrid = ngrid,",
    "          grid = (seq_len(ngrid) - 0.5) * gridstep,",
    "          gridindex = as.integer(pmin(ngrid, ceiling(time / gridstep))),",
    "          gridstep = gridstep, K = as.double(ns$.ptcm_penmat(nseg, 2L)))",
    "K <- matrix(d$K, ncoef); Sigma <- solve(K + diag(ncoef))[-ncoef, -ncoef] * 0.5",
    "prior <- list(nu = 2, a_delta = 1, b_delta = 1e-4, sd = 10)",
    "call <- function(which, threads) {",
    "  # Corvane's own uniform stream from its start: the library loaded again",
    "  path <- getLoadedDLLs()[['Corvane']][['path']]",
    "  dyn.unload(path)",
    "  dyn.load(path)",
    "  set.seed(7)",
    "  t0 <- proc.time()[['elapsed']]",
    "  args <- list(d, 100L, 50L, c(rep(0, ncoef - 1L), 10), rep(0, 3), rep(0, 2), 1, 1,",
    "               c(0.05, 0.01, 0.01), Sigma, c(0.25, 0.3, 0.3), prior, threads = threads)",
    "  r <- do.call(if (which == 'Corvane') ns$.ptcm_driver else ns$.ptcm_ext_driver, args)",
    "  list(seconds = proc.time()[['elapsed']] - t0,",
    "       digest = paste(as.character(serialize(r[c('theta', 'beta', 'gamma', 'tau', 'delta',",
    "                                                 'accept')], NULL)), collapse = ''))",
    "}",
    sprintf("counts <- c(%s)", paste(counts, collapse = ", ")),
    "res <- list()",
    "for (which in c('Corvane', 'CorvaneExt')) for (k in counts) {",
    sprintf("  m <- if (k > %d) %d else 3L", cores, calls),
    "  if (m > 1L) invisible(call(which, k))  # warm",
    "  r <- lapply(seq_len(m), function(i) call(which, k))",
    "  res[[length(res) + 1L]] <- data.frame(library = which, threads = k,",
    "    seconds = median(vapply(r, `[[`, 0, 'seconds')), digest = r[[1]]$digest)",
    "}",
    sprintf("saveRDS(do.call(rbind, res), %s)", deparse(out))), script)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script))
  readRDS(out)
}

rows <- NULL
for (k in seq_along(libs)) {
  r <- child(libs[k], if (k == 1L) 3L else 1L)
  one <- r$digest[r$threads == 1L][match(r$library, r$library[r$threads == 1L])]
  r$identical <- r$digest == one
  r$build <- if (k == 1L) "this build" else "baseline"
  rows <- rbind(rows, r)
}
cat(sprintf("%-10s %-10s %4d threads: %.3f s %s\n", rows$build, rows$library, rows$threads,
            rows$seconds, ifelse(rows$identical, "", "DIFFERENT CHAINS")), sep = "")
tab <- function(b) {
  x <- rows[rows$build == b, ]
  sprintf("| %s | %s | %d | %.3f | %.2f | %s |", b, x$library, x$threads, x$seconds,
          x$seconds / x$seconds[x$threads == 4L][match(x$library, x$library[x$threads == 4L])],
          ifelse(x$identical, "yes", "NO"))
}
lines <- c(
  "# Thread counts beyond the cores",
  "",
  sprintf("Produced by `Rscript bench/threads.R LIBDIR%s` (%s, %d cores, load %s at the start). One driver call of 100 iterations on 4 * 10^4 rows with continuous covariates (3 long-term, 2 short-term columns; 20 spline segments, 300 grid points), where every term array is long enough for the threads to start; wall seconds, median of 3 calls after a warm-up call (the baseline's calls with more threads than cores: one call), in one child process per build. Identical: the chains of the call bit for bit those of the one-thread call of the same library.",
          if (length(libs) > 1) " BASE" else "", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          cores, load0),
  "",
  "| build | library | threads asked | seconds | against 4 threads | identical |",
  "|---|---|---|---|---|---|",
  unlist(lapply(unique(rows$build), tab)),
  "",
  "A run takes at most one thread per core the process may run on (its CPU affinity) and per 8192 terms of its longest term array, whatever it is asked for: an idle worker spins between the loops of an iteration, a worker without a core of its own delays the others, and a share of fewer terms costs more in hand-over than it saves. Here that is 4 threads (4 * 10^4 distinct terms); the baseline started every thread it was asked for.")
writeLines(lines, "bench/threads.md")
