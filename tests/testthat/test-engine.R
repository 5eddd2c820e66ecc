# The grouped engine of CorvaneExt (counted sums over cells and event
# levels) against the exact one (ordered sums over the observations): the
# log-posterior of every kind of state, draws that do not depend on threads
# or on how a run is cut into calls, agreement in distribution, the engine
# .ptcm_driver() picks, and thread counts beyond the cores.

# Repeated long-term rows, no two short-term rows alike, enough of them for
# the threads to start (16384 pairs).
engine_threads_fixture <- function(niter = 12L) {
  withr::with_seed(8, {
    n <- 20000L
    time <- round(runif(n, 0.05, 5), 4)
    status <- rbinom(n, 1, 0.6)
    X <- cbind(rbinom(n, 1, 0.5))
    Z <- cbind(rnorm(n))
  })
  rd_inputs(time, status, X = X, Z = Z, nseg = 6L, ngrid = 50L, niter = niter,
            nadapt = 6L, xr = 5)
}

engine_bits <- function(x) rd_bits(as.double(x))

test_that("the grouped log-posterior is the exact one to 1e-12 on every kind of state", {
  a <- engine_fixture()
  ncoef <- a$nseg + 3L
  no_cov <- within(a, {X <- Z <- beta0 <- gamma0 <- double(0); nbeta <- ngamma <- 0L})
  data <- list("factors in both parts" = a, "no covariates" = no_cov,
               "grid position beyond the grid" = within(a, gridindex[5] <- ngrid + 1L))
  withr::local_seed(5)
  states <- list(
    random = list(rnorm(ncoef), rnorm(2), rnorm(1), 1.3),
    "random, flat" = list(rnorm(ncoef, 0, 0.1), rnorm(2, 0, 0.1), 0.2, 0),
    "huge lambda" = list(rnorm(ncoef), c(30, -2), 0.5, 1),
    "tiny lambda" = list(rnorm(ncoef), c(-30, 1), 0.5, 1),
    "lambda overflows" = list(rnorm(ncoef), c(800, 0), 0, 1),
    # H below 2^-26 at every grid point: F = -expm1(-H)
    "tiny H" = list(rep(-40, ncoef), c(0.3, 0.1), -0.5, 1),
    "tiny H, huge lambda" = list(rep(-40, ncoef), c(38, 0.1), -0.5, 1),
    "H beyond exp's range" = list(rep(6, ncoef), c(0.3, 0.1), 2, 1),
    "short-term factor overflows" = list(rnorm(ncoef), c(0.3, 0.1), 800, 1),
    "non-finite coefficient" = list(c(NaN, rnorm(ncoef - 1L)), c(0.3, 0.1), 0, 1))
  for (dn in names(data)) {
    d <- ext_data(data[[dn]])
    pr <- ext_prior(data[[dn]])
    for (sn in names(states)) {
      s <- states[[sn]]
      be <- if (d$nbeta) s[[2]] else double(0)
      ga <- if (d$ngamma) s[[3]] else double(0)
      exact <- ext_logpost(d, s[[1]], be, ga, s[[4]], pr)
      grouped <- ext_logpost(d, s[[1]], be, ga, s[[4]], pr, engine = "grouped")
      info <- paste(dn, sn)
      if (is.finite(exact)) {
        expect_lte(abs(grouped - exact), 1e-12 * abs(exact), label = info)
      } else {
        expect_identical(engine_bits(grouped), engine_bits(exact), info = info)
      }
    }
  }
})

test_that("rows without levels or extension inputs keep the exact engine, bit for bit", {
  a <- engine_fixture(n = 300L, niter = 30L)
  withr::with_seed(3, {
    a$X <- rnorm(2L * a$n)
    a$Z <- rnorm(a$n)
  })
  b <- engine_fixture(n = 300L, niter = 30L)
  entry <- ifelse(seq_len(b$n) %% 3 == 0, round(b$time * 0.4, 1), 0)
  cases <- list("continuous covariates" = list(a, ext_data(a)),
                "delayed entry" = list(b, ext_data(b, entry = entry)))
  for (nm in names(cases)) {
    ca <- cases[[nm]][[1]]
    d <- cases[[nm]][[2]]
    exact <- ext_run(ca, d, seed = 4)
    grouped <- ext_run(ca, d, seed = 4, engine = "grouped")
    expect_identical(grouped$engine, exact$engine, info = nm)
    for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
      expect_identical(engine_bits(grouped[[k]]), engine_bits(exact[[k]]), info = paste(nm, k))
  }
})

test_that("grouped draws do not depend on the thread count or on how a run is cut", {
  w <- engine_threads_fixture(niter = 12L)
  d <- ext_data(w)
  runs <- lapply(c(1L, 3L, 8L), function(k) ext_run(w, d, seed = 2, threads = k,
                                                     engine = "grouped"))
  expect_identical(runs[[1]]$engine, "grouped")
  for (r in runs[-1])
    for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
      expect_identical(engine_bits(r[[k]]), engine_bits(runs[[1]][[k]]), info = k)

  # 2k iterations in one call against k and k from the end state, as the
  # front end continues a chain (no adaptation across the cut)
  a <- engine_fixture(niter = 400L, nadapt = 0L)
  d <- ext_data(a)
  k <- 200L
  whole <- ext_run(a, d, seed = 11, engine = "grouped")
  first <- ext_run(within(a, niter <- k), d, seed = 11, engine = "grouped")
  cont <- within(a, {
    niter <- k
    theta0 <- first$theta[, k]; beta0 <- first$beta[, k]; gamma0 <- first$gamma[, k]
    tau0 <- first$tau[k + 1L]; delta0 <- first$delta[k + 1L]
  })
  second <- ext_run(cont, d, seed = NULL, engine = "grouped", reload = FALSE)
  for (nm in c("theta", "beta", "gamma"))
    expect_identical(engine_bits(second[[nm]]), engine_bits(whole[[nm]][, k + seq_len(k)]),
                     info = nm)
  for (nm in c("tau", "delta"))
    expect_identical(engine_bits(second[[nm]]), engine_bits(whole[[nm]][k + 1L + 0:k]),
                     info = nm)
  expect_identical(second$accept, whole$accept[, k + seq_len(k)])
  expect_true(all(rowSums(whole$accept) > 0))
})

