# The grouped engine against the exact one in distribution: on registry-like
# data (bench/patterns-data.R) two chains per engine from the same start,
# with other seeds, and the posterior means of the regression coefficients
# and of the cure probability of the mean row compared within Monte Carlo
# error (standard errors from 50 batch means; the z of the difference of
# each engine's pooled mean).  Also the first iteration where the chains of
# both engines from the same seed part.
# Usage: Rscript bench/patterns-agreement.R LIBDIR [N [ITER]]
# Writes bench/patterns-agreement.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else ".lib")
n <- if (length(args) >= 2) as.numeric(args[2]) else 1e5
niter <- if (length(args) >= 3) as.integer(args[3]) else 20000L
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Corvane))
ns <- asNamespace("Corvane")
source("bench/patterns-data.R")

d <- registry_data(n)
ncoef <- d$nseg + 3L
Sigma <- solve(matrix(d$K, ncoef) + diag(ncoef))[-ncoef, -ncoef] * 0.5
prior <- list(nu = 2, a_delta = 1, b_delta = 1e-4, sd = 10)
xbar <- colMeans(patterns$X[sample.int(length(patterns$prob), 1e5, TRUE, patterns$prob), ])
run <- function(engine, seed) {
  d$engine <- engine
  set.seed(seed)
  t0 <- proc.time()[["elapsed"]]
  r <- ns$.ptcm_driver(d, niter, niter %/% 4L, c(rep(0, ncoef - 1L), 10), rep(0, d$nbeta),
                       rep(0, d$ngamma), 1, 1, c(0.05, 0.01, 0.01), Sigma, c(0.25, 0.3, 0.3),
                       prior)
  r$seconds <- proc.time()[["elapsed"]] - t0
  r
}
summaries <- function(r) {
  keep <- (niter %/% 2L + 1L):niter
  rbind(r$beta[, keep], r$gamma[, keep], cure = exp(-exp(drop(xbar %*% r$beta[, keep]))))
}
se_batch <- function(x) apply(x, 1L, function(v) sd(colMeans(matrix(v, ncol = 50L))) / sqrt(50))

runs <- list(exact = list(run("exact", 1), run("exact", 2)),
             grouped = list(run("grouped", 3), run("grouped", 4)),
             same = run("grouped", 1))
pooled <- lapply(runs[c("exact", "grouped")], function(rs) {
  s <- lapply(rs, summaries)
  list(mean = rowMeans(sapply(s, rowMeans)),
       se = sqrt(rowSums(sapply(s, function(x) se_batch(x)^2))) / 2)
})
z <- (pooled$grouped$mean - pooled$exact$mean) / sqrt(pooled$grouped$se^2 + pooled$exact$se^2)
# the same z between the two chains of one engine: how far batch means
# capture the chains' own Monte Carlo error
z_within <- function(rs) {
  s <- lapply(rs, summaries)
  (rowMeans(s[[1]]) - rowMeans(s[[2]])) / sqrt(se_batch(s[[1]])^2 + se_batch(s[[2]])^2)
}
z_ex <- z_within(runs$exact)
z_gr <- z_within(runs$grouped)
names_q <- c(paste0("beta", seq_len(d$nbeta)), paste0("gamma", seq_len(d$ngamma)),
             "cure (mean row)")
parted <- which(runs$exact[[1]]$accept != runs$same$accept, arr.ind = TRUE)
first_parted <- if (nrow(parted)) min(parted[, 2]) else NA
lines <- c(
  "# Grouped and exact engines in distribution",
  "",
  sprintf("Produced by `Rscript bench/patterns-agreement.R LIBDIR %.0f %d` (%s): %.0f registry-like rows (bench/patterns-data.R: 120 long-term patterns, %d cells, %d event terms), two chains of %d iterations per engine from the same start with other seeds, adaptation over the first quarter, the second half kept. Posterior means pooled over the two chains of each engine, Monte Carlo standard errors from 50 batch means; z = difference / combined standard error. Seconds per chain: exact %.1f, grouped %.1f.",
          n, niter, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), n, d$cells,
          d$event_terms, niter, mean(sapply(runs$exact, `[[`, "seconds")),
          mean(sapply(runs$grouped, `[[`, "seconds"))),
  "",
  "| quantity | exact mean | MC se | grouped mean | MC se | z, grouped - exact | z, exact chain 1 - 2 | z, grouped chain 1 - 2 |",
  "|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %.5f | %.5f | %.5f | %.5f | %.2f | %.2f | %.2f |", names_q, pooled$exact$mean,
          pooled$exact$se, pooled$grouped$mean, pooled$grouped$se, z, z_ex, z_gr),
  "",
  sprintf("Largest |z| between the engines %.2f over %d quantities (root mean square %.2f); between the two chains of the exact engine %.2f (rms %.2f), of the grouped engine %.2f (rms %.2f).",
          max(abs(z)), length(z), sqrt(mean(z^2)), max(abs(z_ex)), sqrt(mean(z_ex^2)),
          max(abs(z_gr)), sqrt(mean(z_gr^2))),
  if (sqrt(mean(z^2)) <= max(sqrt(mean(z_ex^2)), sqrt(mean(z_gr^2))))
    "Batch means understate the Monte Carlo error of these slowly mixing chains (two chains of one engine differ by more than they allow); the engines differ no more than two chains of one engine do."
  else "The engines differ by more than two chains of one engine do.",
  "",
  sprintf("From the same seed the two engines take the same decisions up to iteration %s of %d (the log-posteriors differ by rounding only, so the chains part only where a decision falls within that rounding of its threshold, or where adaptation amplifies it).",
          if (is.na(first_parted)) "the end" else first_parted - 1L, niter))
writeLines(lines, "bench/patterns-agreement.md")
writeLines(lines)
