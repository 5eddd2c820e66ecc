# Fits of ptcm(): the object, scaling, units, reproducibility, recovery.

test_that("the fit object has the documented shape, on the user's scale", {
  d <- ptcm_small()
  f <- ptcm_quick(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ z,
                  iter = 300, thin = 2, chains = 3)
  expect_s3_class(f, "ptcm")
  expect_true(all(c("call", "formula", "short", "model", "frame", "na.action", "y", "n",
                    "nevent", "draws", "internal", "accept", "timing", "sampler") %in% names(f)))
  expect_s3_class(f$model, "ptcm_model")
  expect_identical(f$model$names, list(long = c("(Intercept)", "x1", "x2"), short = "z"))
  expect_output(print(f$model), "long-term columns: \\(Intercept\\), x1, x2")
  nm <- c("beta[(Intercept)]", "beta[x1]", "beta[x2]", "gamma[z]",
          paste0("theta[", 1:23, "]"), "tau", "delta")
  expect_identical(dim(f$draws), c(75L, 3L, length(nm)))
  expect_identical(dimnames(f$draws)[[3]], nm)
  expect_false(anyNA(f$draws))
  expect_identical(dim(f$internal$beta), c(225L, 3L))
  expect_identical(dim(f$internal$theta), c(225L, 23L))
  expect_true(all(f$internal$theta[, 23] == 10))
  expect_identical(dimnames(f$accept), list(paste("chain", 1:3), c("theta", "beta", "gamma")))
  expect_true(all(f$accept > 0 & f$accept <= 1))
  expect_identical(f$n, 80L)
  expect_identical(f$nevent, as.integer(sum(d$status)))
  expect_length(f$timing$chains, 3L)
  expect_length(f$sampler$offsets, 3L)
  expect_identical(f$sampler$nadapt, 151L)

  # Chains are stacked in order in the internal draws, and the user-scale
  # coefficients give the same linear predictors as the internal ones.
  expect_equal(f$internal$theta[76:150, 5], f$draws[, 2, "theta[5]"])
  des <- Corvane:::.ptcm_matrices(f$model, f$frame, evaluated = TRUE)
  user_long <- cbind(1, d$x1, d$x2) %*% t(f$draws[, 3, 1:3])
  internal_long <- des$X %*% t(f$internal$beta[151:225, ])
  expect_equal(user_long, internal_long, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(d$z %*% t(f$draws[, 3, 4]) - mean(d$z) * rep(f$draws[, 3, 4], each = 80),
               des$Z %*% t(f$internal$gamma[151:225, , drop = FALSE]),
               tolerance = 1e-10, ignore_attr = TRUE)
  # New data go through the same coding.
  nd <- Corvane:::.ptcm_matrices(f$model, d[c(5, 1), ])
  expect_equal(nd$X, des$X[c(5, 1), ], ignore_attr = TRUE)
  # The grid index of the data's own times is the one the fit used.
  idx <- Corvane:::.ptcm_time_index(f$model, d$time)
  expect_identical(idx, des$gridindex)
  expect_true(all(idx >= 1L & idx <= 300L))
  expect_identical(idx[which.max(d$time)], 300L)
  expect_identical(Corvane:::.ptcm_time_index(f$model, c(1e-9, 1e9)), c(1L, 300L))
})

# Runs a small fit in a fresh R process (so the library's acceptance stream
# starts from its load-time state) and returns what the child saved.
fit_in_child <- function(time_factor, seed = 11) {
  lib <- paste(.libPaths(), collapse = .Platform$path.sep)
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    "suppressPackageStartupMessages(library(Corvane))",
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-ptcm.R")))),
    "d <- ptcm_small()",
    sprintf("d$time <- d$time * %.17g", time_factor),
    sprintf("f <- ptcm_quick(data = d, short = ~ z, iter = 300, chains = 3, seed = %d)", seed),
    sprintf("saveRDS(list(draws = f$draws, offsets = f$sampler$offsets, scale = f$model$time$scale), %s)",
            deparse(out))),
    script)
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                    env = paste0("R_LIBS=", shQuote(lib)), stdout = FALSE, stderr = FALSE)
  if (!identical(status, 0L)) stop("child R process failed")
  readRDS(out)
}

test_that("a fresh R session reproduces the fit bit for bit, in any unit of time", {
  skip_on_cran()
  a <- fit_in_child(1)
  b <- fit_in_child(1)
  expect_identical(a$draws, b$draws)
  expect_identical(a$offsets, b$offsets)
  # the chains are different samples
  expect_false(identical(a$draws[, 1, 1], a$draws[, 2, 1]))
  # days instead of years: the same coefficients up to rounding
  days <- fit_in_child(365.25)
  reg <- grep("^(beta|gamma)", dimnames(a$draws)[[3]])
  expect_equal(days$draws[, , reg], a$draws[, , reg], tolerance = 1e-8)
  expect_equal(days$scale / a$scale, 365.25)
})

test_that("known coefficients are recovered from simulated data", {
  d <- ptcm_sim_data(n = 400, beta = c(0.3, 0.8, -0.6), gamma = 0.5, seed = 42)
  f <- muffle_convergence(ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ z,
                               chains = 2, iter = 6000, thin = 5, seed = 1, quiet = TRUE))
  truth <- c("beta[x1]" = 0.8, "beta[x2]" = -0.6, "gamma[z]" = 0.5)
  post <- f$draws[, , names(truth)]
  m <- apply(post, 3, mean)
  s <- apply(post, 3, sd)
  expect_true(all(abs(m - truth) < 3 * s), info = paste(round(m, 2), collapse = " "))
})

test_that("progress messages can be silenced", {
  d <- ptcm_small()
  msgs <- character(0)
  withCallingHandlers(muffle_convergence(
    ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 100, thin = 1, chains = 2,
         seed = 1, control = ptcm_control(pilot_iter = 200, pilot_runs = 1))),
    message = function(m) { msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage") })
  expect_match(msgs[1], "^Sampling 2 chains until converged, at most 100 iterations each")
  expect_match(msgs[2], "^Sampling: 100 iterations per chain \\(warm-up 50\\) in .*; reached the limit iter = 100")
  expect_length(msgs, 2L)
  expect_silent(ptcm_quick(iter = 100))
})

test_that("a fit leaves the caller's generator as it was, kinds included", {
  genv <- globalenv()
  old_kinds <- RNGkind()
  old_seed <- if (exists(".Random.seed", genv)) get(".Random.seed", genv)
  on.exit({
    RNGkind(old_kinds[1], old_kinds[2], old_kinds[3])
    if (is.null(old_seed)) rm(".Random.seed", envir = genv) else assign(".Random.seed", old_seed, genv)
  })
  dat <- ptcm_small()
  # a session that has not drawn yet: no seed appears, the kinds stay
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  rm(".Random.seed", envir = genv)
  ptcm_quick(data = dat, seed = 3)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
  expect_false(exists(".Random.seed", genv))
  # a session with a seed gets exactly that state back
  set.seed(5)
  s0 <- get(".Random.seed", genv)
  ptcm_quick(data = dat, seed = 3)
  expect_identical(get(".Random.seed", genv), s0)
})
