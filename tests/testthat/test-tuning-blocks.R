# Proposal covariances of the long-term and short-term blocks: the
# sampler's correlated steps, the argument checks, and the covariances from
# the curvature of the log-posterior.

blocks_fixture <- function(niter = 30L, nadapt = 20L, sd_reg = 10) {
  withr::with_seed(91, {
    n <- 50L
    X <- cbind(1, rbinom(n, 1, 0.5), rnorm(n))
    Z <- cbind(rbinom(n, 1, 0.4), rnorm(n))
    time <- round(runif(n, 0.2, 4), 3)
    status <- rbinom(n, 1, 0.6)
  })
  rd_inputs(time, status, X = X, Z = Z, nseg = 6L, ngrid = 30L, niter = niter,
            nadapt = nadapt, xr = 4, beta0 = c(-0.5, 0, 0), sd_reg = sd_reg)
}

# The data of fixture `a` for each engine, and with delayed entry (half the
# rows entering late).
engine_cases <- function(a) {
  base <- ext_data(a)
  entry <- ext_data(a, entry = withr::with_seed(4, round(runif(a$n, 0, 1) * (runif(a$n) < 0.5), 2)))
  list(exact = list(d = base, engine = NULL), grouped = list(d = base, engine = "grouped"),
       fast = list(d = base, engine = "fast"), entry = list(d = entry, engine = NULL))
}

# A run of fixture `a` with `blocks` against its first k iterations and
# their continuation from the state they end in, evaluated afresh (no
# adaptation across the cut): the same chains, so the terms a run carries
# are those of its state.  Returns the whole run.
expect_cut_is_whole <- function(a, d, blocks, engine, k, info) {
  whole <- blocks_run(a, d, blocks, engine = engine)
  first <- blocks_run(within(a, niter <- k), d, blocks, engine = engine)
  cont <- within(a, {
    niter <- k
    theta0 <- first$theta[, k]; beta0 <- first$beta[, k]; gamma0 <- first$gamma[, k]
    tau0 <- first$tau[k + 1L]; delta0 <- first$delta[k + 1L]
  })
  second <- blocks_run(cont, d, blocks, engine = engine, seed = NULL, reload = FALSE)
  for (b in c("theta", "beta", "gamma"))
    expect_identical(second[[b]], whole[[b]][, k + seq_len(k)], info = paste(info, b))
  expect_identical(second$accept, whole$accept[, k + seq_len(k)], info = info)
  whole
}

# The joint move's shift for the fixture (3 long-term, 2 short-term
# coefficients) and a gamma covariance.
joint_shift <- matrix(c(0.8, -0.5, 0.3, -0.2, 0.6, 0.1), 3)
joint_gamma <- matrix(c(0.3, -0.25, -0.25, 1.2), 2)

