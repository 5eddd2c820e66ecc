# Priors an analyst states (by class and by coefficient, on the cure
# probability of a profile, from historical data) and case weights, through
# ptcm().

sp_ns <- asNamespace("Corvane")

sp_fit <- function(data, ..., iter = 40, warmup = 10, chains = 1, seed = 1) {
  suppressWarnings(ptcm(survival::Surv(time, status) ~ x1 + x2, data = data, ...,
                        chains = chains, iter = iter, warmup = warmup, thin = 1, seed = seed,
                        quiet = TRUE,
                        control = ptcm_control(run_length = "fixed", pilot_runs = 1,
                                               pilot_iter = 200)))
}

# The log-posterior of a fit's data and prior at a state whose coefficients
# are on the user's scale (so that fits with different scalings compare).
sp_logpost <- function(fit, state, engine = NULL, rows = FALSE) {
  int <- sp_ns$.ptcm_to_internal(fit$model, state$beta, state$gamma)
  d <- if (rows) {
    s <- sp_ns$.ptcm_fit_setup(fit$model, fit$frame, NULL, fit$sampler$prior, ptcm_control(), 1L)
    sp_ns$.ptcm_call_data(sp_ns$.ptcm_collapse(s), rows = TRUE)
  } else sp_ns$.ptcm_sampler_data(fit$model, fit$frame)
  sp_ns$.ptcm_ext_logpost(d, state$theta, int$beta, int$gamma, state$tau, fit$sampler$prior,
                          engine = engine)
}

sp_state <- function(fit, k = 1) {
  withr::with_seed(k, list(theta = c(rnorm(fit$model$spline$ncoef - 1L, 0, 0.5), 10),
                           beta = rnorm(length(fit$model$names$long), 0, 0.4),
                           gamma = rnorm(length(fit$model$names$short), 0, 0.4), tau = 1.7))
}

# Posterior means of two sets of draws agree within Monte Carlo error.
sp_expect_same_mean <- function(a, b, label) {
  se <- function(x) stats::sd(x) / sqrt(posterior::ess_mean(x))
  z <- (mean(a) - mean(b)) / sqrt(se(a)^2 + se(b)^2)
  expect_lt(abs(z), 4, label = label)
}

test_that("priors by class and by coefficient are rows, and bad ones are refused by name", {
  p <- ptcm_prior(beta = normal(0, 5), gamma = student_t(3, 0, 2),
                  coef = list("beta[x1]" = normal(0.5, 0.1)))
  rows <- p$coefficients
  expect_identical(rows$coefficient, c("beta[(Intercept)]", "", "", "beta[x1]"))
  expect_identical(rows$scale, c("internal", "user", "user", "user"))
  expect_identical(rows$parameters[[3L]], c(df = 3, location = 0, scale = 2))
  # today's arguments keep their meaning
  expect_identical(ptcm_prior(sd = 4)$sd, 4)
  bad <- list(
    list(quote(normal(0, -1)), "normal"),
    list(quote(student_t(0, 0, 1)), "student_t"),
    list(quote(ptcm_prior(beta = 3)), "beta"),
    list(quote(ptcm_prior(coef = list(normal()))), "coef"),
    list(quote(ptcm_prior(coef = list("delta[x]" = normal()))), "coef"),
    list(quote(ptcm_prior(coef = list("beta[x1]" = 1))), "coef[[\"beta[x1]\"]]"),
    list(quote(power_prior(data.frame(a = 1), 1.5)), "a0"),
    list(quote(cure_prior(2, 8, at = data.frame(x1 = 1:2))), "at"),
    list(quote(ptcm_prior(cure = list(2, 8))), "cure"),
    list(quote(ptcm_prior(cure = cure_prior(2, 8, data.frame(x1 = 1)),
                          coef = list("beta[(Intercept)]" = normal()))), "cure"))
  for (b in bad) {
    err <- tryCatch(eval(b[[1L]]), error = function(e) e)
    expect_s3_class(err, "corvane_input_error")
    expect_identical(err$arg, b[[2L]], info = deparse(b[[1L]]))
  }
})

