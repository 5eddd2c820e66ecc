# Case weights of CorvaneExt (case_weights): frequency weights that multiply
# each row's log-likelihood terms, on every engine and kind of data.  Whole
# weights give the log-posterior of the data with each row repeated that
# many times; weights of 1 take the weighted operations and change no bit; a
# weight of 0 removes its row.

wt_bits <- function(x) rd_bits(as.double(x))

# The data side `d` with row i repeated w[i] times.
wt_expand <- function(d, w) {
  rows <- rep(seq_len(d$n), w)
  out <- d
  out$n <- length(rows)
  for (f in intersect(c("time", "status", "gridindex", "entryindex", "leftindex", "bhazard"),
                      names(d)))
    out[[f]] <- d[[f]][rows]
  out$X <- as.double(matrix(d$X, d$n)[rows, , drop = FALSE])
  out$Z <- as.double(matrix(d$Z, d$n)[rows, , drop = FALSE])
  out
}

# Every engine and kind of data, each with the engine it asks for: own rows
# (continuous covariates, an intercept column for the fast engine's unit
# rows), repeated rows (levels, counted cells), and the extension inputs
# over both.
wt_cases <- function() {
  fr <- within(fast_fixture(n = 1500L), X[seq_len(n)] <- 1)
  ef <- engine_fixture(n = 400L)
  i_f <- seq_len(fr$n)
  i_e <- seq_len(ef$n)
  entry_f <- ifelse(i_f %% 3 == 0, fr$time * 0.4, 0)
  entry_e <- ifelse(i_e %% 3 == 0, round(ef$time * 0.4, 1), 0)
  left_f <- ifelse(fr$status == 1 & i_f %% 2 == 0 & fr$time > 1, fr$time * 0.5, NA)
  left_e <- ifelse(ef$status == 1 & i_e %% 2 == 0, round(ef$time * 0.5, 1), NA)
  bh_f <- withr::with_seed(4, rexp(fr$n, 50))
  bh_e <- withr::with_seed(4, rexp(ef$n, 50))
  list(
    "own rows, exact" = list(fr, ext_data(fr), NULL, "exact"),
    "own rows, fast" = list(fr, ext_data(fr), "fast", "fast"),
    "repeated rows, exact" = list(ef, ext_data(ef), NULL, "exact"),
    "repeated rows, grouped" = list(ef, ext_data(ef), "grouped", "grouped"),
    "delayed entry, own rows" = list(fr, ext_data(fr, entry = entry_f), NULL, "exact"),
    "delayed entry, repeated rows" = list(ef, ext_data(ef, entry = entry_e), "grouped",
                                          "exact"),
    "intervals, own rows" = list(fr, ext_data(fr, left = left_f), NULL, "exact"),
    "intervals, repeated rows" = list(ef, ext_data(ef, left = left_e), NULL, "exact"),
    "background rates, own rows" = list(fr, ext_data(fr, bhazard = bh_f), NULL, "exact"),
    "all three, repeated rows" = list(ef, ext_data(ef, entry = entry_e, left = left_e,
                                                   bhazard = bh_e), "grouped", "exact"))
}

wt_states <- function(a, k) {
  ncoef <- a$nseg + 3L
  withr::with_seed(20 + k, list(rnorm(ncoef), rnorm(a$nbeta, 0, 0.4),
                                rnorm(a$ngamma, 0, 0.4), 1.3))
}

test_that("whole case weights give the log-posterior of the repeated rows on every engine", {
  cases <- wt_cases()
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    a <- cs[[1]]
    d <- cs[[2]]
    w <- withr::with_seed(7, sample(0:3, d$n, TRUE, prob = c(0.15, 0.35, 0.3, 0.2)))
    dw <- c(d, list(case_weights = as.double(w)))
    for (k in 1:2) {
      s <- wt_states(a, k)
      weighted <- ext_logpost(dw, s[[1]], s[[2]], s[[3]], s[[4]], ext_prior(a), cs[[3]])
      repeated <- ext_logpost(wt_expand(d, w), s[[1]], s[[2]], s[[3]], s[[4]], ext_prior(a),
                              cs[[3]])
      expect_true(is.finite(repeated), info = nm)
      expect_lte(abs(weighted - repeated), 1e-12 * abs(repeated), label = paste(nm, k))
    }
    # the engine asked for is the one that takes the weights
    run <- ext_run(within(a, niter <- 2L), dw, seed = 1, engine = cs[[3]])
    expect_identical(run$engine, if (asNamespace("Corvane")$.ptcm_is_extended(d)) "extended" else cs[[4]], info = nm)
  }
})