test_that("block covariances: the identity gives the independent draws bit for bit, a covariance steps by L eps", {
  a <- blocks_fixture()
  d <- ext_data(a)
  ident <- list(beta = diag(3), gamma = diag(2))
  # with adaptation, in CorvaneExt and through .ptcm_driver(), which takes
  # the exact engine to CorvaneExt for them (Corvane's own driver without)
  expect_identical(blocks_run(a, d, ident), blocks_run(a, d, NULL))
  expect_identical(blocks_run(a, d, ident, ".ptcm_driver"), blocks_run(a, d, NULL, ".ptcm_driver"))
  expect_identical(blocks_run(a, d, list(beta = diag(3)))$gamma, blocks_run(a, d, NULL)$gamma)

  # Without observations and with a flat prior every block proposal is
  # accepted: the chain's steps are the proposal's steps, from the same
  # normals with and without a covariance.
  a <- blocks_fixture(niter = 25L, nadapt = 0L, sd_reg = Inf)
  d <- asNamespace("Corvane")$.ptcm_without_observations(ext_data(a))
  Vb <- matrix(c(2, 0.9, -0.4, 0.9, 1, 0.2, -0.4, 0.2, 0.5), 3)
  Vg <- matrix(c(0.3, -0.25, -0.25, 1.2), 2)
  free <- blocks_run(a, d, NULL)
  shaped <- blocks_run(a, d, list(beta = Vb, gamma = Vg))
  steps <- function(r, start, s) t(diff(t(cbind(start, r)))) / s
  eb <- steps(free$beta, a$beta0, a$scale_beta)
  eg <- steps(free$gamma, a$gamma0, a$scale_gamma)
  expect_true(all(free$accept[2:3, ] == 1L) && all(shaped$accept[2:3, ] == 1L))
  expect_equal(steps(shaped$beta, a$beta0, a$scale_beta), t(chol(Vb)) %*% eb, tolerance = 1e-12)
  expect_equal(steps(shaped$gamma, a$gamma0, a$scale_gamma), t(chol(Vg)) %*% eg,
               tolerance = 1e-12)
  # the spline block and R's stream are untouched by the blocks' covariances
  expect_identical(shaped$theta, free$theta)
  expect_identical(shaped$tau, free$tau)

  # the joint move: the gamma step moves beta by A times its own step, and
  # the chain's beta column is the state after it
  joint <- blocks_run(a, d, list(beta = Vb, gamma = Vg, shift = joint_shift))
  dg <- steps(joint$gamma, a$gamma0, 1)
  expect_true(all(joint$accept[2:3, ] == 1L))
  expect_equal(dg / a$scale_gamma, t(chol(Vg)) %*% eg, tolerance = 1e-12)
  expect_equal(steps(joint$beta, a$beta0, a$scale_beta) - joint_shift %*% dg / a$scale_beta,
               t(chol(Vb)) %*% eb, tolerance = 1e-12)
  expect_identical(joint$theta, free$theta)
  expect_identical(joint$tau, free$tau)
})

test_that("the joint move: a zero shift gives the draws without it bit for bit, and a run cut in two is the whole run, on every engine", {
  a <- blocks_fixture(niter = 300L, nadapt = 0L)
  cases <- engine_cases(a)
  k <- 150L
  for (nm in names(cases)) {
    d <- cases[[nm]]$d
    eng <- cases[[nm]]$engine
    blocks <- list(beta = diag(3) * 0.5, gamma = joint_gamma)
    plain <- blocks_run(a, d, blocks, engine = eng)
    zero <- blocks_run(a, d, c(blocks, list(shift = matrix(0, 3, 2))), engine = eng)
    expect_identical(zero, plain, info = nm)
    # with a shift: the state a run ends in, evaluated afresh, carries on
    # as the run itself does (the carried terms and beta are those of the
    # state)
    blocks$shift <- joint_shift
    whole <- expect_cut_is_whole(a, d, blocks, eng, k, nm)
    expect_true(sum(whole$accept[3, ]) > 20 && sum(whole$accept[3, ]) < 280, info = nm)
    expect_false(identical(whole$beta, plain$beta), info = nm)
  }
})

