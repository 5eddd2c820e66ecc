# Tuning on large data: the curvature of the spline block, and how the
# segments are sized.

test_that("the spline covariance from the curvature inverts minus the Hessian of the log-posterior", {
  ns <- asNamespace("Corvane")
  d <- chain_data(200)
  d$X <- as.double(d$X)
  d$Z <- as.double(d$Z)
  theta <- c(withr::with_seed(3, stats::rnorm(8, 0, 0.5)), 10)
  beta <- c(0.2, -0.3)
  gamma <- 0.4
  tau <- 2
  Bg <- matrix(.C("cubicbsplines_", d$grid, d$ngrid, d$xl, d$xr, d$nseg,
                  B = double(d$ngrid * 9), PACKAGE = "Corvane")$B, d$ngrid, 9)
  lam <- exp(drop(matrix(d$X, d$n) %*% beta))
  ez <- exp(drop(matrix(d$Z, d$n) %*% gamma))
  # the terms of the log-posterior that depend on theta through the grid
  # (the log-hazard at the event times is linear in theta)
  lp <- function(th) {
    full <- c(th, 10)
    H <- ez * cumsum(exp(drop(Bg %*% full)) * d$gridstep)[d$gridindex]
    sum(-d$status * H - lam * (1 - exp(-H))) - tau / 2 * sum(full * (d$K %*% full))
  }
  h <- 1e-4
  E <- diag(8) * h
  Hn <- matrix(0, 8, 8)
  for (i in 1:8) for (j in 1:8)
    Hn[i, j] <- (lp(theta[1:8] + E[i, ] + E[j, ]) - lp(theta[1:8] + E[i, ] - E[j, ]) -
                 lp(theta[1:8] - E[i, ] + E[j, ]) + lp(theta[1:8] - E[i, ] - E[j, ])) / (4 * h^2)
  S <- ns$.ptcm_curvature_sigma(d, theta, beta, gamma, tau, 1e-12)
  expect_equal(solve(S), -Hn, tolerance = 1e-6)
  # far from the mode some directions bend the wrong way: they get the
  # floor, and the result stays a covariance
  S2 <- ns$.ptcm_curvature_sigma(d, theta + c(rep(3, 8), 0), beta, gamma, 1e-3, 1e-6)
  expect_true(all(eigen(S2, symmetric = TRUE, only.values = TRUE)$values > 0))
  d$X[1] <- Inf
  expect_null(ns$.ptcm_curvature_sigma(d, theta, beta, gamma, tau, 1e-6))
})

test_that("repeated design rows are recognised and get long segments", {
  ns <- asNamespace("Corvane")
  n <- 20000
  f <- withr::with_seed(1, sample(4L, n, TRUE))
  dummies <- as.double(outer(f, 2:4, `==`))
  cont <- withr::with_seed(2, stats::rnorm(n))
  base <- list(nseg = 20L, n = n, nbeta = 3L, ngamma = 1L, ngrid = 300L)
  cases <- list(
    list(X = dummies, Z = as.double(f == 2), repeats = TRUE),
    list(X = dummies, Z = cont, repeats = FALSE),
    list(X = c(dummies[1:(2 * n)], cont), Z = as.double(f == 2), repeats = FALSE))
  for (k in seq_along(cases)) {
    d <- utils::modifyList(base, cases[[k]][c("X", "Z")])
    expect_identical(ns$.ptcm_rows_repeat(d), cases[[k]]$repeats, info = k)
  }
  small <- utils::modifyList(base, list(n = 5000, X = dummies[1:15000], Z = as.double(f == 2)[1:5000]))
  expect_false(ns$.ptcm_rows_repeat(small))
  big <- utils::modifyList(base, list(n = 1e6))
  expect_identical(ns$.ptcm_segment_length(utils::modifyList(big, list(repeats = TRUE))), 2000L)
  # large data without repeats: rounds of at least 1000 iterations; small
  # data keep their half-second segments
  expect_identical(ns$.ptcm_segment_length(big), 1000L)
  expect_identical(ns$.ptcm_segment_length(utils::modifyList(base, list(n = 5000))), 3100L)
})
