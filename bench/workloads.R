# The two benchmark workloads as driver inputs (see
# tests/native/reference_driver.R for rd_inputs).
#   W1: melanoma data, 205 observations, event = death from melanoma, time in
#       years, sex, ulcer and log(thickness) standardized in both parts,
#       20 segments, 300 grid cells.
#   W2: 20 000 simulated observations from a promotion time cure model, two
#       covariates in each part, 20 segments, 500 grid cells.

workload_w1 <- function(niter) {
  m <- boot::melanoma
  cov <- scale(cbind(sex = m$sex, ulcer = m$ulcer, logthick = log(m$thickness)))
  rd_inputs(m$time / 365.25, as.integer(m$status == 1), X = cov, Z = cov,
            nseg = 20L, ngrid = 300L, niter = niter, nadapt = niter %/% 2L)
}

workload_w2 <- function(niter, n = 20000L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20240917L)
  x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.4)
  z1 <- rnorm(n); z2 <- rbinom(n, 1, 0.5)
  lambda <- exp(0.3 + 0.5 * x1 - 0.4 * x2)
  N <- rpois(n, lambda)
  # promotion times: Weibull(shape 1.5, scale 2 exp(-(0.4 z1 + 0.3 z2) / 1.5))
  sc <- 2 * exp(-(0.4 * z1 + 0.3 * z2) / 1.5)
  Tev <- vapply(seq_len(n), function(i)
    if (N[i] == 0L) Inf else min(rweibull(N[i], 1.5, sc[i])), numeric(1))
  cens <- runif(n, 0, 8)
  time <- pmin(Tev, cens)
  status <- as.integer(Tev <= cens)
  X <- scale(cbind(x1, x2)); Z <- scale(cbind(z1, z2))
  rd_inputs(time, status, X = X, Z = Z, nseg = 20L, ngrid = 500L, niter = niter,
            nadapt = niter %/% 2L)
}