test_that("a grouped run on the collapsed rows is the run on all rows, bit for bit", {
  ns <- asNamespace("Corvane")
  a <- engine_fixture(niter = 80L)
  d <- ext_data(a)
  d$status[c(3, 9)] <- 2L  # status totals, not counts of events
  full <- c(d, engine = "grouped")
  col <- ns$.ptcm_call_data(ns$.ptcm_collapse(full), rows = TRUE)
  expect_lt(col$n, d$n / 2)
  expect_identical(sum(col$weights), as.double(d$n))
  ws <- c(sum(col$weights[col$status == 2L]), sum(col$weights[col$status == 1L]))
  expect_identical(ws, c(2, as.double(sum(d$status == 1L))))
  withr::local_seed(8)
  th <- rnorm(a$nseg + 3L)
  expect_identical(ext_logpost(col, th, c(0.2, -0.1), 0.3, 1, ext_prior(a), "grouped"),
                   ext_logpost(full, th, c(0.2, -0.1), 0.3, 1, ext_prior(a), "grouped"))
  r_full <- ext_run(a, full, seed = 5, engine = "grouped")
  r_col <- ext_run(a, col, seed = 5, engine = "grouped")
  for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
    expect_identical(engine_bits(r_col[[k]]), engine_bits(r_full[[k]]), info = k)
  # .ptcm_driver() runs on the collapsed rows where they are given
  reload_corvane()
  set.seed(5)
  r_drv <- ns$.ptcm_driver(ns$.ptcm_collapse(full), a$niter, a$nadapt, a$theta0, a$beta0,
                           a$gamma0, a$tau0, a$delta0,
                           c(a$scale_theta, a$scale_beta, a$scale_gamma), a$Sigma, a$target,
                           ext_prior(a))
  expect_identical(engine_bits(r_drv$theta), engine_bits(r_full$theta))
  # weights only for the grouped engine on right-censored rows
  args <- ns$.ptcm_ext_args(col, a$theta0, a$beta0, a$gamma0, a$tau0, ext_prior(a))
  lp <- function(x) ns$.ptcm_ext_call(ns$C_ext_logpost, x)
  bad <- list(
    "need engine" = args,
    "need engine" = utils::modifyList(args, list(engine = "grouped",
                                                 bhazard = rep(0.1, col$n))),
    "positive and finite" = utils::modifyList(args, list(engine = "grouped",
                                                         weights = replace(col$weights, 2, 0))),
    "positive and finite" = utils::modifyList(args, list(engine = "grouped",
                                                         weights = replace(col$weights, 2, NA))))
  for (k in seq_along(bad)) {
    e <- expect_error(lp(bad[[k]]), names(bad)[k], class = "corvane_input_error", info = k)
    expect_identical(e$arg, "weights", info = k)
  }
})

test_that("a grouped run agrees with an exact one in distribution", {
  a <- engine_fixture(niter = 6000L, nadapt = 1000L)
  # the regression coefficients, which mix within a few thousand iterations
  # (the spline coefficients and tau do not)
  z <- engine_agreement_z(a, ext_data(a), "grouped")
  expect_true(all(abs(z) < 4.5), info = paste(round(z, 2), collapse = " "))
})

test_that(".ptcm_driver() picks the engine from the data and reports it", {
  ns <- asNamespace("Corvane")
  a <- engine_fixture(niter = 40L)
  d <- ext_data(a)
  cases <- list(list(d, "exact"),
                list(c(d, repeats = TRUE), "grouped"),
                list(c(d, repeats = FALSE), "exact"),
                list(c(d, repeats = TRUE, engine = "exact"), "exact"),
                list(c(d, engine = "grouped"), "grouped"),
                list(c(ext_data(a, bhazard = rep(0.01, a$n)), repeats = TRUE), "extended"))
  for (k in seq_along(cases))
    expect_identical(ns$.ptcm_engine(cases[[k]][[1]]), cases[[k]][[2]], info = k)
  call <- function(d) {
    reload_corvane()
    set.seed(6)
    ns$.ptcm_driver(d, a$niter, a$nadapt, a$theta0, a$beta0, a$gamma0, a$tau0, a$delta0,
                    c(a$scale_theta, a$scale_beta, a$scale_gamma), a$Sigma, a$target,
                    ext_prior(a))
  }
  grouped <- call(c(d, repeats = TRUE))
  exact <- call(d)
  expect_identical(grouped$engine, "grouped")
  expect_identical(exact$engine, "exact")
  direct <- ext_run(a, d, seed = 6, engine = "grouped")
  for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
    expect_identical(engine_bits(grouped[[k]]), engine_bits(direct[[k]]), info = k)
  # the exact engine is Corvane's driver
  lib <- rd_run(a, "library", seed = 6)
  expect_identical(engine_bits(exact$theta), engine_bits(lib$theta_chain))
})

test_that("thread counts beyond the cores change no bit of Corvane's chains", {
  a <- engine_threads_fixture(niter = 12L)
  runs <- lapply(c("1", "4", "256"), function(k)
    withr::with_envvar(c(CORVANE_NUM_THREADS = k), rd_run(a, "library", seed = 3)))
  for (r in runs[-1]) expect_true(rd_identical(r, runs[[1]]))
})
