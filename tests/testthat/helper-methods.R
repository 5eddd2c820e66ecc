# Small fits shared by the tests of the methods, predictions and plots, on
# sim_cure_data() (helper-ptcm.R); the chains are short, the tests check
# structure and arithmetic, not statistical accuracy.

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
        long = muffle_convergence(
          ptcm(survival::Surv(time, status) ~ x + g, data = d, chains = 2,
               iter = 600, warmup = 300, thin = 1, seed = 3, quiet = TRUE)),
        short = muffle_convergence(
          ptcm(survival::Surv(time, status) ~ x + g, short = ~ z, data = d,
               chains = 2, iter = 600, warmup = 300, thin = 1, seed = 4, quiet = TRUE)),
        plain = muffle_convergence(
          ptcm(survival::Surv(time, status) ~ x, data = d, chains = 1,
               iter = 300, warmup = 150, thin = 1, seed = 5, quiet = TRUE)))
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

# The population hazard (per unit of the data's time) and survival that
# predict() gives for every observation of a fit at its own time.
own_time_predictions <- function(fit) {
  time <- fit$y[, 1]
  des <- Corvane:::.ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  # rows vary slowest: entry (i, time_i) of the n x n result
  idx <- (seq_along(time) - 1L) * length(time) + seq_along(time)
  pick <- function(type)
    Corvane:::.ptcm_predict_design(fit, des$X, des$Z, type, time, 0.95)$estimate[idx]
  list(hazard = pick("hazard"), survival = pick("survival"), design = des)
}
