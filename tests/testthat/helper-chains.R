# Fresh R processes for the tests of chains, streams and plans: the
# library's acceptance stream starts from its load-time state only in a
# process that has just loaded the package.

# Runs `code` (character lines) in a fresh Rscript that has loaded Corvane
# with library(Corvane, lib.loc = ) from the library the tests use (and not
# through R_LIBS, so that workers must be told where it is) and the
# helpers; `code` must assign `result`, which is returned.
run_in_child <- function(code, timeout = 120) {
  lib <- dirname(getNamespaceInfo("Corvane", "path"))
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  helpers <- normalizePath(c(testthat::test_path("helper-ptcm.R"),
                             testthat::test_path("helper-chains.R")))
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(Corvane, lib.loc = %s))", deparse(lib)),
    sprintf("source(%s)", vapply(helpers, deparse, "")),
    code,
    sprintf("saveRDS(result, %s)", deparse(out))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                    env = "R_LIBS=", stdout = FALSE, stderr = FALSE, timeout = timeout)
  if (!identical(status, 0L)) stop("child R process failed")
  readRDS(out)
}

# A small problem in the driver's terms: n observations, one long-term and
# one short-term covariate, 6 spline segments on a grid of 40 cells.
chain_data <- function(n = 60, seed = 2) {
  withr::with_seed(seed, {
    u <- sort(stats::runif(n, 0.05, 1))
    status <- stats::rbinom(n, 1, 0.7)
    status[n] <- 1L
    x <- stats::rnorm(n)
    ngrid <- 40L
    step <- 1 / ngrid
    list(nseg = 6L, n = n, time = u, status = status, X = cbind(1, x), Z = cbind(x),
         nbeta = 2L, ngamma = 1L, xl = 0, xr = 1, ngrid = ngrid,
         grid = (seq_len(ngrid) - 0.5) * step,
         gridindex = pmin(ngrid, as.integer(ceiling(u / step))), gridstep = step,
         K = crossprod(diff(diag(9), differences = 2)) + diag(9) * 1e-6)
  })
}

# The job of one chain on `d`: its run set-up with a fixed tuning.
chain_job <- function(d = chain_data(), thin = 1L, warmup = 0L) {
  setup <- asNamespace("Corvane")$.ptcm_as_setup(d)
  setup$prior <- list(nu = 1, a_delta = 1e-4, b_delta = 1e-4, sd = 10)
  setup$tuning <- list(scales = c(0.3, 0.3, 0.3), Sigma = diag(8) * 0.1,
                      target = c(0.25, 0.3, 0.3))
  list(setup = setup, nchains = 1L, niter = 1000L, warmup = warmup, thin = thin)
}

chain_start <- function(d = chain_data(), seed = 5) {
  s <- withr::with_seed(seed, {
    set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion")
    .Random.seed
  })
  list(theta = c(rep(0, 8), 10), beta = c(0.2, 0), gamma = 0, tau = 1, delta = 1,
       rng = s, acc_total = c(0, 0, 0), scales = c(0.3, 0.3, 0.3))
}
