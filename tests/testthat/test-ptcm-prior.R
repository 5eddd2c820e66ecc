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
