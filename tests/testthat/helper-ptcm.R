# Small data sets for the tests of ptcm().

# Right-censored data from a promotion time cure model: the number of latent
# causes is Poisson(exp(b0 + b1 x1 + b2 x2)), each cause's time is
# exponential with rate exp(g z), an individual without causes is cured,
# and follow-up ends uniformly between 3 and 5 time units.
ptcm_sim_data <- function(n = 300, beta = c(0.3, 0.8, -0.6), gamma = 0.5, seed = 42) {
  withr::with_seed(seed, {
    x1 <- stats::rbinom(n, 1, 0.5)
    x2 <- stats::rnorm(n)
    z <- stats::rnorm(n)
    lambda <- exp(beta[1] + beta[2] * x1 + beta[3] * x2)
    ncause <- stats::rpois(n, lambda)
    rate <- exp(gamma * z)
    latent <- vapply(seq_len(n), function(i)
      if (ncause[i] == 0) Inf else min(stats::rexp(ncause[i], rate[i])), 0)
    cens <- stats::runif(n, 3, 5)
    data.frame(time = pmin(latent, cens), status = as.integer(latent <= cens),
               x1 = x1, x2 = x2, z = z,
               grp = factor(sample(c("a", "b", "c"), n, replace = TRUE)))
  })
}

ptcm_small <- function() ptcm_sim_data(n = 80, seed = 7)

# A short, quiet fit for tests that only need a valid object.
ptcm_quick <- function(formula = survival::Surv(time, status) ~ x1 + x2, data = ptcm_small(),
                       ..., iter = 200, thin = 1, chains = 2, seed = 1) {
  ptcm(formula, data = data, ..., iter = iter, thin = thin, chains = chains, seed = seed, quiet = TRUE,
       control = ptcm_control(pilot_iter = 200, pilot_runs = 2))
}
