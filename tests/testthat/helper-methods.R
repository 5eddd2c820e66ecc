# Small fits shared by the tests of the methods, predictions and plots.  The
# data are simulated from a promotion time cure model; the chains are short,
# the tests check structure and arithmetic, not statistical accuracy.

sim_cure_data <- function(n = 160, seed = 11) {
  withr::with_seed(seed, .rng_kind = "Mersenne-Twister", .rng_normal_kind = "Inversion",
                   .rng_sample_kind = "Rejection", {
    x <- rnorm(n)
    g <- factor(sample(c("a", "b"), n, replace = TRUE), levels = c("a", "b"))
    z <- runif(n)
    lambda <- exp(0.2 + 0.6 * x + 0.5 * (g == "b"))
    ncell <- rpois(n, lambda)
    latent <- vapply(seq_len(n), function(i) {
      if (ncell[i] == 0L) return(Inf)
      min(rweibull(ncell[i], shape = 1.5, scale = 2 * exp(-0.4 * z[i])))
    }, 0)
    cens <- runif(n, 1, 8)
    data.frame(time = pmin(latent, cens), status = as.integer(latent <= cens),
               x = x, g = g, z = z)
  })
}

# Fits are cached per test run: fixture_fit("long") has a numeric and a
# factor covariate in the long-term part only, fixture_fit("short") adds a
# short-term covariate, fixture_fit("plain") has one numeric covariate.
fixture_fit <- local({
  cache <- list()
  function(which = c("long", "short", "plain")) {
    which <- match.arg(which)
    if (is.null(cache[[which]])) {
      d <- sim_cure_data()
      cache[[which]] <<- switch(which,
        long = ptcm(survival::Surv(time, status) ~ x + g, data = d, chains = 2,
                    iter = 600, warmup = 300, thin = 1, seed = 3, quiet = TRUE),
        short = ptcm(survival::Surv(time, status) ~ x + g, short = ~ z, data = d,
                     chains = 2, iter = 600, warmup = 300, thin = 1, seed = 4,
                     quiet = TRUE),
        plain = ptcm(survival::Surv(time, status) ~ x, data = d, chains = 1,
                     iter = 300, warmup = 150, thin = 1, seed = 5, quiet = TRUE))
    }
    cache[[which]]
  }
})

# A copy of a fit whose posterior is a single point (the posterior mean of the
# internal draws, repeated): every posterior summary then equals the value of
# the model at that point, which lets the tests relate the predicted
# quantities to one another exactly.
point_fit <- function(fit, ndraw = 4L) {
  one <- function(m) {
    m <- as.matrix(m)
    matrix(colMeans(m), ndraw, ncol(m), byrow = TRUE, dimnames = dimnames(m))
  }
  fit$internal$beta <- one(fit$internal$beta)
  fit$internal$gamma <- one(fit$internal$gamma)
  fit$internal$theta <- one(fit$internal$theta)
  fit
}