test_that("weights of 1 change no bit of the log-posterior or of the chains", {
  cases <- wt_cases()
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    a <- cs[[1]]
    d <- cs[[2]]
    dw <- c(d, list(case_weights = rep(1, d$n)))
    s <- wt_states(a, 1)
    expect_identical(
      wt_bits(ext_logpost(dw, s[[1]], s[[2]], s[[3]], s[[4]], ext_prior(a), cs[[3]])),
      wt_bits(ext_logpost(d, s[[1]], s[[2]], s[[3]], s[[4]], ext_prior(a), cs[[3]])),
      info = nm)
  }
  for (nm in c("own rows, fast", "repeated rows, grouped", "delayed entry, own rows",
               "all three, repeated rows")) {
    cs <- cases[[nm]]
    a <- within(cs[[1]], niter <- 40L)
    plain <- ext_run(a, cs[[2]], seed = 3, engine = cs[[3]])
    ones <- ext_run(a, c(cs[[2]], list(case_weights = rep(1, a$n))), seed = 3,
                    engine = cs[[3]])
    for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
      expect_identical(wt_bits(ones[[k]]), wt_bits(plain[[k]]), info = paste(nm, k))
  }
})

test_that("weighted sums do not depend on the thread count", {
  # enough rows for the threads to start (kMinShared)
  a <- within(fast_fixture(n = 20000L), X[seq_len(n)] <- 1)
  d <- ext_data(a)
  w <- withr::with_seed(7, sample(0:3, d$n, TRUE))
  dw <- c(d, list(case_weights = as.double(w)))
  s <- wt_states(a, 1)
  lp <- function(d, engine, threads) {
    d$threads <- threads
    ext_logpost(d, s[[1]], s[[2]], s[[3]], s[[4]], ext_prior(a), engine)
  }
  for (engine in list(NULL, "fast")) {
    one <- lp(dw, engine, 1L)
    expect_identical(wt_bits(lp(dw, engine, 4L)), wt_bits(one), info = paste(engine))
    repeated <- lp(wt_expand(d, w), engine, 1L)
    expect_lte(abs(one - repeated), 1e-12 * abs(repeated), label = paste(engine))
  }
})

test_that("a weight of 0 removes its row, and weights multiply the counts of collapsed rows", {
  a <- engine_fixture(n = 300L)
  d <- ext_data(a)
  s <- wt_states(a, 1)
  lp <- function(d, engine = NULL) ext_logpost(d, s[[1]], s[[2]], s[[3]], s[[4]], ext_prior(a),
                                               engine)
  # an event beyond the grid (NaN) and an event at a zero density (-Inf),
  # each of weight 0
  hostile <- within(d, {
    n <- n + 2L
    time <- c(time, 99, 1)
    status <- c(status, 1L, 1L)
    gridindex <- c(gridindex, ngrid + 5L, 1L)
    X <- as.double(rbind(matrix(X, n - 2L), c(0, 0), c(1e6, 0)))
    Z <- as.double(rbind(matrix(Z, n - 2L), 0, 0))
  })
  for (engine in list(NULL, "grouped", "fast"))
    expect_identical(wt_bits(lp(c(hostile, list(case_weights = c(rep(1, d$n), 0, 0))), engine)),
                     wt_bits(lp(d, engine)), info = paste(engine))
  # every weight 0: the prior and the penalty alone
  none <- within(d, {
    n <- 0L; time <- double(0); status <- gridindex <- integer(0); X <- Z <- double(0)
  })
  expect_identical(wt_bits(lp(c(d, list(case_weights = double(d$n))))), wt_bits(lp(none)))

  # collapsed rows (weights: counts) with case weights count their product
  ns <- asNamespace("Corvane")
  full <- c(d, engine = "grouped")
  col <- ns$.ptcm_call_data(ns$.ptcm_collapse(full), rows = TRUE)
  expect_lt(col$n, d$n)
  expect_lte(abs(lp(c(col, list(case_weights = rep(3, col$n))), "grouped") -
                 lp(wt_expand(d, rep(3L, d$n)), "grouped")),
             1e-12 * abs(lp(wt_expand(d, rep(3L, d$n)))))
})

test_that("case weights must be non-negative, finite and one per row", {
  ns <- asNamespace("Corvane")
  a <- engine_fixture(n = 50L)
  args <- ns$.ptcm_ext_args(ext_data(a), a$theta0, a$beta0, a$gamma0, a$tau0, ext_prior(a))
  bad <- list(replace(rep(1, a$n), 3, -1), replace(rep(1, a$n), 3, NA),
              replace(rep(1, a$n), 3, Inf), rep(1, a$n - 1L), as.integer(rep(1, a$n)))
  for (k in seq_along(bad)) {
    e <- expect_error(ns$.ptcm_ext_call(ns$C_ext_logpost,
                                        utils::modifyList(args, list(case_weights = bad[[k]]))),
                      class = "corvane_input_error", info = k)
    expect_identical(e$arg, "case_weights", info = k)
  }
  # the distinct rows are numbered as given: ext_collapse takes no weights
  e <- expect_error(ns$.ptcm_ext_call(ns$C_ext_collapse,
                                      c(args, list(case_weights = rep(2, a$n)))),
                    class = "corvane_input_error")
  expect_identical(e$arg, "case_weights")
})
