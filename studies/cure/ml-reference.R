# Maximum likelihood of the true parametric model (promotion time cure model
# with the Weibull baseline H0(t) = a t^k) on the light-censoring replicates
# of coverage.R: bias, spread and Wald-interval coverage of the estimates,
# against which the calibration of the default fit is read.
# Usage: Rscript studies/cure/ml-reference.R LIBDIR OUT.rds
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
nll <- function(p, d) {
  lam <- exp(p[1] + p[2] * d$x1 + p[3] * d$x2)
  a <- exp(p[5]); k <- exp(p[6])
  H <- a * d$time^k * exp(p[4] * d$z)
  logf <- log(a * k) + (k - 1) * log(d$time) + p[4] * d$z - H
  -sum(d$status * (log(lam) + logf) + lam * expm1(-H))
}
cells <- list(c(n = 300, reps = 600), c(n = 1000, reps = 300))
res <- lapply(cells, function(cl) {
  fits <- t(vapply(seq_len(cl[["reps"]]), function(r) {
    d <- replicate_data(r, cl[["n"]], "light")
    o <- stats::optim(c(unname(sim_truth), 0, log(1.5)), nll, d = d, method = "BFGS",
                      hessian = TRUE, control = list(maxit = 500))
    c(o$par[1:4], sqrt(diag(solve(o$hessian)))[1:4])
  }, numeric(8)))
  est <- fits[, 1:4]; se <- fits[, 5:8]
  tr <- matrix(sim_truth, nrow(est), 4, byrow = TRUE)
  data.frame(n = cl[["n"]], replicates = nrow(est), quantity = names(sim_truth),
             coverage = colMeans(abs(est - tr) <= 1.96 * se), bias = colMeans(est) - sim_truth,
             sd = apply(est, 2, stats::sd), mean_se = colMeans(se),
             ratio = colMeans(se) / apply(est, 2, stats::sd))
})
dir.create(dirname(args[2L]), showWarnings = FALSE, recursive = TRUE)
saveRDS(do.call(rbind, res), args[2L])
