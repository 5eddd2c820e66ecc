# The prior of (tau, delta) that the sampler's two Gibbs draws target.

test_that("nu other than 1 is refused, by ptcm_prior() and by ptcm()", {
  for (nu in c(2, 0.5)) {
    err <- tryCatch(ptcm_prior(nu = nu), error = function(e) e)
    expect_s3_class(err, "corvane_input_error")
    expect_identical(err$arg, "nu")
    expect_match(conditionMessage(err), "full conditionals of one joint density")
  }
  d <- data.frame(time = c(1, 2, 3, 4), status = c(1, 0, 1, 0))
  expect_error(ptcm(survival::Surv(time, status) ~ 1, data = d, prior = list(nu = 2), quiet = TRUE),
               class = "corvane_input_error")
  expect_identical(ptcm_prior()$nu, 1)
})

# Without data the sampler draws (tau, delta) from their prior (the spline
# block then only wanders along the null space of the penalty, which leaves
# theta' K theta alone).  With a penalty of order d that prior is
#   tau | delta ~ Gamma((d + 1) / 2, rate = (1 + delta) / 2),
#   delta ~ density proportional to delta^(a - 1/2) (1 + delta)^(-(d + 1)/2) exp(-b delta).
test_that("without data the chain draws (tau, delta) from the documented prior", {
  nseg <- 5L
  ncoef <- nseg + 3L
  a <- 2; b <- 1
  for (d in c(1L, 3L)) {
    dat <- list(nseg = nseg, n = 0L, time = double(0), status = integer(0),
                X = double(0), Z = double(0), nbeta = 0L, ngamma = 0L, xl = 0, xr = 1,
                ngrid = 1L, grid = 0.5, gridindex = integer(0), gridstep = 1,
                K = Corvane:::.ptcm_penalty(nseg, d))
    # A freshly loaded library: the acceptance uniforms then do not depend on
    # which tests ran before.
    reload_corvane()
    withr::with_seed(3, {
      r <- Corvane:::.ptcm_driver(dat, 100000L, 0L, rep(10, ncoef), double(0), double(0), 1, 1,
                                  c(0.5, 0.1, 0.1), diag(ncoef - 1L), c(0.25, 0.25, 0.25),
                                  list(nu = 1, a_delta = a, b_delta = b, sd = 1))
    })
    keep <- -(1:2000)
    tau <- r$tau[-1L][keep]
    delta <- r$delta[-1L][keep]
    # given delta, tau (1 + delta) / 2 is Gamma((d + 1) / 2, 1): its mean is d + 1
    u <- tau * (1 + delta)
    se <- stats::sd(u) / sqrt(posterior::ess_mean(u))
    expect_lt(abs(mean(u) - (d + 1)), 4 * se)
    dens <- function(x, k) x^(a - 0.5 + k) * (1 + x)^(-(d + 1) / 2) * exp(-b * x)
    want <- stats::integrate(dens, 0, Inf, k = 1)$value / stats::integrate(dens, 0, Inf, k = 0)$value
    se <- stats::sd(delta) / sqrt(posterior::ess_mean(delta))
    expect_lt(abs(mean(delta) - want), 4 * se)
  }
})

test_that("the prior holds its coefficient priors as rows, checked in one place", {
  ns <- asNamespace("Corvane")
  p <- ptcm_prior(sd = 5)
  rows <- p$coefficients
  expect_identical(rows$block, c("beta", "gamma"))
  expect_identical(rows$coefficient, c("", ""))
  expect_identical(rows$distribution, c("normal", "normal"))
  expect_identical(rows$parameters[[2L]], c(mean = 0, sd = 5))
  expect_identical(c(p$sd, p$nu, p$a_delta, p$b_delta), c(5, 1, 1e-4, 1e-4))
  expect_identical(ns$.ptcm_as_prior(list(sd = 5)), p)
  expect_output(print(p), "regression coefficients ~ N(0, 5^2)", fixed = TRUE)
  # a field set on the object comes first (as utils::modifyList() sets it),
  # and ptcm() checks it again
  expect_identical(utils::modifyList(p, list(sd = Inf))$sd, Inf)
  p$sd <- -1
  err <- tryCatch(ns$.ptcm_as_prior(p), error = function(e) e)
  expect_s3_class(err, "corvane_input_error")
  expect_identical(err$arg, "prior$sd")
  # a prior on one coefficient is one more row; the sampler, which takes one
  # sd for all coefficients, refuses it until it takes them one by one
  hyper <- list(nu = 1, a_delta = 1, b_delta = 1)
  one <- rbind(rows, ns$.ptcm_prior_row("beta", "beta[x]", "normal", c(mean = 0, sd = 1)))
  q <- ns$.ptcm_new_prior(one, hyper)
  expect_identical(nrow(q$coefficients), 3L)
  expect_error(q$sd, "one normal", class = "corvane_input_error")
  expect_output(print(q), "beta[x] ~ normal(0, 1)", fixed = TRUE)
  bad <- list(
    "unknown block" = ns$.ptcm_prior_row("theta", "", "normal", c(mean = 0, sd = 1)),
    "unknown distribution" = ns$.ptcm_prior_row("beta", "", "cauchy", c(location = 0, scale = 1)),
    "needs the parameters" = ns$.ptcm_prior_row("beta", "", "normal", c(sd = 1, mean = 0)),
    "positive" = ns$.ptcm_prior_row("beta", "", "normal", c(mean = 0, sd = -1)),
    "two priors" = rbind(rows[1L, ], rows[1L, ]))
  for (k in names(bad))
    expect_error(ns$.ptcm_new_prior(bad[[k]], hyper), k, class = "corvane_input_error")
})
