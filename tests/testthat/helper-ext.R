# Inputs and references for the extended sampler of CorvaneExt.

# The right-censored driver inputs of rd_inputs() (tests/native/reference_driver.R)
# as the data side `d` of the extended sampler, with extension inputs added
# from `ext` (entry, left: times; bhazard: rates).  Entry times map to the
# grid cell that holds them, as exit times do; an entry or left end of 0 maps
# to 0 (cumulative hazard 0); left = NA marks an observation that is not
# interval-censored, and such an observation's exit time is its right end.
ext_data <- function(a, entry = NULL, left = NULL, bhazard = NULL) {
  d <- a[c("nseg", "n", "time", "status", "X", "Z", "nbeta", "ngamma", "xl", "xr",
           "ngrid", "grid", "gridindex", "gridstep", "K")]
  cell <- function(t) as.integer(ifelse(t > 0, pmin(d$ngrid, ceiling(t / d$gridstep)), 0))
  if (!is.null(entry)) d$entryindex <- cell(entry)
  if (!is.null(left)) {
    d$leftindex <- ifelse(is.na(left), -1L, cell(left))
    d$status[!is.na(left)] <- 0L
  }
  if (!is.null(bhazard)) d$bhazard <- as.double(bhazard)
  d
}

ext_prior <- function(a) list(nu = a$nu, a_delta = a$a_delta, b_delta = a$b_delta, sd = a$sd_reg)

# One run of the extended sampler from a freshly loaded Corvane and R seed
# `seed` (reload = FALSE, seed = NULL: both streams where they are), on the
# state and tuning of `a`, on `threads` threads, with engine `engine`.
ext_run <- function(a, d, seed, threads = NULL, engine = NULL, reload = TRUE) {
  if (reload) reload_corvane()
  if (!is.null(seed)) set.seed(seed)
  asNamespace("Corvane")$.ptcm_ext_driver(
    d, a$niter, a$nadapt, a$theta0, a$beta0, a$gamma0, a$tau0, a$delta0,
    c(a$scale_theta, a$scale_beta, a$scale_gamma), a$Sigma, a$target, ext_prior(a),
    threads = threads, engine = engine)
}

ext_logpost <- function(d, theta, beta, gamma, tau, prior, engine = NULL)
  asNamespace("Corvane")$.ptcm_ext_logpost(d, theta, beta, gamma, tau, prior, engine)

# The extended log-posterior written out in R, straight from the model: per
# observation the log of the population density or survival, with delayed
# entry conditioning on survival to entry, intervals as a difference of
# survival probabilities, and the excess hazard added to the background one.
ext_ref_logpost <- function(d, theta, beta, gamma, tau, sd) {
  ncoef <- d$nseg + 3L
  basis <- function(x)
    matrix(.C("cubicbsplines_", as.double(x), length(x), d$xl, d$xr, d$nseg,
              B = double(length(x) * ncoef), PACKAGE = "Corvane")$B, length(x))
  C <- c(0, cumsum(exp(drop(basis(d$grid) %*% theta)) * d$gridstep))
  X <- matrix(d$X, d$n)
  Z <- matrix(d$Z, d$n)
  ew <- exp(drop(Z %*% gamma))
  lam <- exp(drop(X %*% beta))
  Fk <- function(k) 1 - exp(-C[k + 1] * ew)
  f <- exp(drop(basis(d$time) %*% theta)) * ew * exp(-C[d$gridindex + 1] * ew)
  bh <- if (is.null(d$bhazard)) rep(0, d$n) else d$bhazard
  left <- if (is.null(d$leftindex)) rep(-1L, d$n) else d$leftindex
  entry <- if (is.null(d$entryindex)) rep(0L, d$n) else d$entryindex
  FR <- Fk(d$gridindex)
  ll <- ifelse(left >= 0, log(exp(-lam * Fk(pmax(left, 0))) - exp(-lam * FR)),
               d$status * log(bh + lam * f) - lam * FR) + lam * Fk(entry)
  K <- matrix(d$K, ncoef)
  sum(ll) - tau / 2 * sum(theta * (K %*% theta)) - (sum(beta^2) + sum(gamma^2)) / (2 * sd^2)
}

# The small fixture of ptcm_small() with entry times, intervals, background
# rates and the variables of survival::survexp.us.
ext_small <- function() {
  d <- ptcm_small()
  withr::with_seed(3, {
    d$entry <- round(d$time * runif(nrow(d), 0, 0.6), 3)
    d$left <- ifelse(d$status == 1, d$time * runif(nrow(d), 0.5, 0.95), d$time)
    d$right <- ifelse(d$status == 1, d$time, NA)
    d$rate <- rexp(nrow(d), 50)
    d$age <- round(runif(nrow(d), 40, 80)) * 365.25
    d$sex <- sample(c("male", "female"), nrow(d), replace = TRUE)
    d$year <- as.Date("2000-01-01") + round(runif(nrow(d), 0, 3000))
  })
  d
}

