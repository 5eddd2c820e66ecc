# The fast engine of CorvaneExt (rows without levels: logs from the linear
# predictors, exp over arrays, sums in fixed blocks) against the exact one:
# the log-posterior of every kind of state under every exp kernel, draws
# that depend neither on the thread count nor on how a run is cut,
# agreement in distribution, and the engine the front end picks.

fast_bits <- function(x) rd_bits(as.double(x))

test_that("the fast log-posterior is the exact one to 1e-12 on every kind of state", {
  a <- fast_fixture()
  ncoef <- a$nseg + 3L
  drop_part <- function(a, part) {
    if (part %in% c("X", "both")) a <- within(a, {X <- beta0 <- double(0); nbeta <- 0L})
    if (part %in% c("Z", "both")) a <- within(a, {Z <- gamma0 <- double(0); ngamma <- 0L})
    a
  }
  # with an intercept column the rows leave it out (exp(b0) times their
  # sums) while b0 and every other part of the predictor stay within 300
  icpt <- within(a, X[seq_len(n)] <- 1)
  data <- list("continuous covariates" = a, "an intercept column" = icpt,
               "no long-term covariates" = drop_part(a, "X"),
               "no short-term covariates" = drop_part(a, "Z"),
               "no covariates" = drop_part(a, "both"),
               "no events" = within(a, status[] <- 0L),
               "grid position beyond the grid" = within(a, gridindex[5] <- ngrid + 1L))
  # a constant theta c gives C at grid point g about g * gridstep * exp(c):
  # H from below to above 2^-26 over the grid
  c26 <- log(2^-26 / (a$ngrid * a$gridstep / 2))
  withr::local_seed(5)
  states <- list(
    random = list(rnorm(ncoef), rnorm(3, 0, 0.5), rnorm(2, 0, 0.5), 1.3),
    "random, flat" = list(rnorm(ncoef, 0, 0.1), rnorm(3, 0, 0.1), c(0.2, 0), 0),
    "huge lambda" = list(rnorm(ncoef), c(30, -2, 1), c(0.5, 0), 1),
    "tiny lambda" = list(rnorm(ncoef), c(-30, 1, 0), c(0.5, 0), 1),
    "lambda overflows" = list(rnorm(ncoef), c(800, 0, 0), c(0, 0), 1),
    "lambda underflows" = list(rnorm(ncoef), c(-900, 0, 0), c(0, 0), 1),
    "tiny H" = list(rep(-40, ncoef), c(0.3, 0.1, 0), c(-0.5, 0), 1),
    "H around 2^-26, huge lambda" = list(rep(c26, ncoef), c(30, 0.1, 0), c(0.1, 0), 1),
    "H around 2^-6" = list(rep(log(2^-6 / 2.5), ncoef), c(0.3, 0.1, 0), c(0.1, 0), 1),
    "H beyond exp's range" = list(rep(6, ncoef), c(0.3, 0.1, 0), c(2, 0), 1),
    "density underflows" = list(c(rep(0, ncoef - 1L), -750), c(0.3, 0, 0), c(0.1, 0), 1),
    "short-term predictor overflows" = list(rnorm(ncoef), c(0.3, 0.1, 0), c(800, 0), 1),
    "non-finite coefficient" = list(c(NaN, rnorm(ncoef - 1L)), c(0.3, 0.1, 0), c(0, 0), 1),
    "first coefficient beyond the intercept's range" = list(rnorm(ncoef), c(320, -30, 0),
                                                            c(0.5, 0), 1),
    "a slope beyond the intercept's range" = list(rnorm(ncoef), c(-0.5, 400, 0), c(0.5, 0), 1),
    "a non-finite slope" = list(rnorm(ncoef), c(-0.5, Inf, 0), c(0.5, 0), 1))
  worst <- 0
  for (simd in c("default", "avx2", "none")) {
    withr::local_envvar(CORVANE_SIMD = if (simd == "default") NA else simd)
    for (dn in names(data)) {
      d <- ext_data(data[[dn]])
      pr <- ext_prior(data[[dn]])
      for (sn in names(states)) {
        s <- states[[sn]]
        be <- s[[2]][seq_len(d$nbeta)]
        ga <- s[[3]][seq_len(d$ngamma)]
        exact <- ext_logpost(d, s[[1]], be, ga, s[[4]], pr)
        fast <- ext_logpost(d, s[[1]], be, ga, s[[4]], pr, engine = "fast")
        info <- paste(simd, dn, sn)
        if (is.finite(exact)) {
          expect_lte(abs(fast - exact), 1e-12 * abs(exact), label = info)
          worst <- max(worst, abs(fast - exact) / abs(exact))
        } else {
          expect_identical(fast, exact, info = info)
        }
      }
    }
  }
  # the fast value is not the exact one by accident of a fallback
  s <- states$random
  d <- ext_data(a)
  expect_false(identical(ext_logpost(d, s[[1]], s[[2]], s[[3]], 1, ext_prior(a), "fast"),
                         ext_logpost(d, s[[1]], s[[2]], s[[3]], 1, ext_prior(a))))
  expect_lt(worst, 1e-12)
})