test_that("the spline step's intercept move: a zero shift changes nothing, the intercept steps by a'd, and the carried sums are the state's", {
  a <- blocks_fixture(niter = 300L, nadapt = 0L)
  cases <- engine_cases(a)
  shift <- withr::with_seed(8, rnorm(a$nseg + 2L, 0, 0.3))
  blocks <- list(beta = diag(3) * 0.5, gamma = joint_gamma, shift = joint_shift)
  k <- 150L
  for (nm in names(cases)) {
    d <- cases[[nm]]$d
    eng <- cases[[nm]]$engine
    plain <- blocks_run(a, d, blocks, engine = eng)
    zero <- blocks_run(a, d, c(blocks, list(intercept_shift = double(a$nseg + 2L))), engine = eng)
    expect_identical(zero, plain, info = nm)
    moved <- c(blocks, list(intercept_shift = shift))
    whole <- expect_cut_is_whole(a, d, moved, eng, k, nm)
    expect_false(identical(whole$beta, plain$beta), info = nm)
    expect_true(sum(whole$accept[1, ]) > 20 && sum(whole$accept[1, ]) < 280, info = nm)
  }

  # Without observations and with a flat prior the spline step's decisions
  # do not depend on beta, and the beta steps are always accepted: the
  # intercept differs from the run without the move by the sum of a'd over
  # the spline steps taken, and no other coefficient differs.
  a0 <- blocks_fixture(niter = 40L, nadapt = 0L, sd_reg = Inf)
  d0 <- asNamespace("Corvane")$.ptcm_without_observations(ext_data(a0))
  free <- blocks_run(a0, d0, NULL)
  with_move <- blocks_run(a0, d0, list(intercept_shift = shift))
  expect_identical(with_move$theta, free$theta)
  expect_true(any(free$accept[1, ] == 1L) && any(free$accept[1, ] == 0L))
  dtheta <- diff(t(cbind(a0$theta0, free$theta)))[, seq_len(a0$nseg + 2L)]
  expect_equal(with_move$beta[1, ] - free$beta[1, ], cumsum(drop(dtheta %*% shift)),
               tolerance = 1e-12)
  expect_identical(with_move$beta[-1, ], free$beta[-1, ])
})

test_that("with the intercept move the chain keeps its target: the prior, without observations", {
  # only the prior acts: the intercept must be N(0, 1) whatever the spline
  # steps drag it along with (a shift without the prior's change in the
  # Metropolis ratio, or an asymmetric step, would not keep it so)
  a <- blocks_fixture(niter = 40000L, nadapt = 1000L, sd_reg = 1)
  d <- asNamespace("Corvane")$.ptcm_without_observations(ext_data(a))
  for (sh in list(rep(0.5, a$nseg + 2L), rep(-2, a$nseg + 2L))) {
    r <- blocks_run(a, d, list(intercept_shift = sh), seed = 3)
    b <- r$beta[1, 2001:a$niter]
    se <- sd(colMeans(matrix(b, ncol = 50L))) / sqrt(50)
    expect_lt(abs(mean(b)) / se, 4.5)
    expect_equal(sd(b), 1, tolerance = 0.05)
    expect_true(mean(r$accept[1, ]) > 0.1)
  }
})

test_that("block covariances of the wrong size or type are refused under their names", {
  ns <- asNamespace("Corvane")
  a <- blocks_fixture()
  run <- list(niter = 2L, nadapt = 0L, delta0 = 1, scales = c(0.1, 0.1, 0.1),
              target = a$target, Sigma = a$Sigma)
  args <- ns$.ptcm_ext_args(ext_data(a), a$theta0, a$beta0, a$gamma0, a$tau0, ext_prior(a),
                            run = run)
  set <- function(...) utils::modifyList(args, list(...))
  cases <- list(
    "`Sigma_beta` has 3 elements, 9 needed" = set(Sigma_beta = c(1, 0, 1)),
    "`Sigma_beta` has 16 elements, 9 needed" = set(Sigma_beta = as.double(diag(4))),
    "`Sigma_gamma` has 1 elements, 4 needed" = set(Sigma_gamma = 1),
    "`Sigma_gamma` must be of type double" = set(Sigma_gamma = c(1L, 0L, 0L, 1L)),
    "`shift_beta` has 9 elements, 6 needed" = set(shift_beta = as.double(diag(3))),
    "`shift_beta` has 4 elements, 6 needed" = set(shift_beta = as.double(diag(2))))
  for (k in seq_along(cases)) {
    e <- expect_error(ns$.ptcm_ext_call(ns$C_ext_sampler, cases[[k]]), names(cases)[k],
                      fixed = TRUE, class = "corvane_input_error", info = names(cases)[k])
    expect_identical(e$arg, sub("^`([^`]+)`.*", "\\1", names(cases)[k]))
  }
  # NULL or empty: independent steps
  expect_identical(ns$.ptcm_ext_call(ns$C_ext_sampler, set(Sigma_beta = double(0)))$engine,
                   "exact")
})