# The log-likelihood of interval-censored observations (every row of d an
# interval) in the form without cancellation:
# -lambda F(L) + log(1 - exp(-lambda (F(R) - F(L)))), with
# F(R) - F(L) = exp(-H(L)) (1 - exp(-(H(R) - H(L)))).
ext_ref_interval_loglik <- function(d, theta, beta, gamma) {
  ncoef <- d$nseg + 3L
  B <- matrix(.C("cubicbsplines_", as.double(d$grid), length(d$grid), d$xl, d$xr, d$nseg,
                 B = double(length(d$grid) * ncoef), PACKAGE = "Corvane")$B, length(d$grid))
  C <- c(0, cumsum(exp(drop(B %*% theta)) * d$gridstep))
  ew <- exp(drop(matrix(d$Z, d$n) %*% gamma))
  lam <- exp(drop(matrix(d$X, d$n) %*% beta))
  HL <- C[d$leftindex + 1] * ew
  HR <- C[d$gridindex + 1] * ew
  dF <- exp(-HL) * -expm1(-(HR - HL))
  -lam * -expm1(-HL) + log(-expm1(-lam * dF))
}

# Posterior means of the regression coefficients from an exact run (seed 1)
# and a run of `engine` (seed 2; or other_run(2), a run of another kind),
# independent chains of fixture `a` on data `d`, the first 2000 iterations
# left out: their differences over the combined Monte Carlo error,
# standard errors from 40 batch means.
engine_agreement_z <- function(a, d, engine,
                               other_run = function(seed) ext_run(a, d, seed, engine = engine)) {
  keep <- 2001:a$niter
  draws <- function(r) rbind(r$beta[, keep], r$gamma[, keep])
  ex <- draws(ext_run(a, d, seed = 1))
  other <- draws(other_run(2))
  se <- function(x) apply(x, 1L, function(v) sd(colMeans(matrix(v, ncol = 40L))) / sqrt(40))
  (rowMeans(other) - rowMeans(ex)) / sqrt(se(other)^2 + se(ex)^2)
}

# The fast engine's fixture (test-fast-engine.R, test-tuning-blocks.R).
# Continuous covariates, every row distinct; 2500 rows make two whole blocks
# of the sums and a third one whose length is no multiple of the vector
# width.  A few events count twice (status 2).
fast_fixture <- function(n = 2500L, niter = 60L, nadapt = 30L) {
  withr::with_seed(41, {
    X <- cbind(rnorm(n), runif(n), rnorm(n))
    Z <- cbind(rnorm(n), rnorm(n))
    time <- runif(n, 0.05, 5)
    status <- rbinom(n, 1, 0.6)
  })
  status[intersect(c(7L, 400L, 2222L), seq_len(n))] <- 2L
  rd_inputs(time, status, X = X, Z = Z, nseg = 6L, ngrid = 40L, niter = niter,
            nadapt = nadapt, xr = 5)
}

# A run of `driver` on fixture `a` and data `d` with the block proposals
# `blocks` (test-tuning-blocks.R, test-fast-engine.R).
blocks_run <- function(a, d, blocks, driver = ".ptcm_ext_driver", engine = NULL,
                       seed = 17, reload = TRUE, threads = NULL) {
  if (reload) reload_corvane()
  if (!is.null(seed)) set.seed(seed)
  extra <- c(if (!is.null(engine)) list(engine = engine),
             if (!is.null(threads)) list(threads = threads))
  do.call(asNamespace("Corvane")[[driver]], c(list(
    d, a$niter, a$nadapt, a$theta0, a$beta0, a$gamma0, a$tau0, a$delta0,
    c(a$scale_theta, a$scale_beta, a$scale_gamma), a$Sigma, a$target, ext_prior(a),
    blocks = blocks), extra))
}

# The grouped engine's fixture (test-engine.R, test-ext-weights.R,
# test-ext-priors.R).
# Registry-like rows: a few factor patterns, times on a coarse grid, so that
# rows, grid positions and event times repeat.
engine_fixture <- function(n = 2000L, niter = 60L, nadapt = 30L) {
  withr::with_seed(99, {
    X <- cbind(rbinom(n, 1, 0.4), sample(0:2, n, TRUE))
    Z <- cbind(rbinom(n, 1, 0.5))
    time <- round(runif(n, 0.05, 5), 1)
    status <- rbinom(n, 1, 0.6)
  })
  rd_inputs(time, status, X = X, Z = Z, nseg = 6L, ngrid = 30L, niter = niter,
            nadapt = nadapt, xr = 5)
}
