# Seconds per iteration of the extended sampler (CorvaneExt) against the
# right-censored sampler (Corvane) on the same data, measured in the same
# run.  Usage: Rscript tools/extended-study/speed.R [LIBDIR]
# Writes tools/extended-study/speed.md.
args <- commandArgs(TRUE)
lib <- if (length(args)) args[1] else ".lib"
suppressMessages(library(Corvane, lib.loc = lib))
ns <- asNamespace("Corvane")
source("tests/native/reference_driver.R")
source("tests/testthat/helper-ext.R")

setting <- function(n, seed = 1) {
  set.seed(seed)
  X <- cbind(rnorm(n), rbinom(n, 1, 0.5))
  Z <- cbind(rnorm(n))
  time <- rexp(n, 0.5) + 0.01
  status <- rbinom(n, 1, 0.6)
  xr <- max(time)
  a <- rd_inputs(time, status, X = X, Z = Z, nseg = 20L, ngrid = 300L, niter = 2000L,
                 nadapt = 1000L, xr = xr)
  list(a = a, time = time,
       entry = runif(n, 0, 0.5) * time,
       left = time * runif(n, 0.2, 0.9),
       bhazard = rexp(n, 50))
}

time_run <- function(f, reps = 5) {
  best <- Inf
  for (r in seq_len(reps)) best <- min(best, system.time(f())[["elapsed"]])
  best
}

rows <- list()
for (n in c(200L, 1000L, 5000L)) {
  s <- setting(n)
  a <- s$a
  base <- time_run(function() rd_run(a, "library", seed = 1))
  cases <- list(
    "none (extended sampler)" = ext_data(a),
    "delayed entry, all rows" = ext_data(a, entry = s$entry),
    "intervals, all rows" = ext_data(a, left = s$left),
    "background hazard, all rows" = ext_data(a, bhazard = s$bhazard),
    "all three" = ext_data(a, entry = s$entry, left = ifelse(seq_len(n) %% 2 == 0, s$left, NA),
                           bhazard = s$bhazard))
  for (nm in names(cases)) {
    sec <- time_run(function() ext_run(a, cases[[nm]], seed = 1))
    rows[[length(rows) + 1L]] <- data.frame(n = n, extension = nm,
      us_per_iter_rc = 1e6 * base / a$niter, us_per_iter_ext = 1e6 * sec / a$niter,
      ratio = sec / base)
  }
}
tab <- do.call(rbind, rows)
print(tab, digits = 3)
out <- c("# Speed of the extended sampler",
         "",
         "Microseconds per iteration, best of 5 runs of 2000 iterations, 20 spline",
         "segments, 300 grid cells, two long-term and one short-term covariate;",
         "`ratio` = extended / right-censored sampler on the same data, same run.",
         "",
         "| n | extension | right-censored | extended | ratio |",
         "|---|---|---|---|---|",
         sprintf("| %d | %s | %.1f | %.1f | %.2f |", tab$n, tab$extension, tab$us_per_iter_rc,
                 tab$us_per_iter_ext, tab$ratio))
writeLines(out, "tools/extended-study/speed.md")
