# promtimerightcensoring_ against the straightforward reference driver, bit
# for bit: chains, acceptance flags, tau and delta, the order of the draws
# from R's generator and the number of uniforms taken from the library's
# own; and what the driver leaves alone.

# Runs the library and the reference, each from a freshly loaded library
# after set.seed(seed); checks that the outputs and R's generator state
# afterwards agree and that neither driver changed an input or wrote past
# an output; returns the library's run.
run_both <- function(a, seed = 11, info = NULL) {
  rd_reference()
  lib <- rd_run(a, "library", seed = seed)
  ref <- rd_run(a, "reference", seed = seed)
  expect_true(rd_identical(lib, ref), info = info)
  expect_identical(attr(lib, "seed"), attr(ref, "seed"), info = info)
  expect_identical(attr(lib, "touched"), character(0), info = info)
  expect_identical(attr(ref, "touched"), character(0), info = info)
  lib
}

acc <- function(r) matrix(r$accept, 3)

test_that("rnorm_ and rgamma_ draw exactly what rnorm() and rgamma() draw", {
  set.seed(5)
  nat <- .C("rnorm_", 25L, draws = double(25), PACKAGE = "Corvane")$draws
  set.seed(5)
  expect_identical(nat, rnorm(25))
  for (shape in c(0.3, 1, 4.5, 40)) for (rate in c(0.01, 1, 7.5)) {
    set.seed(6)
    nat <- .C("rgamma_", 4L, draws = double(4), as.double(shape), as.double(rate),
              PACKAGE = "Corvane")$draws
    set.seed(6)
    expect_identical(nat, rgamma(4, shape = shape, rate = rate))
  }
})

test_that("a whole run matches the reference, and the stream runs on between runs", {
  a <- driver_fixture()
  r <- run_both(a)
  # the run exercises both outcomes of every block
  ac <- acc(r)
  expect_true(all(rowSums(ac) > 0 & rowSums(ac) < a$niter))
  # the last spline coefficient is 10 throughout; tau and delta are drawn
  expect_true(all(matrix(r$theta_chain, 8)[8, ] == 10))
  expect_true(all(is.finite(r$tau_chain) & r$tau_chain > 0))
  expect_true(all(is.finite(r$delta_chain) & r$delta_chain > 0))
  # a second call after the same seed continues the uniform stream: it
  # follows the reference's second call, and differs from the first
  twice <- function(which) {
    first <- rd_run(a, which, seed = 11)
    list(first = first, second = rd_run(a, which, seed = 11, reload = FALSE))
  }
  lib <- twice("library")
  ref <- twice("reference")
  expect_true(rd_identical(lib$second, ref$second))
  expect_false(identical(lib$second$accept, lib$first$accept))
})

test_that("variants of the run match the reference", {
  base <- driver_fixture()
  no_beta <- list(nbeta = 0L, X = double(0), beta0 = double(0))
  no_gamma <- list(ngamma = 0L, Z = double(0), gamma0 = double(0))
  variants <- list(
    no_beta = no_beta, no_gamma = no_gamma, neither = c(no_beta, no_gamma),
    theta_end = list(theta0 = c(base$theta0[1:7], 9.5)),
    no_adapt = list(nadapt = 3L), adapt_past_end = list(nadapt = 100L),
    all_censored = list(status = integer(30)),
    tau0_minus_inf = list(tau0 = -Inf), tau0_nan = list(tau0 = NaN),
    beta_overflow = list(beta0 = c(800, 0)),
    # no observations: the value is prior - pen
    no_obs = list(n = 0L, time = double(0), status = integer(0), X = double(0),
                  Z = double(0), gridindex = integer(0)),
    # grid positions outside the grid: NaN throughout, tau still drawn
    bad_gridindex = list(gridindex = replace(base$gridindex, 5, 0L)),
    no_grid = list(ngrid = 0L, grid = double(0)),
    theta0_inf = list(theta0 = replace(base$theta0, 3, Inf)),
    # not positive definite: the partial factor is used as it is
    sigma_not_pd = list(Sigma = replace(base$Sigma, 4 + 3 * 7, -0.04)))
  res <- list()
  for (nm in names(variants))   # seed 13: the first spline proposals are rejected
    res[[nm]] <- run_both(utils::modifyList(base, variants[[nm]]), seed = 13, info = nm)
  # without coefficients the block proposes the current state and accepts
  expect_true(all(acc(res$no_beta)[2, ] == 1L))
  expect_true(all(acc(res$no_gamma)[3, ] == 1L))
  expect_true(all(acc(res$neither)[2:3, ] == 1L))
  expect_length(res$neither$beta_chain, 0)
  # the caller's last spline coefficient stays until the first acceptance
  ac <- acc(res$theta_end)
  last <- matrix(res$theta_end$theta_chain, 8)[8, ]
  first <- which(ac[1, ] == 1L)[1]
  expect_true(first > 1)
  expect_true(all(last[seq_len(first - 1)] == 9.5) && all(last[first:base$niter] == 10))
  # tau0 = -Inf or NaN makes the first spline decision undefined (rejected);
  # the fresh log-posterior after the tau draw lets the run go on
  for (nm in c("tau0_minus_inf", "tau0_nan")) {
    ac <- acc(res[[nm]])
    expect_identical(ac[1, 1], 0L, info = nm)
    expect_true(all(rowSums(ac[, -1]) > 0), info = nm)
  }
  # an undefined log-posterior everywhere rejects every proposal
  for (nm in c("beta_overflow", "bad_gridindex", "no_grid"))
    expect_true(all(res[[nm]]$accept == 0L), info = nm)
  expect_true(all(is.finite(res$bad_gridindex$tau_chain)))
  expect_true(all(matrix(res$beta_overflow$theta_chain, 8) == base$theta0))
})

