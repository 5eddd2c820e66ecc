# The fast engine on continuous covariates (rows that do not repeat): ms per
# iteration of one driver call on the workload of bench/threads.R (3
# long-term, 2 short-term columns, 20 spline segments, 300 grid points) at
# 10^5 and 10^6 rows, for the exact engine (Corvane's driver) and the fast
# one (CorvaneExt, engine "fast"), on 1, 2, 4 and 8 threads and the front end's
# default; the exact engine of the baseline build BASE in the same run.
# Then, for the front end's threshold, both engines on one thread at small
# n.  Every call's chains are checked bit for bit against the one-thread
# call of the same engine.
# Usage: Rscript bench/continuous.R LIBDIR BASE
# Writes bench/continuous.md.
args <- commandArgs(trailingOnly = TRUE)
libs <- normalizePath(args[1:2])
cores <- as.integer(system("nproc", intern = TRUE))
load0 <- paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

# One child process per library; `plan`: data.frame(n, engine, threads,
# niter).
child <- function(lib, plan) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  pf <- tempfile(fileext = ".rds")
  saveRDS(plan, pf)
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(Corvane))",
    "ns <- asNamespace('Corvane')",
    sprintf("plan <- readRDS(%s)", deparse(pf)),
    "workload <- function(n) {",
    "  set.seed(20261224L)",
    "  time <- round(runif(n, 0.05, 5), 4)",
    "  X <- cbind(rnorm(n), rbinom(n, 1, 0.5), rnorm(n))",
    "  Z <- cbind(rnorm(n), rnorm(n))",
    "  nseg <- 20L; ngrid <- 300L; gridstep <- 5 / ngrid",
    "  list(nseg = nseg, n = n, time = time, status = rbinom(n, 1, 0.6), X = as.double(X),",
    "       Z = as.double(Z), nbeta = 3L, ngamma = 2L, xl = 0, xr = 5, ngrid = ngrid,",
    "       grid = (seq_len(ngrid) - 0.5) * gridstep,",
    "       gridindex = as.integer(pmin(ngrid, ceiling(time / gridstep))),",
    "       gridstep = gridstep, K = as.double(ns$.ptcm_penmat(nseg, 2L)))",
    "}",
    "prior <- list(nu = 2, a_delta = 1, b_delta = 1e-4, sd = 10)",
    "call <- function(d, engine, threads, niter) {",
    "  d$engine <- engine  # else the front end's choice by the rows",
    "  ncoef <- d$nseg + 3L",
    "  K <- matrix(d$K, ncoef); Sigma <- solve(K + diag(ncoef))[-ncoef, -ncoef] * 0.5",
    "  path <- getLoadedDLLs()[['Corvane']][['path']]",
    "  dyn.unload(path); dyn.load(path)",
    "  set.seed(7)",
    "  a <- list(d, niter, 0L, c(rep(0, ncoef - 1L), 10), rep(0, 3), rep(0, 2), 1, 1,",
    "            c(0.05, 0.01, 0.01), Sigma, c(0.25, 0.3, 0.3), prior, threads = threads)",
    "  t0 <- proc.time()[['elapsed']]",
    "  r <- if (engine == 'exact') do.call(ns$.ptcm_driver, a)",
    "       else do.call(ns$.ptcm_ext_driver, c(a, engine = engine))",
    "  s <- proc.time()[['elapsed']] - t0",
    "  list(seconds = s, ran = r$engine %||% 'exact',",
    "       digest = paste(as.character(serialize(r[c('theta', 'beta', 'gamma', 'tau', 'delta',",
    "                                                 'accept')], NULL)), collapse = ''))",
    "}",
    "`%||%` <- function(a, b) if (is.null(a)) b else a",
    "res <- list(); cache <- list()",
    "for (k in seq_len(nrow(plan))) {",
    "  p <- plan[k, ]",
    "  key <- as.character(p$n)",
    "  if (is.null(cache[[key]])) cache[[key]] <- workload(p$n)",
    "  d <- cache[[key]]",
    "  # the set-up of a call apart: the same call with 1 iteration",
    "  setup <- median(vapply(1:3, function(i) call(d, p$engine, p$threads, 1L)$seconds, 0))",
    "  r <- lapply(1:3, function(i) call(d, p$engine, p$threads, p$niter))",
    "  res[[k]] <- data.frame(p, seconds = median(vapply(r, `[[`, 0, 'seconds')), setup = setup,",
    "                         ran = r[[1]]$ran, digest = r[[1]]$digest)",
    "}",
    sprintf("saveRDS(do.call(rbind, res), %s)", deparse(out))), script)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script))
  readRDS(out)
}

# exp per element, each kernel on this machine (bench/vexp.cpp), SLEEF's
# too where libsleef-dev is installed
vexp_table <- local({
  bin <- tempfile()
  sleef <- file.exists("/usr/include/x86_64-linux-gnu/sleef.h") ||
    file.exists("/usr/include/sleef.h")
  flags <- c("-O2", "-ffp-contract=off", "bench/vexp.cpp", "-o", bin, "-lmvec",
             if (sleef) c("-DWITH_SLEEF", "-lsleef"))
  if (system2("g++", flags) == 0) system2(bin, stdout = TRUE) else "| (bench/vexp.cpp did not build) | | | |"
})