test_that("fast draws do not depend on the thread count or on how a run is cut", {
  # enough rows for the threads to start (16384 terms in the longest array)
  w <- fast_fixture(n = 30000L, niter = 12L, nadapt = 6L)
  d <- ext_data(w)
  runs <- lapply(c(1L, 3L, 8L), function(k) ext_run(w, d, seed = 2, threads = k,
                                                     engine = "fast"))
  expect_identical(runs[[1]]$engine, "fast")
  for (r in runs[-1])
    for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
      expect_identical(fast_bits(r[[k]]), fast_bits(runs[[1]][[k]]), info = k)
  expect_true(any(runs[[1]]$accept[2:3, ] == 1L))
  # from 2^18 rows on the passes write their arrays with non-temporal
  # stores: the same values, on every thread count
  big <- fast_fixture(n = 2L^18, niter = 8L, nadapt = 0L)
  big$X[seq_len(big$n)] <- 1
  # steps small enough for 2^18 rows to take some
  big[c("scale_theta", "scale_beta", "scale_gamma")] <- list(0.002, 0.0005, 0.0005)
  db <- ext_data(big)
  s <- list(rnorm(big$nseg + 3L), c(-0.4, 0.2, 0.1), c(0.3, -0.1))
  exact <- ext_logpost(db, s[[1]], s[[2]], s[[3]], 1, ext_prior(big))
  expect_lte(abs(ext_logpost(db, s[[1]], s[[2]], s[[3]], 1, ext_prior(big), "fast") - exact),
             1e-12 * abs(exact))
  blocks <- list(shift = matrix(0.1, 3, 2), intercept_shift = rep(-0.05, big$nseg + 2L))
  one <- blocks_run(big, db, blocks, engine = "fast", seed = 3, threads = 1L)
  four <- blocks_run(big, db, blocks, engine = "fast", seed = 3, threads = 4L)
  expect_identical(four, one)
  expect_true(all(rowSums(one$accept) > 0))

  # 2k iterations in one call against k and k from the end state, on 3
  # threads, as the front end continues a chain (no adaptation across the cut)
  a <- fast_fixture(niter = 400L, nadapt = 0L)
  d <- ext_data(a)
  k <- 200L
  whole <- ext_run(a, d, seed = 11, engine = "fast")
  first <- ext_run(within(a, niter <- k), d, seed = 11, threads = 3L, engine = "fast")
  cont <- within(a, {
    niter <- k
    theta0 <- first$theta[, k]; beta0 <- first$beta[, k]; gamma0 <- first$gamma[, k]
    tau0 <- first$tau[k + 1L]; delta0 <- first$delta[k + 1L]
  })
  second <- ext_run(cont, d, seed = NULL, threads = 3L, engine = "fast", reload = FALSE)
  for (nm in c("theta", "beta", "gamma"))
    expect_identical(fast_bits(second[[nm]]), fast_bits(whole[[nm]][, k + seq_len(k)]),
                     info = nm)
  for (nm in c("tau", "delta"))
    expect_identical(fast_bits(second[[nm]]), fast_bits(whole[[nm]][k + 1L + 0:k]),
                     info = nm)
  expect_identical(second$accept, whole$accept[, k + seq_len(k)])
  expect_true(all(rowSums(whole$accept) > 0))
})