test_that("ptcm() names the problem of a stated prior or of the weights", {
  d <- ptcm_small()
  w_ok <- rep(1, nrow(d))
  cases <- list(
    "unknown coefficient" = list(list(prior = ptcm_prior(coef = list("beta[x3]" = normal()))),
                                 "prior$coef", "beta\\[x2\\]"),
    "profile lacks a column" = list(
      list(prior = ptcm_prior(cure = cure_prior(2, 8, at = data.frame(x1 = 1)))),
      "prior$cure$at", "x2"),
    "historical lacks a variable" = list(
      list(prior = ptcm_prior(historical = power_prior(d[c("time", "status", "x1")], 0.5))),
      "historical$data", "x2"),
    "weights of the wrong length" = list(list(weights = w_ok[-1]), "weights", "79 values"),
    "negative weight" = list(list(weights = replace(w_ok, 3, -1)), "weights", "negative"),
    "missing weight" = list(list(weights = replace(w_ok, 3, NA)), "weights", "missing"),
    "infinite weight" = list(list(weights = replace(w_ok, 3, Inf)), "weights", "finite"),
    "all weights 0" = list(list(weights = 0 * w_ok), "weights", "all 0"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    err <- tryCatch(do.call(ptcm, c(list(survival::Surv(time, status) ~ x1 + x2, data = d,
                                         quiet = TRUE, iter = 40, thin = 1), cs[[1L]])),
                    error = function(e) e)
    expect_s3_class(err, "corvane_input_error")
    expect_identical(err$arg, cs[[2L]], info = nm)
    expect_match(conditionMessage(err), cs[[3L]], info = nm)
  }
})

test_that("the prior alone reproduces each stated prior on the coefficient's own scale", {
  d <- ptcm_small()
  pr <- ptcm_prior(coef = list("beta[x1]" = normal(0.5, 0.1), "beta[x2]" = student_t(4, -1, 0.5)))
  fit <- suppressWarnings(ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, prior = pr,
                               prior_only = TRUE, chains = 2, iter = 30000, thin = 10,
                               seed = 3, quiet = TRUE,
                               control = ptcm_control(run_length = "fixed")))
  x1 <- as.vector(fit$draws[, , "beta[x1]"])
  x2 <- as.vector(fit$draws[, , "beta[x2]"])
  se <- function(x) stats::sd(x) / sqrt(posterior::ess_mean(x))
  expect_lt(abs(mean(x1) - 0.5), 4 * se(x1))
  expect_lt(abs(stats::sd(x1) / 0.1 - 1), 0.06)
  # Student's t(4) scaled by 0.5: the quartiles at -1 -/+ 0.5 * 0.741
  want <- -1 + 0.5 * stats::qt(c(0.25, 0.75), 4)
  q <- stats::quantile(x2, c(0.25, 0.75))
  se_q <- sqrt(0.25 * 0.75 / posterior::ess_quantile(x2, 0.25)) /
    (stats::dt((want - -1) / 0.5, 4) / 0.5)
  expect_lt(max(abs(q - want) / se_q), 4)
})

test_that("a normal prior on one coefficient gives the precision-weighted posterior", {
  skip_if_not_installed("boot")
  mel <- boot::melanoma
  mel$years <- mel$time / 365.25
  mel$death <- as.integer(mel$status == 1)
  f <- survival::Surv(years, death) ~ sex + ulcer + log(thickness)
  run <- function(prior) suppressWarnings(ptcm(f, data = mel, prior = prior, chains = 2,
                                               iter = 20000, thin = 10, seed = 5, quiet = TRUE,
                                               control = ptcm_control(run_length = "fixed")))
  vague <- as.vector(run(ptcm_prior())$draws[, , "beta[log(thickness)]"])
  m0 <- 0.2
  s0 <- 0.1
  informed <- as.vector(run(ptcm_prior(coef = list("beta[log(thickness)]" = normal(m0, s0))))$draws[
    , , "beta[log(thickness)]"])
  # the likelihood is close to normal here: the vague posterior stands for
  # it, and the informed one is the product of the two normals
  pl <- 1 / stats::var(vague)
  want_mean <- (pl * mean(vague) + m0 / s0^2) / (pl + 1 / s0^2)
  want_sd <- 1 / sqrt(pl + 1 / s0^2)
  se <- stats::sd(informed) / sqrt(posterior::ess_mean(informed))
  expect_lt(abs(mean(informed) - want_mean), 4 * se + 0.01)
  expect_lt(abs(stats::sd(informed) / want_sd - 1), 0.1)
})