test_that("the block covariances invert minus the Hessian of the log-posterior, on all rows or collapsed ones", {
  ns <- asNamespace("Corvane")
  a <- blocks_fixture(sd_reg = 3)
  d <- ext_data(a)
  prior <- ext_prior(a)
  theta <- c(withr::with_seed(3, stats::rnorm(8, 0, 0.5)), 10)
  beta <- c(-0.4, 0.6, -0.3)
  gamma <- c(0.5, -0.2)
  lp <- function(b, g) ns$.ptcm_ext_logpost(d, theta, b, g, 2, prior)
  hessian <- function(f, x, h = 1e-4) {
    E <- diag(length(x)) * h
    outer(seq_along(x), seq_along(x), Vectorize(function(i, j)
      (f(x + E[i, ] + E[j, ]) - f(x + E[i, ] - E[j, ]) - f(x - E[i, ] + E[j, ]) +
         f(x - E[i, ] - E[j, ])) / (4 * h^2)))
  }
  S <- ns$.ptcm_curvature_blocks(d, theta, beta, gamma, prior$sd, 1e-12)
  expect_equal(solve(S$beta), -hessian(function(b) lp(b, gamma), beta), tolerance = 1e-6)
  expect_equal(solve(S$gamma), -hessian(function(g) lp(beta, g), gamma), tolerance = 1e-6)
  # the joint move's covariances: the conditional one of beta as above, and
  # the joint covariance they describe is minus the inverse of the whole
  # Hessian, the cross block included
  J <- ns$.ptcm_curvature_blocks(d, theta, beta, gamma, prior$sd, 1e-12, joint = TRUE)
  expect_equal(J$beta, S$beta, tolerance = 1e-8)
  Vbg <- J$shift %*% J$gamma
  V <- rbind(cbind(J$beta + Vbg %*% t(J$shift), Vbg), cbind(t(Vbg), J$gamma))
  Hfull <- hessian(function(x) lp(x[1:3], x[4:5]), c(beta, gamma))
  expect_true(max(abs(Hfull[1:3, 4:5])) > 1)
  expect_equal(solve(V), -Hfull, tolerance = 1e-6)
  # the spline step's intercept move: the cross block of theta and the
  # intercept and the intercept's own curvature, against the numerical
  # Hessian in (theta without its last coefficient, intercept)
  m <- length(theta) - 1L
  P <- ns$.ptcm_spline_curvature(d, theta, beta, gamma, 2, intercept = TRUE, sd = prior$sd)
  Ht <- hessian(function(x) ns$.ptcm_ext_logpost(d, c(x[1:m], theta[m + 1L]),
                                                 c(x[m + 1L], beta[-1]), gamma, 2, prior),
                c(theta[1:m], beta[1]))
  expect_equal(P$cross[1:m], -Ht[1:m, m + 1L], tolerance = 1e-6)
  expect_equal(P$own, -Ht[m + 1L, m + 1L], tolerance = 1e-6)
  I <- ns$.ptcm_curvature_intercept(d, theta, beta, gamma, 2, prior$sd, 1e-12)
  expect_equal(I$shift, -P$cross[1:m] / P$own)
  expect_equal(solve(I$theta), -(Ht[1:m, 1:m] - tcrossprod(Ht[1:m, m + 1L]) / Ht[m + 1L, m + 1L]),
               tolerance = 1e-6)
  # the numerical Hessian that data with delayed entry, intervals or
  # background rates take: steps of a fifth of a standard deviation leave a
  # truncation error of well under 1%
  state <- list(theta = theta, beta = beta, gamma = gamma, tau = 2)
  expect_equal(ns$.ptcm_numeric_blocks(d, state, prior, 1e-12), S, tolerance = 1e-2)

  # every row three times, collapsed to the distinct rows with weights
  rep3 <- function(v, p) as.double(matrix(v, d$n)[rep(seq_len(d$n), 3), seq_len(p)])
  big <- utils::modifyList(d, list(n = 3L * d$n, time = rep(d$time, 3),
                                   status = rep(d$status, 3), gridindex = rep(d$gridindex, 3),
                                   X = rep3(d$X, 3), Z = rep3(d$Z, 2), engine = "grouped"))
  coll <- ns$.ptcm_collapse(big)
  expect_identical(coll$rows$n, d$n)
  S3 <- ns$.ptcm_curvature_blocks(big, theta, beta, gamma, prior$sd, 1e-12)
  expect_equal(ns$.ptcm_curvature_blocks(coll, theta, beta, gamma, prior$sd, 1e-12), S3,
               tolerance = 1e-12)
  # far from the mode the short-term curvature turns: floored, still a covariance
  Sf <- ns$.ptcm_curvature_blocks(d, theta + c(rep(4, 8), 0), beta, gamma, prior$sd, 1e-6)
  expect_true(all(eigen(Sf$gamma, symmetric = TRUE, only.values = TRUE)$values > 0))
  # a non-finite curvature gives no covariance for that block only
  d$Z[1] <- Inf
  Sn <- ns$.ptcm_curvature_blocks(d, theta, beta, gamma, prior$sd, 1e-6)
  expect_null(Sn$gamma)
  expect_false(is.null(Sn$beta))
})

