# The parameter table and the run set-up: the one description of the
# blocks that the chains, the stream and the fit object read, and the parts
# the libraries' calls are made from.

test_that("the parameter table names the draws, the acceptance rates and the stream's uniforms", {
  ns <- asNamespace("Corvane")
  for (which in c("short", "plain")) {
    fit <- fixture_fit(which)
    tab <- ns$.ptcm_fit_parameters(fit)
    expect_identical(dimnames(fit$draws)[[3L]], ns$.ptcm_draw_names(tab), info = which)
    expect_identical(sum(tab$size), dim(fit$draws)[3L], info = which)
    expect_identical(colnames(fit$accept), ns$.ptcm_moves(), info = which)
    expect_identical(colnames(fit$internal$theta), tab$draws[[match("theta", tab$name)]])
  }
  expect_identical(ns$.ptcm_draw_names(tab, "gamma"), character(0))
  expect_identical(ns$.ptcm_draw_names(tab, c("tau", "delta")), c("tau", "delta"))
  # every Metropolis block draws one uniform an iteration, an empty one too
  # (in a fresh process, whose stream count starts at 0)
  expect_identical(ns$.ptcm_uniforms_per_iter(), 3)
  got <- run_in_child(c(
    "d <- chain_data(); d$ngamma <- 0L; d$Z <- double(0)",
    "job <- chain_job(d); st <- chain_start(d); tun <- job$setup$tuning",
    "ns <- asNamespace('Corvane')",
    "ns$.ptcm_driver(d, 7L, 0L, st$theta, st$beta, double(0), st$tau, st$delta, st$scales,",
    "                tun$Sigma, tun$target, job$setup$prior)",
    "result <- ns$.ptcm_stream_position()"))
  expect_identical(got, 7 * 3)
})

test_that("the R parameter table and CorvaneExt's block table hold the same Metropolis blocks", {
  ns <- asNamespace("Corvane")
  tab <- ns$.ptcm_blocks()
  moves <- tab[tab$move == "metropolis", , drop = FALSE]
  ext <- ns$.ptcm_ext_blocks()
  # the same blocks in the order of an iteration (the rows of `accept` and
  # the proposal scales), the C++ row named as the R row is labelled
  expect_identical(gsub("-", "", moves$label), ext$name)
  expect_identical(ns$.ptcm_moves(), moves$name)
  # the uniforms each draws from Corvane's stream, which the stream count
  # of R/stream.R adds up; the Gibbs draws take none
  expect_identical(moves$uniforms, ext$uniforms)
  expect_true(all(tab$uniforms[tab$move != "metropolis"] == 0L))
  expect_identical(ns$.ptcm_uniforms_per_iter(), as.double(sum(ext$uniforms)))
})

test_that("the run set-up keeps data, model, rows and run apart and lays them out for a call", {
  ns <- asNamespace("Corvane")
  d <- chain_data()
  s <- ns$.ptcm_as_setup(c(d, threads = 2L, repeats = FALSE))
  expect_setequal(names(s$model), ns$.ptcm_model_fields)
  expect_identical(s$run, list(threads = 2L, repeats = FALSE))
  expect_false(any(c("nseg", "threads", "repeats") %in% names(s$data)))
  # the call's data: the flat list the libraries take, without run settings
  flat <- ns$.ptcm_call_data(s)
  expect_identical(flat[names(d)], d)
  expect_setequal(names(flat), names(d))
  expect_identical(ns$.ptcm_call_data(s, threads = 3L)$threads, 3L)
  # rows that repeat: the collapsed rows are a part of their own, and a call
  # on them keeps the spline set-up
  big <- d
  rep3 <- function(v, p) as.double(matrix(v, ncol = p)[rep(seq_len(d$n), 3), ])
  big[c("n", "time", "status", "gridindex", "X", "Z")] <-
    list(3L * d$n, rep(d$time, 3), rep(d$status, 3), rep(d$gridindex, 3),
         rep3(d$X, 2), rep3(d$Z, 1))
  g <- ns$.ptcm_collapse(c(big, engine = "grouped"))
  expect_identical(g$data$n, 3L * d$n)
  expect_identical(g$rows$n, length(d$time))
  expect_identical(g$rows$weights, rep(3, d$n))
  on_rows <- ns$.ptcm_call_data(g, rows = TRUE)
  expect_identical(on_rows$K, d$K)
  expect_identical(on_rows$time, d$time)
  expect_identical(ns$.ptcm_call_data(g)$n, 3L * d$n)
  # without observations: no rows, and what was decided on the data stays
  p <- ns$.ptcm_without_observations(g)
  expect_null(p$rows)
  expect_identical(p$run, g$run)
  expect_identical(p$data$n, 0L)
})

test_that("threads reach the libraries as an argument, never through the environment", {
  ns <- asNamespace("Corvane")
  cases <- list(list(n = 100L, threads = 8L, on_ext = FALSE),
                list(n = 16384L, threads = 1L, on_ext = FALSE),
                list(n = 16384L, threads = 2L, on_ext = TRUE),
                list(n = 16384L, threads = NULL, on_ext = FALSE))
  for (k in cases)
    expect_identical(ns$.ptcm_threaded(ns$.ptcm_as_setup(list(n = k$n)), k$threads),
                     k$on_ext, info = paste(k$n, k$threads))
  # forced onto the exact engine with threads on data large enough for
  # them, the call runs in CorvaneExt: the draws of Corvane's driver on one
  # thread, to the last bit (each in a fresh process, from the stream's
  # load-time state)
  run <- function(threads) run_in_child(c(
    "Sys.unsetenv('CORVANE_NUM_THREADS')",
    "d <- c(chain_data(n = 16384L), engine = 'exact')",
    "job <- chain_job(chain_data()); st <- chain_start(d); tun <- job$setup$tuning",
    "set.seed(4)",
    "r <- asNamespace('Corvane')$.ptcm_driver(d, 40L, 0L, st$theta, st$beta, st$gamma,",
    "  st$tau, st$delta, st$scales, tun$Sigma, tun$target, job$setup$prior,",
    sprintf("  threads = %dL)", threads),
    "result <- c(r, env = Sys.getenv('CORVANE_NUM_THREADS', NA))"))
  one <- run(1L)
  two <- run(2L)
  for (k in c("theta", "beta", "gamma", "tau", "delta", "accept"))
    expect_identical(two[[k]], one[[k]], info = k)
  expect_identical(two$engine, "exact")
  expect_true(sum(one$accept) > 0)
  expect_identical(two$env, NA_character_)
})