test_that("whole case weights give the posterior of the repeated rows", {
  d <- ptcm_sim_data(n = 120, seed = 9)
  w <- withr::with_seed(2, sample(0:3, nrow(d), TRUE))
  d$w <- w
  ex <- d[rep(seq_len(nrow(d)), w), ]
  a <- sp_fit(d, weights = w)
  b <- sp_fit(ex)
  expect_identical(a$n, sum(w > 0))
  expect_equal(a$model$long$center, b$model$long$center, tolerance = 1e-14)
  for (k in 1:2) {
    s <- sp_state(a, k)
    expect_lte(abs(sp_logpost(a, s) - sp_logpost(b, s)), 1e-12 * abs(sp_logpost(b, s)))
  }
  # the draws, in distribution
  run <- function(...) sp_fit(..., iter = 12000, warmup = 2000, chains = 2, seed = 4)
  fa <- run(d, weights = w)
  fb <- run(ex)
  for (p in c("beta[(Intercept)]", "beta[x1]", "beta[x2]"))
    sp_expect_same_mean(as.vector(fa$draws[, , p]), as.vector(fb$draws[, , p]), p)
})

test_that("the grouped engine sums the case weights of each collapsed row", {
  d <- identity_large_data(n = 16000, seed = 3)
  w <- withr::with_seed(6, sample(0:3, nrow(d), TRUE))
  f <- survival::Surv(mtime, status) ~ sex + agegr
  run <- function(data, ...) suppressWarnings(ptcm(f, data = data, ..., chains = 1, iter = 30,
                                                   warmup = 10, thin = 1, seed = 1, quiet = TRUE,
                                                   control = ptcm_control(run_length = "fixed",
                                                                          pilot_runs = 1,
                                                                          pilot_iter = 200)))
  a <- run(d, weights = w)
  b <- run(d[rep(seq_len(nrow(d)), w), ])
  expect_identical(c(a$sampler$engine, b$sampler$engine), c("grouped", "grouped"))
  s <- sp_state(a)
  want <- sp_logpost(b, s, engine = "grouped", rows = TRUE)
  expect_lte(abs(sp_logpost(a, s, engine = "grouped", rows = TRUE) - want), 1e-12 * abs(want))
  expect_lte(abs(sp_logpost(a, s) - want), 1e-12 * abs(want))
})

test_that("a power prior with a0 = 0 is the current data alone, with a0 = 1 both pooled", {
  d <- ptcm_sim_data(n = 150, seed = 4)
  cur <- d[1:90, ]
  hist <- d[91:150, ]
  s <- NULL
  for (a0 in c(0, 1)) {
    fit <- sp_fit(cur, prior = ptcm_prior(historical = power_prior(hist, a0)))
    ref <- sp_fit(if (a0 == 0) cur else d)
    if (is.null(s)) s <- sp_state(ref)
    expect_equal(sp_logpost(fit, s), sp_logpost(ref, s), tolerance = 1e-12)
    expect_identical(fit$historical[c("n", "a0")], list(n = 60L, a0 = a0))
  }
  half <- sp_fit(cur, prior = ptcm_prior(historical = power_prior(hist, 0.5)))
  expect_match(paste(capture.output(print(prior_summary(half))), collapse = "\n"),
               "historical data: 60 rows, their log-likelihood times a0 = 0.5")
  expect_match(paste(capture.output(print(suppressWarnings(summary(half)))), collapse = "\n"),
               "a0 = 0.5")
})

