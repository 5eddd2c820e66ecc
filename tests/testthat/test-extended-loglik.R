# The workflow methods of fits with delayed entry, interval censoring and a
# background hazard: the pointwise log-likelihood against the extended
# sampler's log-posterior, residuals over the follow-up from entry, and
# predictive draws conditional on entry; what is not defined is refused.

ext_fits <- function() {
  d <- ext_small()
  quiet <- function(expr) suppressWarnings(expr)
  ctl <- ptcm_control(pilot_iter = 200, pilot_runs = 2)
  list(
    d = d,
    entry = quiet(ptcm_quick(survival::Surv(entry, time, status) ~ x1, data = d)),
    interval = quiet(ptcm_quick(survival::Surv(left, right, type = "interval2") ~ x1,
                                data = d)),
    rates = quiet(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = rate,
                       iter = 200, thin = 1, chains = 2, seed = 1, quiet = TRUE,
                       control = ctl)),
    ratetable = quiet(ptcm(survival::Surv(time, status) ~ x1, data = d,
                           bhazard = survival::survexp.us,
                           rmap = list(age = age, sex = sex, year = year), iter = 200,
                           thin = 1, chains = 2, seed = 1, quiet = TRUE, control = ctl)))
}

test_that("log_lik of an extended fit sums to the sampler's log-likelihood at every draw", {
  fits <- ext_fits()
  ns <- asNamespace("Corvane")
  for (nm in c("entry", "interval", "rates", "ratetable")) {
    f <- fits[[nm]]
    ll <- log_lik(f)
    int <- f$internal
    expect_identical(dim(ll), c(nrow(int$theta), f$n), label = nm)
    # the log-posterior at tau = 0 and a flat prior is the log-likelihood
    dat <- ns$.ptcm_extended_fit_data(f)
    sd <- ns$.ptcm_sampler_data(f$model, f$frame, dat$bhazard / f$model$time$scale)
    flat <- utils::modifyList(f$sampler$prior, list(sd = Inf))
    # (log_lik's densities of exact event times are per unit of the data's time)
    left <- if (is.null(dat$leftindex)) rep(-1L, f$n) else dat$leftindex
    exact <- sum(dat$status == 1 & left < 0)
    for (k in c(1L, 97L, nrow(ll)))
      expect_equal(sum(ll[k, ]) + exact * log(f$model$time$scale),
                   ns$.ptcm_ext_logpost(sd, int$theta[k, ], int$beta[k, ], int$gamma[k, ], 0,
                                        flat),
                   tolerance = 1e-10, label = paste(nm, k))
    expect_s3_class(suppressWarnings(loo(f)), "psis_loo")
  }
})

test_that("residuals run over the follow-up from entry; undefined ones are refused", {
  fits <- ext_fits()
  d <- fits$d
  cens <- d$status == 0
  # a censored row's log-likelihood is minus its cumulative hazard from entry
  e <- fits$entry
  r <- residuals(e)
  expect_equal(unname(r[cens]), unname(-colMeans(log_lik(e))[cens]))
  expect_equal(residuals(e, "martingale"), d$status - r)
  # with a ratetable, the background's cumulative hazard is added
  f <- fits$ratetable
  bs <- survival::survexp(time ~ 1, data = d, ratetable = survival::survexp.us,
                          rmap = list(age = age, sex = sex, year = year),
                          method = "individual.s")
  expect_equal(unname(residuals(f)[cens]),
               unname(-colMeans(log_lik(f))[cens] - log(bs[cens])))
  for (nm in c("interval", "rates"))
    expect_error(residuals(fits[[nm]]), class = "corvane_input_error", label = nm)
  expect_error(fitted(e), class = "corvane_input_error")
})

test_that("predictive draws of a delayed-entry fit are conditional on entry", {
  fits <- ext_fits()
  e <- fits$entry
  d <- fits$d
  ns <- asNamespace("Corvane")
  # one draw many times, an entry and a later time at ends of grid cells,
  # where the simulated survival is the model's
  ds <- ns$.ptcm_draw_set(e)
  one <- ns$.ptcm_draw_subset(ds, rep(5L, 4000L))
  cell <- e$model$spline$gridstep * e$model$time$scale
  a <- 20 * cell
  t <- 60 * cell
  m <- ns$.ptcm_matrices(e$model, d[1, ])
  sim <- withr::with_seed(1, ns$.ptcm_simulate_times(e, m$X[rep(1, 1), , drop = FALSE],
                                                      m$Z[rep(1, 1), , drop = FALSE], one,
                                                      entry = a))
  S <- predict(e, d[1, ], type = "survival", times = c(a, t), summary = FALSE)[5, 1, ]
  expect_true(all(sim >= a))
  expect_lt(abs(mean(sim > t) - S[2] / S[1]), 0.03)
  # the fit's own rows: every replicate after its entry, censored as observed
  yrep <- posterior_predict(e, ndraws = 10, censoring = "observed", seed = 2)
  expect_true(all(t(yrep) > d$entry))
  expect_true(all(t(yrep)[d$status == 0, ] <= d$time[d$status == 0]))
  km <- ns$.ptcm_ppc_km(e, 3, seed = 1)
  expect_setequal(unique(km$set), c("1", "2", "3", "y"))
  for (nm in c("interval", "rates"))
    expect_error(posterior_predict(fits[[nm]], ndraws = 2, censoring = "observed"),
                 class = "corvane_input_error", label = nm)
  # the event times of an interval-censored fit
  expect_identical(dim(posterior_predict(fits$interval, ndraws = 3, seed = 1)), c(3L, e$n))
})