test_that("the pilots hand block covariances on for large data only, of every kind, and the joint move for right-censored ones", {
  ns <- asNamespace("Corvane")
  ctrl <- ptcm_control(pilot_iter = 200, pilot_runs = 2)
  prior <- list(nu = 1, a_delta = 1e-4, b_delta = 1e-4, sd = 10)
  tune <- function(d, curvature) {
    start <- list(theta = c(rep(0, 8), 10), beta = c(0.5, 0), gamma = 0, tau = 1, delta = 1)
    withr::with_seed(1, suppressWarnings(
      ns$.ptcm_tune(d, start, prior, ctrl, 1L, seglen = 200L,
                    runs = if (curvature) 1L else 2L, curvature = curvature)))
  }
  entry <- function(d) {
    d$entryindex <- as.integer(d$gridindex * rep(c(0, 0.5), length.out = d$n))
    d
  }
  large <- ns$.ptcm_large_n
  cases <- list(small = list(d = chain_data(large - 1), curvature = FALSE, blocks = FALSE),
                small_entry = list(d = entry(chain_data(large - 1)), curvature = FALSE,
                                   blocks = FALSE),
                large = list(d = chain_data(large), curvature = TRUE, blocks = TRUE,
                             joint = TRUE),
                large_entry = list(d = entry(chain_data(large)), curvature = FALSE,
                                   blocks = TRUE))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    k$d$X <- as.double(k$d$X)
    k$d$Z <- as.double(k$d$Z)
    tu <- tune(k$d, k$curvature)
    expect_identical(!is.null(tu$blocks$beta) && !is.null(tu$blocks$gamma), k$blocks, info = nm)
    if (k$blocks) {
      expect_true(all(eigen(tu$blocks$beta, only.values = TRUE)$values > 0), info = nm)
      expect_true(all(is.finite(tu$scales)) && all(tu$scales > 0), info = nm)
    }
    # the shift of the joint move: right-censored large data only; that
    # of the intercept on the fast engine, which these large rows take
    if (isTRUE(k$joint)) {
      expect_identical(dim(tu$blocks$shift), c(2L, 1L), info = nm)
      expect_true(all(is.finite(tu$blocks$shift)), info = nm)
      expect_identical(ns$.ptcm_engine(k$d), "fast")
      expect_length(tu$blocks$intercept_shift, 8L)
      expect_true(all(is.finite(tu$blocks$intercept_shift)), info = nm)
    } else {
      expect_null(tu$blocks$shift, info = nm)
      expect_null(tu$blocks$intercept_shift, info = nm)
    }
  }
})
