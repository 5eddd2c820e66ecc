# The fast engine against the exact one in distribution: on continuous
# covariates (every row distinct; the variables of bench/fit-scale.R's
# continuous_frame) three chains per engine from the same start, with other
# seeds, and the posterior means of the regression coefficients and of the
# cure probability of the mean row compared within Monte Carlo error
# (standard errors from 50 batch means; the z of the difference of each
# engine's pooled mean, and for scale the largest z between two chains of
# one engine).  Every run starts from Corvane's load-time uniform stream,
# so that the chains of both engines from the same seed can be compared:
# the first iteration where they part.  The fast chains run on 4 threads.
# Usage: Rscript bench/continuous-agreement.R LIBDIR [N [ITER]]
# Writes bench/continuous-agreement.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else ".lib")
n <- if (length(args) >= 2) as.numeric(args[2]) else 1e4
niter <- if (length(args) >= 3) as.integer(args[3]) else 50000L
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Corvane))
ns <- asNamespace("Corvane")
load0 <- paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

# continuous_frame() of bench/fit-scale.R, in years, as the driver's data
set.seed(20261224L)
age <- rnorm(n, 65, 10)
male <- rbinom(n, 1, 0.5)
marker <- rnorm(n)
eta_x <- -0.5 + 0.03 * (age - 65) - 0.2 * male + 0.4 * marker
eta_z <- 0.02 * (age - 65) + 0.2 * marker
N <- rpois(n, exp(eta_x))
Tev <- ifelse(N > 0, rweibull(n, 1.2, 3 * exp(-eta_z / 1.2) * pmax(N, 1)^(-1 / 1.2)), Inf)
cens <- pmin(12 - runif(n, 0, 10), rexp(n, 0.02))
time <- pmax(1, ceiling(pmin(Tev, cens) * 365.25)) / 365.25
status <- as.integer(Tev <= cens)
agec <- (age - 65) / 10
nseg <- 20L; ngrid <- 300L; xr <- max(time); gridstep <- xr / ngrid
d <- list(nseg = nseg, n = n, time = time, status = status,
          X = as.double(cbind(1, agec, male, marker)), Z = as.double(cbind(agec, marker)),
          nbeta = 4L, ngamma = 2L, xl = 0, xr = xr, ngrid = ngrid,
          grid = (seq_len(ngrid) - 0.5) * gridstep,
          gridindex = as.integer(pmin(ngrid, ceiling(time / gridstep))), gridstep = gridstep,
          K = as.double(ns$.ptcm_penmat(nseg, 2L)))
ncoef <- nseg + 3L
Sigma <- solve(matrix(d$K, ncoef) + diag(ncoef))[-ncoef, -ncoef] * 0.5
prior <- list(nu = 2, a_delta = 1, b_delta = 1e-4, sd = 10)
xbar <- c(1, mean(agec), mean(male), mean(marker))
run <- function(engine, seed) {
  path <- getLoadedDLLs()[["Corvane"]][["path"]]
  dyn.unload(path)
  dyn.load(path)
  d$engine <- engine
  set.seed(seed)
  t0 <- proc.time()[["elapsed"]]
  r <- ns$.ptcm_driver(d, niter, niter %/% 4L, c(rep(0, ncoef - 1L), 10), rep(0, d$nbeta),
                       rep(0, d$ngamma), 1, 1, c(0.05, 0.01, 0.01), Sigma, c(0.25, 0.3, 0.3),
                       prior, threads = if (engine == "fast") 4L else 1L)
  stopifnot(identical(r$engine, engine))
  r$seconds <- proc.time()[["elapsed"]] - t0
  r
}
summaries <- function(r) {
  keep <- (niter %/% 2L + 1L):niter
  rbind(r$beta[, keep], r$gamma[, keep], cure = exp(-exp(drop(xbar %*% r$beta[, keep]))))
}
se_batch <- function(x) apply(x, 1L, function(v) sd(colMeans(matrix(v, ncol = 50L))) / sqrt(50))

runs <- list(exact = list(run("exact", 1), run("exact", 2), run("exact", 3)),
             fast = list(run("fast", 4), run("fast", 5), run("fast", 6)),
             same = run("fast", 1))
nch <- 3
pooled <- lapply(runs[c("exact", "fast")], function(rs) {
  s <- lapply(rs, summaries)
  list(mean = rowMeans(sapply(s, rowMeans)),
       se = sqrt(rowSums(sapply(s, function(x) se_batch(x)^2))) / nch)
})
z <- (pooled$fast$mean - pooled$exact$mean) / sqrt(pooled$fast$se^2 + pooled$exact$se^2)
# the largest |z| between two chains of one engine, per quantity
z_within <- function(rs) {
  s <- lapply(rs, summaries)
  z2 <- function(a, b) (rowMeans(a) - rowMeans(b)) / sqrt(se_batch(a)^2 + se_batch(b)^2)
  zs <- cbind(z2(s[[1]], s[[2]]), z2(s[[1]], s[[3]]), z2(s[[2]], s[[3]]))
  apply(abs(zs), 1L, max)
}
z_ex <- z_within(runs$exact)
z_fa <- z_within(runs$fast)
names_q <- c("beta (intercept)", "beta (age)", "beta (male)", "beta (marker)", "gamma (age)",
             "gamma (marker)", "cure (mean row)")
parted <- which(runs$exact[[1]]$accept != runs$same$accept, arr.ind = TRUE)
first_parted <- if (nrow(parted)) min(parted[, 2]) else NA
lines <- c(
  "# Fast and exact engines in distribution",
  "",
  sprintf("Produced by `Rscript bench/continuous-agreement.R LIBDIR %.0f %d` (%s; load average %s at the start): %.0f rows with continuous covariates, every row distinct (the variables of bench/fit-scale.R's continuous_frame; long-term intercept, age, sex, marker; short-term age, marker; 20 spline segments, 300 grid points), three chains of %d iterations per engine from the same start with other seeds, adaptation over the first quarter, the second half kept. Posterior means pooled over the three chains of each engine, Monte Carlo standard errors from 50 batch means; z = difference / combined standard error. Seconds per chain: exact %.1f (Corvane's driver, one thread), fast %.1f (4 threads asked; below 16384 rows a run takes one).",
          n, niter, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), load0, n, niter,
          mean(sapply(runs$exact, `[[`, "seconds")), mean(sapply(runs$fast, `[[`, "seconds"))),
  "",
  "| quantity | exact mean | MC se | fast mean | MC se | z, fast - exact | largest abs z, two exact chains | largest abs z, two fast chains |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %.5f | %.5f | %.5f | %.5f | %.2f | %.2f | %.2f |", names_q, pooled$exact$mean,
          pooled$exact$se, pooled$fast$mean, pooled$fast$se, z, z_ex, z_fa),
  "",
  sprintf("Largest |z| between the engines %.2f over %d quantities (root mean square %.2f); between two chains of the exact engine %.2f, of the fast engine %.2f.",
          max(abs(z)), length(z), sqrt(mean(z^2)), max(z_ex), max(z_fa)),
  "",
  sprintf("From the same seed and the same uniform stream the two engines take the same decisions %s (the log-posteriors differ by rounding only, so the chains part only where a decision falls within that rounding of its threshold).",
          if (is.na(first_parted)) sprintf("in all %d iterations", niter)
          else sprintf("up to iteration %d of %d", first_parted - 1L, niter)))
writeLines(lines, "bench/continuous-agreement.md")
writeLines(lines)