.libPaths(c(libs[1], .libPaths()))
default <- asNamespace("Corvane")$.ptcm_threads(NULL, 1L)
threads <- unique(c(1L, 2L, 4L, default, 8L))
big <- expand.grid(threads = threads, engine = c("exact", "fast"), n = c(1e5, 1e6),
                   stringsAsFactors = FALSE)
big$niter <- ifelse(big$n == 1e5, 200L, 30L)
small <- expand.grid(threads = 1L, engine = c("exact", "fast"),
                     n = c(1000, 2000, 5000, 1e4, 2e4, 5e4), stringsAsFactors = FALSE)
small$niter <- as.integer(pmax(200, 2e7 / small$n))
mine <- child(libs[1], rbind(big, small))
mine$build <- "this build"
base <- child(libs[2], rbind(big[big$engine == "exact", ], small[small$engine == "exact", ]))
base$build <- "baseline"
rows <- rbind(mine, base)
rows$ms <- 1000 * (rows$seconds - rows$setup) / (rows$niter - 1)
rows$ns_row <- 1e6 * rows$ms / rows$n
one <- with(rows, digest[threads == 1L][match(paste(build, engine, n),
                                               paste(build, engine, n)[threads == 1L])])
rows$identical <- rows$digest == one
load1 <- paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
print(rows[c("build", "engine", "ran", "n", "threads", "ms", "ns_row", "setup", "identical")])

bl <- function(n, t) rows$ms[rows$build == "baseline" & rows$n == n & rows$threads == t]
line <- function(x) {
  b1 <- bl(x$n, 1L)
  bt <- bl(x$n, x$threads)
  sprintf("| %s | %s | %s | %d%s | %.2f | %.1f | %.2f | %.2f | %.2f | %s |", x$build, x$engine,
          format(x$n, big.mark = " ", scientific = FALSE), x$threads,
          if (x$threads == default) " (default)" else "", x$ms, x$ns_row,
          x$ms / rows$ms[rows$build == x$build & rows$engine == x$engine & rows$n == x$n &
                          rows$threads == 1L],
          b1 / x$ms, bt / x$ms, if (x$identical) "yes" else "NO")
}
sel <- rows[rows$n >= 1e5, ]
sel <- sel[order(sel$n, sel$build != "baseline", sel$engine, sel$threads), ]
sm <- rows[rows$n < 1e5 & rows$threads == 1L & rows$build == "this build", ]
smt <- sapply(sort(unique(sm$n)), function(n) {
  e <- sm$ms[sm$n == n & sm$engine == "exact"]
  f <- sm$ms[sm$n == n & sm$engine == "fast"]
  sprintf("| %s | %.3f | %.3f | %.2f | %.0f | %.0f |", format(n, big.mark = " "), e, f, e / f,
          1000 * sm$setup[sm$n == n & sm$engine == "exact"],
          1000 * sm$setup[sm$n == n & sm$engine == "fast"])
})
lines <- c(
  "# The fast engine on continuous covariates",
  "",
  sprintf("Produced by `Rscript bench/continuous.R LIBDIR BASE` (%s, %d cores shared with other work; load average %s at the start, %s at the end). One driver call on the workload of bench/threads.R: 3 long-term columns (one binary), 2 short-term ones, 20 spline segments, 300 grid points, every row distinct; 200 iterations at 10^5 rows, 30 at 10^6. ms per iteration = (seconds of the call - seconds of the same call with 1 iteration) / (iterations - 1), median of 3 calls, in one child process per build. Exact: Corvane's driver; fast: CorvaneExt with engine \"fast\". The baseline is today's main build, measured in the same run. Identical: the chains bit for bit those of the one-thread call of the same build and engine.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cores, load0, load1),
  "",
  "| build | engine | rows | threads | ms / iteration | ns / row | against 1 thread | speed-up on baseline 1 thread | speed-up on baseline, same threads | identical |",
  "|---|---|---|---|---|---|---|---|---|---|",
  vapply(split(sel, seq_len(nrow(sel))), line, ""),
  "",
  "## exp per element",
  "",
  "`bench/vexp.cpp`, run by this script: 4096 arguments in [-5, 2], best of 3 rounds of 20000 passes; differing: the share of results that are not the scalar exp's bits, and the largest relative difference. The fast engine takes libmvec's kernels (AVX-512 where the processor has it, else AVX2, else the scalar exp), which come with glibc: SLEEF's are no faster here with AVX-512, slower with AVX2, and would be a further build dependency.",
  "",
  "| kernel | ns per element | differing | largest relative difference |",
  "|---|---|---|---|",
  vexp_table,
  "",
  "## Small data: where the fast engine starts to pay",
  "",
  "This build, one thread (below 16384 rows no run starts threads).",
  "",
  "| rows | exact ms / iteration | fast ms / iteration | exact / fast | set-up exact (ms) | set-up fast (ms) |",
  "|---|---|---|---|---|---|",
  smt)
writeLines(lines, "bench/continuous.md")
