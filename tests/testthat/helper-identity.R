# Small fixed-length fits of every kind of data, end to end through ptcm()
# (starting values, pilot runs, tuning, chains in segments): their draws
# depend on every native call the front end makes.  test-identity.R holds
# their digests; tools/identity.R compares the fits of two builds.

identity_data <- function(n = 80, seed = 7) {
  withr::with_seed(seed, {
    x1 <- stats::rbinom(n, 1, 0.5)
    x2 <- stats::rnorm(n)
    z <- stats::rnorm(n)
    lambda <- exp(0.3 + 0.8 * x1 - 0.6 * x2)
    k <- stats::rpois(n, lambda)
    latent <- vapply(seq_len(n), function(i)
      if (k[i] == 0) Inf else min(stats::rexp(k[i], exp(0.5 * z[i]))), 0)
    cens <- stats::runif(n, 3, 5)
    d <- data.frame(time = pmin(latent, cens), status = as.integer(latent <= cens),
                    x1 = x1, x2 = x2, z = z)
    d$entry <- round(d$time * stats::runif(n, 0, 0.6), 3)
    d$left <- ifelse(d$status == 1, d$time * stats::runif(n, 0.5, 0.95), d$time)
    d$right <- ifelse(d$status == 1, d$time, NA)
    d$rate <- stats::rexp(n, 50)
    d$age <- round(stats::runif(n, 40, 80)) * 365.25
    d$sex <- sample(c("male", "female"), n, replace = TRUE)
    d$year <- as.Date("2000-01-01") + round(stats::runif(n, 0, 3000))
  })
  d
}

# The post-warm-up draws of each kind's fit.
identity_fits <- function(d = identity_data()) {
  ctl <- ptcm_control(pilot_iter = 300, pilot_runs = 2, run_length = "fixed")
  draws <- function(f) unclass(f$draws)
  quietly <- function(expr) draws(suppressWarnings(expr))
  list(
    right = quietly(ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ z,
                         iter = 400, thin = 1, chains = 2, seed = 11, quiet = TRUE,
                         control = ctl)),
    entry = quietly(ptcm(survival::Surv(entry, time, status) ~ x1, data = d, short = ~ z,
                         iter = 400, thin = 1, chains = 2, seed = 11, quiet = TRUE,
                         control = ctl)),
    interval = quietly(ptcm(survival::Surv(left, right, type = "interval2") ~ x1, data = d,
                            short = ~ z, iter = 400, thin = 1, chains = 2, seed = 11,
                            quiet = TRUE, control = ctl)),
    bhazard = quietly(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = rate,
                           iter = 400, thin = 1, chains = 2, seed = 11, quiet = TRUE,
                           control = ctl)),
    ratetable = quietly(ptcm(survival::Surv(time * 365.25, status) ~ x1, data = d,
                             bhazard = survival::survexp.us,
                             rmap = list(age = age, sex = sex, year = year),
                             iter = 400, thin = 1, chains = 2, seed = 11, quiet = TRUE,
                             control = ctl)))
}

# A digest of the bits of a numeric array.
identity_digest <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(as.double(x), f, endian = "little")
  unname(tools::md5sum(f))
}

# Data large enough for the engines of large fits: 24 000 rows, so that
# tuning makes one pilot run and learns the block covariances, the joint
# moves included.  Registry-like rows (a few factors) run the grouped
# engine, continuous ones the fast engine; delayed entry the extended
# sampler with its numerical curvature.
identity_large_data <- function(n = 24000, seed = 5) {
  withr::with_seed(seed, {
    sex <- stats::rbinom(n, 1, 0.5)
    agegr <- sample(1:4, n, replace = TRUE)
    x <- stats::rnorm(n)
    z <- stats::rnorm(n)
    lambda <- exp(-0.2 + 0.4 * sex + 0.2 * agegr + 0.3 * x)
    k <- stats::rpois(n, lambda)
    latent <- vapply(seq_len(n), function(i)
      if (k[i] == 0) Inf else min(stats::rexp(k[i], exp(0.3 * z[i]))), 0)
    cens <- stats::runif(n, 4, 6)
    d <- data.frame(time = pmin(latent, cens), status = as.integer(latent <= cens),
                    sex = factor(sex), agegr = factor(agegr), x = x, z = z)
    # registry times are recorded on a coarse scale, so rows repeat
    d$mtime <- pmax(ceiling(d$time * 12) / 12, 1 / 12)
    d$entry <- round(d$time * stats::runif(n, 0, 0.5), 3)
  })
  d
}

identity_large_fits <- function(d = identity_large_data()) {
  ctl <- ptcm_control(run_length = "fixed")
  run <- function(...) unclass(suppressWarnings(
    ptcm(..., iter = 300, thin = 1, chains = 2, seed = 13, quiet = TRUE, control = ctl))$draws)
  list(
    grouped = run(survival::Surv(mtime, status) ~ sex + agegr, data = d, short = ~ sex),
    fast = run(survival::Surv(time, status) ~ x + sex, data = d, short = ~ z),
    entry_large = run(survival::Surv(entry, time, status) ~ x, data = d, short = ~ z))
}
