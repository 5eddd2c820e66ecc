# Small data sets for the tests of ptcm().

# Right-censored times from a promotion time cure model, the one simulator
# of the tests: individual i has Poisson(lambda[i]) latent causes and is
# cured without any; otherwise its event comes at the earliest of the
# promotion times draw_cause(k, i) of its k causes.  Follow-up ends at the
# times censor(n).  Draws in this order: the causes, the promotion times
# (individual by individual), the censoring times.
sim_cure_times <- function(lambda, draw_cause, censor) {
  n <- length(lambda)
  ncause <- stats::rpois(n, lambda)
  latent <- vapply(seq_len(n), function(i)
    if (ncause[i] == 0) Inf else min(draw_cause(ncause[i], i)), 0)
  cens <- censor(n)
  list(time = pmin(latent, cens), status = as.integer(latent <= cens))
}

# Cure data with a binary and a normal long-term covariate, a normal
# short-term covariate acting on exponential promotion times, and follow-up
# ending uniformly between 3 and 5 time units.
ptcm_sim_data <- function(n = 300, beta = c(0.3, 0.8, -0.6), gamma = 0.5, seed = 42) {
  withr::with_seed(seed, {
    x1 <- stats::rbinom(n, 1, 0.5)
    x2 <- stats::rnorm(n)
    z <- stats::rnorm(n)
    rate <- exp(gamma * z)
    y <- sim_cure_times(exp(beta[1] + beta[2] * x1 + beta[3] * x2),
                        function(k, i) stats::rexp(k, rate[i]),
                        function(n) stats::runif(n, 3, 5))
    data.frame(time = y$time, status = y$status, x1 = x1, x2 = x2, z = z,
               grp = factor(sample(c("a", "b", "c"), n, replace = TRUE)))
  })
}

# Cure data for the methods, predictions and plots: a numeric and a factor
# long-term covariate, a uniform short-term covariate on Weibull promotion
# times, follow-up ending uniformly between 1 and 8.
sim_cure_data <- function(n = 160, seed = 11) {
  withr::with_seed(seed, .rng_kind = "Mersenne-Twister", .rng_normal_kind = "Inversion",
                   .rng_sample_kind = "Rejection", {
    x <- stats::rnorm(n)
    g <- factor(sample(c("a", "b"), n, replace = TRUE), levels = c("a", "b"))
    z <- stats::runif(n)
    y <- sim_cure_times(exp(0.2 + 0.6 * x + 0.5 * (g == "b")),
                        function(k, i) stats::rweibull(k, shape = 1.5, scale = 2 * exp(-0.4 * z[i])),
                        function(n) stats::runif(n, 1, 8))
    data.frame(time = y$time, status = y$status, x = x, g = g, z = z)
  })
}

ptcm_small <- function() ptcm_sim_data(n = 80, seed = 7)

# A short, quiet fit for tests that only need a valid object.
ptcm_quick <- function(formula = survival::Surv(time, status) ~ x1 + x2, data = ptcm_small(),
                       ..., iter = 200, thin = 1, chains = 2, seed = 1) {
  muffle_convergence(muffle_extrapolation(
    ptcm(formula, data = data, ..., iter = iter, thin = thin, chains = chains, seed = seed, quiet = TRUE,
         control = ptcm_control(pilot_iter = 200, pilot_runs = 2))))
}

# Short fits stop at `iter` before they converge and say so; tests of other
# things (test-ptcm-run.R tests that warning) let it pass.
muffle_convergence <- function(expr)
  withCallingHandlers(expr, corvane_convergence_warning = function(w) invokeRestart("muffleWarning"))

# Short fits with short-term covariates may warn that their curves fall
# after the last event (test-followup.R tests that warning); tests of other
# things let it pass.
muffle_extrapolation <- function(expr)
  withCallingHandlers(expr, corvane_extrapolation_warning = function(w) invokeRestart("muffleWarning"))
