# Registry-like data of any size drawn from one fixed set of patterns, for
# bench/patterns.R and bench/patterns-agreement.R; `ns` is Corvane's
# namespace.
# The patterns: every combination of the long-term factors, with the
# short-term row a function of it; rows drawn by pattern, so that the data
# are built without per-factor dummy matrices (at 10^7 rows X alone is
# 960 MB).
patterns <- local({
  g <- expand.grid(age = 1:5, sex = 0:1, stage = 1:4, period = 1:3)
  dummies <- function(f, k) vapply(2:k, function(j) as.numeric(f == j), numeric(length(f)))
  X <- cbind(dummies(g$age, 5), g$sex, dummies(g$stage, 4), dummies(g$period, 3))
  Z <- cbind(dummies(g$stage, 4), dummies(g$age, 5))
  prob <- c(0.1, 0.2, 0.3, 0.25, 0.15)[g$age] * 0.5 * c(0.35, 0.3, 0.2, 0.15)[g$stage] / 3
  eta_x <- -1.3 + c(0, 0.1, 0.2, 0.35, 0.5)[g$age] - 0.1 * g$sex +
    c(0, 0.5, 1.1, 1.9)[g$stage] - c(0, 0.1, 0.2)[g$period]
  eta_z <- c(0, 0.2, 0.4, 0.7)[g$stage] + c(0, 0, 0.1, 0.2, 0.3)[g$age]
  zcode <- match(paste(g$stage, g$age), unique(paste(g$stage, g$age)))
  list(X = X, Z = Z, prob = prob, eta_x = eta_x, eta_z = eta_z, zcode = zcode)
})

# The driver's data side for n rows: times in days up to 12 years, 20 spline
# segments, 300 grid points.
registry_data <- function(n, seed = 20261224L) {
  set.seed(seed)
  k <- sample.int(length(patterns$prob), n, TRUE, prob = patterns$prob)
  N <- rpois(n, exp(patterns$eta_x[k]))
  Tev <- rweibull(n, 1.2, 3 * exp(-patterns$eta_z[k] / 1.2) * pmax(N, 1)^(-1 / 1.2))
  Tev[N == 0] <- Inf
  rm(N)
  cens <- pmin(12 - runif(n, 0, 10), rexp(n, 0.02))
  status <- as.integer(Tev <= cens)
  days <- pmax(1, ceiling(pmin(Tev, cens) * 365.25))
  rm(Tev, cens)
  nseg <- 20L
  ngrid <- 300L
  time <- days / 365.25
  rm(days)
  xr <- max(time)
  gridstep <- xr / ngrid
  X <- patterns$X[k, , drop = FALSE]
  Z <- patterns$Z[k, , drop = FALSE]
  dim(X) <- dim(Z) <- NULL
  gridindex <- as.integer(pmin(ngrid, pmax(1, ceiling(time / gridstep))))
  ncoef <- nseg + 3L
  d <- list(nseg = nseg, n = as.integer(n), time = time, status = status, X = X, Z = Z,
            nbeta = ncol(patterns$X), ngamma = ncol(patterns$Z), xl = 0, xr = xr,
            ngrid = ngrid, grid = (seq_len(ngrid) - 0.5) * gridstep, gridindex = gridindex,
            gridstep = gridstep, K = as.double(ns$.ptcm_penmat(nseg, 2L)), threads = 1L)
  d$cells <- length(unique(k * 1000L + gridindex))
  d$events <- sum(status)
  ev <- status != 0
  d$event_terms <- length(unique(as.double(patterns$zcode[k[ev]]) * 1e6 + round(time[ev] * 365.25)))
  d
}
