# The sampler recovers known coefficients: data simulated from the promotion
# time cure model, grid, penalty and proposal covariance built with the
# library's own routines, and the true long-term and short-term coefficients
# inside the central 95% posterior intervals.

test_that("the posterior covers the coefficients the data were simulated from", {
  beta_true <- c(0.3, -0.5, 0.6)    # intercept, x1, x2 on the cure factor
  gamma_true <- c(0.4, -0.3)        # x1, x2 on the promotion time
  sim <- withr::with_seed(4711, {
    n <- 2500L
    x1 <- rnorm(n)
    x2 <- rbinom(n, 1, 0.5) - 0.5   # centred: the intercept mixes better
    X <- cbind(1, x1, x2)
    Z <- cbind(x1, x2)
    eg <- exp(drop(Z %*% gamma_true))
    # each latent cause has its promotion time from the Weibull-type
    # F(t | z) = 1 - exp(-(t / 0.8)^1.5 exp(z gamma)); follow-up ends at 4
    # (where F is close to 1: the plateau), with random drop-out before that
    y <- sim_cure_times(exp(drop(X %*% beta_true)),
                        function(k, i) 0.8 * (-log(runif(k)) / eg[i])^(1 / 1.5),
                        function(n) pmin(rexp(n, 0.05), 4))
    list(n = n, X = X, Z = Z, time = y$time, status = y$status)
  })
  expect_true(mean(sim$status) > 0.45 && mean(sim$status) < 0.75)

  nseg <- 10L
  ncoef <- nseg + 3L
  tmax <- 4
  xr <- tmax   # the fixed last coefficient closes F at the end of follow-up
  ngrid <- 200L
  gridstep <- tmax / ngrid
  grid <- .C("seq_", gridstep / 2, tmax - gridstep / 2, ngrid, x = double(ngrid),
             PACKAGE = "Corvane")$x
  K <- .C("penmat_", 3L, nseg, 2L, K = double(ncoef^2), PACKAGE = "Corvane")$K
  a <- list(degree = 3L, nseg = nseg, n = sim$n, time = sim$time, status = sim$status,
            X = as.vector(sim$X), Z = as.vector(sim$Z), nbeta = 3L, ngamma = 2L,
            xl = 0, xr = xr, ngrid = ngrid, grid = grid,
            gridindex = pmax(1L, as.integer(ceiling(sim$time / gridstep))),
            gridstep = gridstep, nu = 2, delta0 = 1, a_delta = 1, b_delta = 1e-4,
            scale_theta = 0.5, scale_beta = 0.1, scale_gamma = 0.1,
            theta0 = c(rep(0, ncoef - 1), 10), beta0 = c(0, 0, 0), gamma0 = c(0, 0),
            sd_reg = 10, target = c(0.25, 0.3, 0.3), tau0 = 1, K = K)
  run <- function(a, niter, nadapt, Sigma) {
    a <- utils::modifyList(a, list(niter = as.integer(niter), nadapt = as.integer(nadapt),
                                   Sigma = Sigma))
    rd_call(a)
  }
  set.seed(2024)
  # pilot run with an independent proposal; its spline draws give Sigma
  pilot <- run(a, 1500, 1000, as.vector(diag(0.01, ncoef - 1)))
  keep <- 501:1500
  draws <- matrix(pilot$theta_chain, ncoef)[seq_len(ncoef - 1), keep]
  V <- .C("covariance_", ncoef - 1L, length(keep), as.double(draws),
          V = double((ncoef - 1)^2), PACKAGE = "Corvane")$V
  a$theta0 <- matrix(pilot$theta_chain, ncoef)[, 1500]
  a$beta0 <- matrix(pilot$beta_chain, 3)[, 1500]
  a$gamma0 <- matrix(pilot$gamma_chain, 2)[, 1500]
  a$scale_theta <- 2.4 / sqrt(ncoef - 1)
  main <- run(a, 8000, 1000, V)
  keep <- 1001:8000
  acc <- rowMeans(matrix(main$accept, 3)[, keep])
  expect_true(all(acc > 0.1 & acc < 0.7))
  post <- rbind(matrix(main$beta_chain, 3)[, keep], matrix(main$gamma_chain, 2)[, keep])
  ci <- apply(post, 1, quantile, c(0.025, 0.975), names = FALSE)
  truth <- c(beta_true, gamma_true)
  expect_true(all(ci[1, ] < truth & truth < ci[2, ]),
              info = paste(sprintf("%.3f [%.3f, %.3f]", truth, ci[1, ], ci[2, ]),
                           collapse = "; "))
  # and the intervals are informative, not merely wide
  expect_true(all(ci[2, ] - ci[1, ] < 0.6))
})