test_that("a Beta prior on the cure probability of a profile holds without data", {
  d <- ptcm_small()
  at <- data.frame(x1 = 1, x2 = 0.5)
  fit <- suppressWarnings(ptcm(survival::Surv(time, status) ~ x1 + x2, data = d,
                               prior = ptcm_prior(cure = cure_prior(2, 8, at = at)),
                               prior_only = TRUE, chains = 2, iter = 40000, thin = 20, seed = 2,
                               quiet = TRUE, control = ptcm_control(run_length = "fixed")))
  m <- sp_ns$.ptcm_matrices(fit$model, at)
  cure <- as.vector(sp_ns$.ptcm_cure_draws(fit, m$X, m$Z)$cure)
  se <- stats::sd(cure) / sqrt(posterior::ess_mean(cure))
  expect_lt(abs(mean(cure) - 0.2), 4 * se)
  expect_lt(abs(stats::var(cure) / (16 / 1100) - 1), 0.15)
  p <- c(0.1, 0.5, 0.9)
  want <- stats::qbeta(p, 2, 8)
  se_q <- sqrt(p * (1 - p) / posterior::ess_quantile(cure, p)) / stats::dbeta(want, 2, 8)
  expect_lt(max(abs(stats::quantile(cure, p) - want) / se_q), 4)
  expect_match(prior_summary(fit)$prior[1L], "beta\\(2, 8\\) on the cure probability")
})

test_that("a cure prior is refused where the reported cure is a later landmark's", {
  d <- ptcm_sim_data(n = 300, seed = 5)
  d <- d[d$time > 1.2, ]
  d$entry <- 1
  err <- tryCatch(ptcm(survival::Surv(entry, time, status) ~ x1, data = d, quiet = TRUE,
                       prior = ptcm_prior(cure = cure_prior(2, 8, at = data.frame(x1 = 0)))),
                  error = function(e) e)
  expect_s3_class(err, "corvane_input_error")
  expect_identical(err$arg, "prior$cure")
  expect_match(conditionMessage(err), "landmark 1")
})

test_that("prior_summary(), print() and tidy() show the priors as stated; update() takes a prior", {
  d <- ptcm_small()
  fit <- suppressWarnings(ptcm(survival::Surv(time, status) ~ x1 + x2, data = d,
                               prior = ptcm_prior(beta = normal(0, 2),
                                                  coef = list("beta[x2]" = student_t(3, 1, 0.5))),
                               chains = 1, iter = 40, thin = 1, seed = 1, quiet = TRUE,
                               control = ptcm_control(run_length = "fixed", pilot_runs = 1,
                                                      pilot_iter = 200)))
  ps <- prior_summary(fit)
  expect_identical(ps$prior[1:3], c("normal(0, 10) (covariates at their means)",
                                    "normal(0, 2)", "student_t(3, 1, 0.5)"))
  expect_identical(ps$sd[2:3], c(2, NA))
  tab <- tidy(fit, prior = TRUE)
  expect_identical(tab$prior[tab$term == "x2"], "student_t(3, 1, 0.5)")
  expect_false("prior" %in% names(tidy(fit)))
  out <- capture.output(print(fit$sampler$prior))
  expect_true(any(grepl("beta\\[x2\\] ~ student_t\\(3, 1, 0.5\\) \\(the coefficient's own scale\\)",
                        out)))
  up <- suppressWarnings(update(fit, prior = ptcm_prior(coef = list("beta[x1]" = normal(1, 1)))))
  expect_identical(prior_summary(up)$prior[2L], "normal(1, 1)")
  # a default fit keeps today's summary
  plain <- prior_summary(sp_fit(ptcm_small()))
  expect_match(plain$prior[1L], "^normal\\(0, 10[.0]*\\) \\(covariates at their means\\)$")
})

test_that("fits saved by the build before keep their summaries", {
  path <- "/work/base-fits.rds"
  skip_if_not(file.exists(path))
  old <- readRDS(path)
  for (f in if (inherits(old, "ptcm")) list(old) else old) {
    if (!inherits(f, "ptcm")) next
    ps <- prior_summary(f)
    expect_true(all(nzchar(ps$prior)))
    expect_s3_class(suppressWarnings(summary(f)), "summary.ptcm")
    expect_true("prior" %in% names(tidy(f, prior = TRUE)))
  }
})