test_that("no iterations and spline degrees other than 3 draw nothing", {
  rd_reference()
  base <- driver_fixture()
  cases <- list(list(niter = 0L), list(niter = -3L), list(degree = 2L),
                list(degree = 4L), list(degree = 0L), list(degree = 4L, niter = 0L))
  full_ref <- rd_run(base, "reference", seed = 3)
  for (k in seq_along(cases)) {
    a <- utils::modifyList(base, cases[[k]])
    reload_corvane()
    set.seed(3)
    before <- .Random.seed
    lib <- rd_call(a)
    expect_identical(.Random.seed, before, info = k)
    expect_identical(attr(lib, "touched"), character(0), info = k)
    expect_true(rd_identical(lib, rd_call(a, "reference")), info = k)
    # the own generator is still at its start: a full run follows a fresh reference
    set.seed(3)
    expect_true(rd_identical(rd_call(base), full_ref), info = k)
  }
  # what they write: the first elements, and for degree != 3 NaN and 0 elsewhere
  lib <- rd_call(utils::modifyList(base, list(niter = 0L)))
  expect_identical(unclass(lib)[rd_outputs],
                   list(delta_chain = 0.5, accept = integer(0), theta_chain = double(0),
                        beta_chain = double(0), gamma_chain = double(0), tau_chain = 1))
  lib <- rd_call(utils::modifyList(base, list(degree = 2L, niter = 4L)))
  expect_identical(lib$tau_chain, c(1, NaN, NaN, NaN, NaN))
  expect_identical(lib$delta_chain, c(0.5, NaN, NaN, NaN, NaN))
  expect_identical(lib$accept, integer(12))
  expect_identical(lib$theta_chain, rep(NaN, 7 * 4))
  expect_identical(c(lib$beta_chain, lib$gamma_chain), rep(NaN, 3 * 4))
})

test_that("a fresh process repeats a run after the same seed", {
  lib <- dirname(find.package("Corvane"))
  script <- tempfile(fileext = ".R")
  inputs <- tempfile(fileext = ".rds")
  outs <- tempfile(c("run1-", "run2-"), fileext = ".rds")
  on.exit(unlink(c(script, inputs, outs)), add = TRUE)
  saveRDS(driver_fixture(), inputs)
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
               "library(Corvane)",
               sprintf("source(%s)", deparse(rd_native_file("reference_driver.R"))),
               "set.seed(11)",
               sprintf("r <- rd_call(readRDS(%s))", deparse(inputs)),
               "saveRDS(r, commandArgs(TRUE)[1])"), script)
  for (o in outs)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script), shQuote(o)),
            stdout = FALSE, stderr = FALSE)
  expect_true(all(file.exists(outs)))
  one <- readRDS(outs[1])
  expect_identical(one, readRDS(outs[2]))
  expect_true(rd_identical(one, rd_run(driver_fixture(), seed = 11)))
})

test_that("the thread count is an argument of the call: the front end leaves the environment alone", {
  a <- driver_fixture()
  withr::local_envvar(c(CORVANE_NUM_THREADS = "3"))
  args <- rd_driver_args(a)
  # the driver's last argument, K, is read while the call is assembled
  seen <- NULL
  args$d <- local({
    d <- args$d
    e <- new.env()
    for (nm in setdiff(names(d), "K")) assign(nm, d[[nm]], e)
    makeActiveBinding("K", function() {
      seen <<- Sys.getenv("CORVANE_NUM_THREADS")
      a$K
    }, e)
    e
  })
  # a direct caller's own setting is neither changed for the call nor after it
  invisible(do.call(Corvane:::.ptcm_driver, c(args, list(threads = 2L))))
  expect_identical(seen, "3")
  expect_identical(Sys.getenv("CORVANE_NUM_THREADS"), "3")
  # the default takes the cores per chain running at once, 1 to 4
  expect_true(Corvane:::.ptcm_threads(NULL, 4L) %in% 1:4)
  expect_identical(Corvane:::.ptcm_threads(7, 4L), 7L)
  # the pilot runs, alone in this process, take every core (up to 16) on the
  # fast engine only, and never fewer threads than the chains
  fast <- list(n = 1e6, threads = 2L, engine = "fast")
  cores <- future::availableCores()
  expect_identical(Corvane:::.ptcm_pilot_threads(NULL, fast),
                   as.integer(max(2L, min(16L, cores))))
  expect_identical(Corvane:::.ptcm_pilot_threads(5L, fast), 2L)
  expect_identical(Corvane:::.ptcm_pilot_threads(NULL, utils::modifyList(fast, list(engine = "exact"))),
                   2L)
  expect_error(ptcm_control(threads = 0), class = "corvane_input_error")
  expect_identical(ptcm_control(threads = 3)$threads, 3L)
})
