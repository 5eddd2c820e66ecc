# Milliseconds per iteration of the fast engine at 10^6 continuous rows
# with the large-data proposals (block covariances, the joint short-term
# step, the spline step's intercept move where the build has it), for
# several builds in the same run: one process on 3 and on 12 threads, and
# four processes of 3 threads at once (a default fit's four chains on 15
# cores).  Data: an intercept, age, a 0/1 dummy and a marker in the
# long-term part, age and the marker in the short-term part, scaled as the
# front end scales them.  Each figure is (time of 1000 iterations - time of
# 100) / 900, so that the set-up drops out.
# Usage: Rscript bench/fast-passes.R LIB[,LIB...] [OUT]   (default
# bench/fast-passes.md)
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[1] == "--child") {
  lib <- args[2]; n <- as.integer(args[3]); niter <- as.integer(args[4])
  threads <- as.integer(args[5])
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(Corvane))
  ns <- asNamespace("Corvane")
  set.seed(41)
  age <- rnorm(n); sex <- (rbinom(n, 1, 0.5) - 0.5) / 0.5; mk <- rnorm(n)
  X <- cbind(1, age, sex, mk); Z <- cbind(age, mk)
  time <- runif(n, 0.05, 5); status <- rbinom(n, 1, 0.6)
  nseg <- 6L; ngrid <- 40L; ncoef <- nseg + 3L; step <- 5 / ngrid
  K <- crossprod(diff(diag(ncoef), differences = 2)) + diag(ncoef) * 1e-6
  d <- list(nseg = nseg, n = n, time = time, status = as.integer(status), X = as.double(X),
            Z = as.double(Z), nbeta = 4L, ngamma = 2L, xl = 0, xr = 5, ngrid = ngrid,
            grid = (seq_len(ngrid) - 0.5) * step,
            gridindex = pmin(ngrid, as.integer(ceiling(time / step))), gridstep = step, K = K)
  blocks <- list(beta = diag(4) * 0.01, gamma = diag(2) * 0.01,
                 shift = matrix(c(0.1, -0.1, 0.05, 0.01, 0.02, 0.1, -0.02, 0.01), 4),
                 intercept_shift = rep(-0.05, ncoef - 1L))
  Sigma <- solve(K + diag(ncoef))[-ncoef, -ncoef] * 0.5
  prior <- list(nu = 2, a_delta = 1, b_delta = 1e-4, sd = 10)
  set.seed(5)
  t0 <- proc.time()[["elapsed"]]
  ns$.ptcm_ext_driver(d, niter, 0L, c(rep(0, ncoef - 1L), 10), c(-0.5, 0, 0, 0), c(0, 0), 1, 1,
                      c(0.3, 0.2, 0.2), Sigma, c(0.25, 0.3, 0.3), prior, blocks = blocks,
                      engine = "fast", threads = threads)
  cat(proc.time()[["elapsed"]] - t0, "\n")
  quit(save = "no")
}
libs <- strsplit(args[1], ",")[[1]]
out <- if (length(args) >= 2L) args[2] else "bench/fast-passes.md"
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
n <- 1000000L
child <- function(lib, niter, threads, copies) {
  files <- replicate(copies, tempfile())
  for (f in files)
    system2(file.path(R.home("bin"), "Rscript"),
            c(self, "--child", lib, n, niter, threads), stdout = f, wait = FALSE)
  repeat {
    done <- vapply(files, function(f) file.exists(f) && length(readLines(f, warn = FALSE)) > 0, NA)
    if (all(done)) break
    Sys.sleep(0.2)
  }
  mean(vapply(files, function(f) as.numeric(readLines(f)[1]), 0))
}
per_iter <- function(lib, threads, copies)
  1000 * (child(lib, 1000L, threads, copies) - child(lib, 100L, threads, copies)) / 900
rows <- character(0)
base <- NULL
for (lib in libs) {
  v <- c(per_iter(lib, 3L, 1L), per_iter(lib, 12L, 1L), per_iter(lib, 3L, 4L))
  if (is.null(base)) base <- v
  rows <- c(rows, sprintf("| %s | %s |", basename(lib),
                          paste(sprintf("%.2f (%.2fx)", v, base / v), collapse = " | ")))
  cat(tail(rows, 1), "\n")
}
load <- unname(read.table("/proc/loadavg")[[1]])
writeLines(c("# The fast engine's passes at 10^6 rows",
             "",
             sprintf("Produced by `Rscript bench/fast-passes.R %s` (load %.1f at the end; 15 cores). Milliseconds per iteration of the fast engine with the large-data proposals, against the first build; four processes of 3 threads is the load of a default fit's four chains.", paste(basename(libs), collapse = ","), load),
             "",
             "| build | 1 process, 3 threads | 1 process, 12 threads | 4 processes of 3 threads |",
             "|---|---|---|---|", rows), out)