test_that("a fast run agrees with an exact one in distribution", {
  a <- fast_fixture(n = 2000L, niter = 6000L, nadapt = 1000L)
  z <- engine_agreement_z(a, ext_data(a), "fast")
  expect_true(all(abs(z) < 4.5), info = paste(round(z, 2), collapse = " "))
})

test_that("the front end picks the fast engine on many rows that do not repeat", {
  ns <- asNamespace("Corvane")
  a <- fast_fixture(n = 300L, niter = 40L)
  d <- ext_data(a)
  many <- utils::modifyList(d, list(n = ns$.ptcm_fast_rows))
  cases <- list(list(d, "exact"),
                list(within(many, n <- n - 1L), "exact"),
                list(c(many, repeats = FALSE), "fast"),
                list(c(many, repeats = TRUE), "grouped"),
                list(c(many, engine = "exact"), "exact"),
                list(c(d, engine = "fast"), "fast"),
                list(c(ext_data(a, bhazard = rep(0.01, a$n)), engine = "fast"), "extended"))
  for (k in seq_along(cases))
    expect_identical(ns$.ptcm_engine(cases[[k]][[1]]), cases[[k]][[2]], info = k)
  call <- function(d) {
    reload_corvane()
    set.seed(6)
    ns$.ptcm_driver(d, a$niter, a$nadapt, a$theta0, a$beta0, a$gamma0, a$tau0, a$delta0,
                    c(a$scale_theta, a$scale_beta, a$scale_gamma), a$Sigma, a$target,
                    ext_prior(a))
  }
  fast <- call(c(d, engine = "fast"))
  expect_identical(fast$engine, "fast")
  direct <- ext_run(a, d, seed = 6, engine = "fast")
  for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
    expect_identical(fast_bits(fast[[k]]), fast_bits(direct[[k]]), info = k)
  # where the fast engine does not apply the run is the exact one, and says so
  b <- ext_data(a, bhazard = rep(0.01, a$n))
  none <- list("extension input" = list(b, "extended"),
               "grid position beyond the grid" = list(within(d, gridindex[3] <- ngrid + 1L),
                                                      "exact"))
  for (nm in names(none)) {
    dd <- none[[nm]][[1]]
    f <- ext_run(a, dd, seed = 4, engine = "fast")
    e <- ext_run(a, dd, seed = 4)
    expect_identical(f$engine, none[[nm]][[2]], info = nm)
    for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
      expect_identical(fast_bits(f[[k]]), fast_bits(e[[k]]), info = paste(nm, k))
  }
  expect_identical(ns$.ptcm_engine_text(list(engine = "fast")), "; on the fast engine")
})

fast_fit_code <- c(
  "set.seed(3)",
  "n <- 12000",
  "x <- rnorm(n); u <- runif(n)",
  "N <- rpois(n, exp(-0.3 + 0.5 * x))",
  "Tev <- ifelse(N > 0, rexp(n, 0.5 * pmax(N, 1) * exp(0.3 * u)), Inf)",
  "cens <- runif(n, 3, 12)",
  "dat <- data.frame(time = pmin(Tev, cens), status = as.integer(Tev <= cens), x, u)",
  "fit <- suppressWarnings(ptcm(survival::Surv(time, status) ~ x + u, data = dat,",
  "  short = ~ u, chains = 2, iter = 1000, thin = 10, seed = 7, quiet = TRUE,",
  "  control = ptcm_control(run_length = 'fixed', pilot_iter = 500)))",
  "future::plan(future::sequential)",
  "result <- list(draws = fit$draws, engine = fit$sampler$engine,",
  "               text = capture.output(print(summary(fit))))")

test_that("a fit on many continuous rows runs the fast engine, says so, and repeats on workers", {
  seq_run <- run_in_child(c("future::plan(future::sequential)", fast_fit_code))
  expect_identical(seq_run$engine, "fast")
  run_line <- paste(seq_run$text[grep("Run:", seq_run$text) + 0:1], collapse = " ")
  expect_match(run_line, "on the fast engine", fixed = TRUE)
  expect_true(all(is.finite(seq_run$draws)))
  # on workers each chain takes fewer threads: the same draws
  workers <- run_in_child(c("future::plan(future::multisession, workers = 2)",
                            fast_fit_code), timeout = 240)
  expect_identical(workers$draws, seq_run$draws)
})