test_that("power-scaling flags a cure prior that the data contradict, and not the data's own cure", {
  skip_if_not_installed("boot")
  mel <- boot::melanoma
  mel$years <- mel$time / 365.25
  mel$death <- as.integer(mel$status == 1)
  run <- function(prior) suppressWarnings(ptcm(survival::Surv(years, death) ~ ulcer, data = mel,
                                               prior = prior, chains = 2, iter = 8000, thin = 4,
                                               seed = 1, quiet = TRUE,
                                               control = ptcm_control(run_length = "fixed")))
  plain <- run(ptcm_prior())
  ps <- powerscale_sensitivity(plain)
  expect_s3_class(ps, "ptcm_powerscale")
  expect_identical(ps$variable, c("beta[(Intercept)]", "beta[ulcer]", "tau", "cure probability"))
  cure <- ps[ps$variable == "cure probability", ]
  expect_identical(cure$diagnosis, "-")
  expect_lt(cure$prior, 0.05)
  expect_true(all(c(ps$prior_k, ps$likelihood_k) < 0.7))
  expect_identical(suppressWarnings(summary(plain))$cure_sensitivity$diagnosis, "-")
  # about 6% cured, where the data show some 70%
  odd <- run(ptcm_prior(cure = cure_prior(2, 30, at = data.frame(ulcer = 0))))
  cure <- powerscale_sensitivity(odd)
  expect_identical(cure$diagnosis[cure$variable == "cure probability"], "prior-data conflict")
  s <- suppressWarnings(summary(odd))
  expect_identical(s$cure_sensitivity$diagnosis, "prior-data conflict")
  # summary() speaks up where the cure rests on the prior alone
  s$cure_sensitivity <- list(prior = 0.2, likelihood = 0.01, diagnosis = "weak likelihood")
  expect_match(paste(capture.output(print(s)), collapse = " "),
               "cure probability at the reference profile rests mostly on the prior")
  err <- tryCatch(powerscale_sensitivity(plain, step = 2), error = function(e) e)
  expect_s3_class(err, "corvane_input_error")
  expect_identical(err$arg, "step")
})

test_that("the cumulative Jensen-Shannon distance is 0 for equal weights and grows with the shift", {
  cjs <- sp_ns$.ptcm_cjs_dist
  x <- stats::qnorm(stats::ppoints(2000))
  expect_lt(cjs(x, rep(1, 2000)), 1e-6)
  d <- vapply(c(0.05, 0.2, 1), function(m) cjs(x, exp(m * x - m^2 / 2)), 0)
  expect_true(all(diff(d) > 0) && all(d > 0 & d < 1))
})

test_that("the stated priors enter the log-posterior as their densities on the user's scale", {
  d <- ptcm_sim_data(n = 120, seed = 8)
  f <- survival::Surv(time, status) ~ x1 + x2
  stated <- ptcm_prior(beta = normal(0.2, 0.7), gamma = student_t(3, -0.4, 0.5),
                       coef = list("beta[x2]" = student_t(5, 1, 2),
                                   "beta[(Intercept)]" = normal(-1, 3)))
  a <- suppressWarnings(ptcm(f, data = d, short = ~ z, prior = stated, chains = 1, iter = 30,
                             warmup = 10, thin = 1, seed = 1, quiet = TRUE,
                             control = ptcm_control(run_length = "fixed", pilot_runs = 1,
                                                    pilot_iter = 200)))
  # the same data under a prior with no coefficient terms to speak of
  flat <- a
  flat$sampler$prior <- ptcm_prior(sd = 1e8)
  m <- a$model
  user_logprior <- function(s) {
    b <- s$beta
    int <- sp_ns$.ptcm_to_internal(m, b, s$gamma)
    lt <- function(x, df, loc, sc) -(df + 1) / 2 * log1p(((x - loc) / sc)^2 / df)
    stats::dnorm(int$beta[1], -1, 3, log = TRUE) + stats::dnorm(b[2], 0.2, 0.7, log = TRUE) +
      lt(b[3], 5, 1, 2) + lt(s$gamma[1], 3, -0.4, 0.5)
  }
  s1 <- sp_state(a, 1)
  s2 <- sp_state(a, 2)
  s2$theta <- s1$theta
  diff_of <- function(fit) sp_logpost(fit, s1) - sp_logpost(fit, s2)
  got <- diff_of(a) - diff_of(flat)
  expect_equal(got, unname(user_logprior(s1) - user_logprior(s2)), tolerance = 1e-9)
})
