# Parallel chains: wall time of a ptcm() fit with 4 chains on 4 worker
# processes (future multisession) against the same fit with one chain, and
# the same for bare driver calls dispatched with future.apply (no pilot
# runs, no alignment of the uniform streams).
# Usage: Rscript bench/scaling.R LIBDIR [ITER]
# Prints the figures and puts them into bench/results.md, in place of an
# earlier section of the same title.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else ".lib")
iter <- if (length(args) >= 2) as.integer(args[2]) else 200000L
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
suppressPackageStartupMessages({
  library(Corvane)
  library(future)
})
source("tests/native/reference_driver.R")
source("bench/workloads.R")

mel <- boot::melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)
fit_once <- function(chains, seed)
  system.time(ptcm(survival::Surv(years, death) ~ sex + ulcer + log(thickness),
                   data = mel, short = ~ sex + ulcer + log(thickness), chains = chains,
                   iter = iter, seed = seed, quiet = TRUE))[["elapsed"]]

plan(multisession, workers = 4)
on.exit(plan(sequential))
invisible(fit_once(4L, 99L))  # the workers load the package
reps <- 5L
t1 <- t4 <- numeric(reps)
for (r in seq_len(reps)) {
  t1[r] <- fit_once(1L, r)
  t4[r] <- fit_once(4L, r)
}
ratio <- median(t4 / t1)

a <- rd_driver_args(workload_w1(iter))
drive <- function(k, a) {
  t0 <- proc.time()[["elapsed"]]
  do.call(Corvane:::.ptcm_driver, a)
  proc.time()[["elapsed"]] - t0
}
# wall time of the dispatch, and the time of each call inside its worker
dispatch <- function(k) {
  inner <- NULL
  wall <- system.time(inner <- unlist(future.apply::future_lapply(
    seq_len(k), drive, a = a, future.packages = "Corvane", future.seed = TRUE)))[["elapsed"]]
  c(wall = wall, mean = mean(inner), max = max(inner))
}
d1 <- d4 <- matrix(0, reps, 3)
for (r in seq_len(reps)) {
  d1[r, ] <- dispatch(1L)
  d4[r, ] <- dispatch(4L)
}
dratio <- median(d4[, 1] / d1[, 1])

# Before its run, chain c moves its process's uniform stream to its own slot
# with (c - 1) iter sampler iterations without data: the last of 4 chains
# does 3 iter of them.
skip <- tryCatch({
  f <- getFromNamespace(".ptcm_skip_uniforms", "Corvane")
  system.time(f(3L * iter))[["elapsed"]]
}, error = function(e) NA_real_)
cat(sprintf("driver calls: one chain %.2f s inside its worker; four chains %.2f s on average, %.2f s the slowest (medians)\n",
            median(d1[, 2]), median(d4[, 2]), median(d4[, 3])))

lines <- c("",
  "## Parallel chains",
  "",
  sprintf("ptcm() on the melanoma data (covariates in both parts, %d iterations per chain), future multisession with 4 workers; wall time of the whole fit (pilot runs included), medians of %d pairs of fits.",
          iter, reps),
  "",
  "| run | 1 chain, wall s | 4 chains, wall s | 4 / 1 |",
  "|---|---|---|---|",
  sprintf("| ptcm() fit | %.2f | %.2f | %.2f |", median(t1), median(t4), ratio),
  sprintf("| driver calls (W1 inputs) through future_lapply | %.2f | %.2f | %.2f |",
          median(d1[, 1]), median(d4[, 1]), dratio),
  "",
  sprintf("Inside the workers a bare driver call took %.2f s alone and %.2f s on average (%.2f s the slowest) with four running at once.",
          median(d1[, 2]), median(d4[, 2]), median(d4[, 3])),
  sprintf("In a ptcm() fit the fourth chain first advances the library's uniform stream past the slots of chains 1 to 3, by %d sampler iterations without data: %.2f s here, on top of its own run.",
          3L * iter, skip))
writeLines(lines)
put_section(lines, "Parallel chains")
