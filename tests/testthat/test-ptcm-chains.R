# Chains in segments, stream positions, plans, progress, run length.

test_that("a chain in segments and a pilot in pieces equal one long driver call, bit for bit", {
  skip_on_cran()
  # In two fresh processes, so that both start from the stream's load-time
  # state: one long call of 1000 iterations, and the same chain as segments
  # of 300, 300, 300 and 100 iterations placed one after another, the
  # middle two each split into calls of at most 70 iterations.
  common <- c("d <- chain_data(); job <- chain_job(d, thin = 7L, warmup = 20L)",
              "st <- chain_start(d)",
              "ns <- asNamespace('Corvane')")
  long <- run_in_child(c(common,
    ".Random.seed <- st$rng",
    "r <- ns$.ptcm_driver(d, 1000L, 0L, st$theta, st$beta, st$gamma, st$tau, st$delta,",
    "                     st$scales, job$setup$tuning$Sigma, job$setup$tuning$target, job$setup$prior)",
    "set.seed(9, kind = 'Mersenne-Twister')",
    "p <- ns$.ptcm_driver(d, 1000L, 0L, st$theta, st$beta, st$gamma, st$tau, st$delta,",
    "                     st$scales, job$setup$tuning$Sigma, job$setup$tuning$target, job$setup$prior)",
    "result <- list(r = r, p = p, pos = ns$.ptcm_stream_position())"))
  segs <- run_in_child(c(common,
    "out <- list(); state <- st; first <- 1L",
    "for (len in c(300L, 300L, 300L, 100L)) {",
    "  seg <- list(chain = 1L, first = first, niter = len, keep_from = 21, adapt_to = 0,",
    "              position = 3 * (first - 1), period = 3e6,",
    "              max_call = if (first %in% c(301L, 601L)) 70L else Inf)",
    "  s <- ns$.ptcm_run_segment(job, seg, state)",
    "  out[[length(out) + 1L]] <- s; state <- s$state; first <- first + len",
    "}",
    "set.seed(9, kind = 'Mersenne-Twister')",
    "p <- ns$.ptcm_pilot_run(d, 1000L, st, st$scales, job$setup$tuning$Sigma, job$setup$tuning$target, job$setup$prior,",
    "                        seglen = 130L, picks = c(501L, 1000L))",
    "result <- list(out = out, p = p, pos = ns$.ptcm_stream_position())"))
  r <- long$r
  kept <- unlist(lapply(segs$out, `[[`, "iter"))
  expect_identical(kept, seq.int(27L, 1000L, by = 7L))
  expect_identical(do.call(rbind, lapply(segs$out, `[[`, "theta")), t(r$theta[, kept]))
  expect_identical(do.call(rbind, lapply(segs$out, `[[`, "beta")), t(r$beta[, kept, drop = FALSE]))
  expect_identical(do.call(rbind, lapply(segs$out, `[[`, "gamma")), t(r$gamma[, kept, drop = FALSE]))
  expect_identical(unlist(lapply(segs$out, `[[`, "tau")), r$tau[kept + 1L])
  expect_identical(unlist(lapply(segs$out, `[[`, "delta")), r$delta[kept + 1L])
  last <- segs$out[[4L]]$state
  expect_identical(last$theta, r$theta[, 1000L])
  expect_identical(last$tau, r$tau[1001L])
  expect_identical(last$acc_total, as.double(rowSums(r$accept)))
  expect_identical(do.call(rbind, lapply(segs$out, `[[`, "acc_cum")),
                   apply(r$accept, 1L, cumsum)[kept, ] + 0)
  expect_true(all(is.na(vapply(segs$out, `[[`, 0, "first_bad"))))
  # the pilot: its kept spline draws, acceptance, last state and chain starts
  p <- long$p
  expect_identical(segs$p$theta, t(p$theta[, 201:1000]))
  expect_identical(segs$p$accept, rowMeans(p$accept[, 201:1000]))
  expect_identical(segs$p$state$theta, p$theta[, 1000L])
  expect_identical(segs$p$starts[[1L]]$beta, p$beta[, 501L])
  expect_identical(segs$p$starts[[2L]]$delta, p$delta[1001L])
  # the stream was counted through every call
  expect_identical(segs$pos, long$pos)
})

test_that("segments are placed at the positions the fit chooses, in every process", {
  ns <- asNamespace("Corvane")
  pos <- ns$.ptcm_stream_position()
  # ahead: the stream is moved forward to the position
  got <- ns$.ptcm_seek_stream(pos + 30, 600)
  expect_identical(got, pos + 30)
  expect_identical(ns$.ptcm_stream_position(), pos + 30)
  # behind: the same place in the next copy of the layout
  got <- ns$.ptcm_seek_stream(pos, 600)
  expect_identical(got, pos + 600)
  expect_identical(ns$.ptcm_stream_position(), pos + 600)
  # skipping uniforms leaves R's generator untouched and counts three draws
  # an iteration
  set.seed(1)
  r <- .Random.seed
  ns$.ptcm_skip_uniforms(50)
  expect_identical(.Random.seed, r)
  expect_identical(ns$.ptcm_stream_position(), pos + 750)
  # adaptation phase: calls that end at 200, 600, 1400, ..., then the rest
  expect_identical(ns$.ptcm_pieces(1, 5000, 3000), c(200, 400, 800, 1600, 2000))
  expect_identical(ns$.ptcm_pieces(1001, 1000, 1200), c(200, 800))
  expect_identical(ns$.ptcm_pieces(1, 800, 0), 800)
  # a later adaptation phase, after iteration 4000, over two segments
  expect_identical(ns$.ptcm_pieces(4001, 1000, 6000, 4000), c(200, 400, 400))
  expect_identical(ns$.ptcm_pieces(5001, 2000, 6000, 4000), c(400, 600, 1000))
  # calls of at most max_len iterations where the kernel is fixed; a call
  # that adapts is never split
  expect_identical(ns$.ptcm_pieces(1, 5000, 3000, 0, 1500), c(200, 400, 800, 1600, 1500, 500))
  expect_identical(ns$.ptcm_pieces(1, 3800, 3000, 0, 300), c(200, 400, 800, 1600, 300, 300, 200))
  expect_identical(ns$.ptcm_pieces(1, 3000, 6000, 4000, 1000), c(1000, 1000, 1000))
  expect_identical(ns$.ptcm_pieces(4001, 1000, 6000, 4000, 100), c(200, 400, 400))
  expect_identical(ns$.ptcm_kept_positions(1, 100, 20, 7, 21), seq.int(27L, 97L, 7L))
})

test_that("workers get a fit's data once, from its file or else with the segment", {
  skip_on_cran()
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  ns <- asNamespace("Corvane")
  d <- chain_data()
  job <- chain_job(d, thin = 7L, warmup = 20L)
  st <- chain_start(d)
  keys <- c("iter", "theta", "beta", "tau", "acc_cum", "state")
  seg_at <- function(pos, chain = 1L)
    list(chain = chain, first = 1L, niter = 300L, keep_from = 21, adapt_to = 200,
         position = pos, period = 3e6)
  # fresh workers, whose streams stand at their start, like that of a fresh
  # process running the same segment
  future::plan(future::sequential)
  future::plan(future::multisession, workers = 2)
  lib <- ns$.ptcm_lib_paths()
  for (how in c("file", "no file")) {
    pos <- if (how == "file") 3e4 else 6e4
    pending <- new.env()
    if (how == "no file") pending$share <- list(id = "a fit", file = tempfile())
    out <- ns$.ptcm_run_futures(job, list(seg_at(pos), seg_at(pos + 3000, 2L)), list(st, st),
                                pending, lib)
    here <- run_in_child(c(
      "d <- chain_data(); job <- chain_job(d, thin = 7L, warmup = 20L); st <- chain_start(d)",
      sprintf("seg <- list(chain = 1L, first = 1L, niter = 300L, keep_from = 21, adapt_to = 200, position = %.0f, period = 3e6)", pos),
      "result <- asNamespace('Corvane')$.ptcm_run_segment(job, seg, st)"))
    expect_identical(out[[1L]][keys], here[keys], info = how)
    if (how == "file") {
      file <- pending$share$file
      expect_true(file.exists(file))
      ns$.ptcm_unshare_data(pending)
      expect_false(file.exists(file))
    }
  }
})

# The same small fit, in a fresh process under the given plan; `stages`:
# the iterations at which the spline covariance is learnt from the chains'
# warm-up, and the length of the adaptation after each.
plan_fit <- function(plan, stages = NULL) {
  run_in_child(c(
    "d <- ptcm_small()",
    plan,
    if (!is.null(stages))
      sprintf("assignInNamespace('.ptcm_warmup_stages', function(...) %s, 'Corvane')",
              deparse(stages)),
    "f <- ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ z, iter = 900,",
    sprintf("          warmup = %d, thin = 3, chains = 3, seed = 21, quiet = TRUE,",
            if (is.null(stages)) 300L else 600L),
    "          control = ptcm_control(pilot_iter = 300, pilot_runs = 2,",
    sprintf("                                 segment = %d))", if (is.null(stages)) 200L else 100L),
    "result <- list(draws = f$draws, offsets = f$sampler$offsets, accept = f$accept,",
    "               stages = f$sampler$run$stages, Sigma = f$sampler$Sigma)"),
    timeout = 180)
}

test_that("one seed gives one fit under every plan and number of workers", {
  skip_on_cran()
  skip_if_not_installed("future")
  seq_fit <- plan_fit("future::plan(future::sequential)")
  expect_false(anyNA(seq_fit$draws))
  expect_false(identical(seq_fit$draws[, 1, 1], seq_fit$draws[, 2, 1]))
  # The package was attached with lib.loc only: the workers load it from there.
  plans <- c(multisession = "future::plan(future::multisession, workers = 2)",
             multicore = "future::plan(future::multicore, workers = 2)",
             cluster = "future::plan(future::cluster, workers = 2)",
             batchtools = paste("options(future.cache.path = file.path(tempdir(), '.future'));",
                                "future::plan(future.batchtools::batchtools_multicore, workers = 2)"))
  for (p in names(plans)) {
    if (p %in% c("multicore", "batchtools") && !future::supportsMulticore()) next
    if (p == "batchtools" && !requireNamespace("future.batchtools", quietly = TRUE)) next
    other <- plan_fit(plans[[p]])
    expect_identical(other$draws, seq_fit$draws, info = p)
    expect_identical(other$offsets, seq_fit$offsets, info = p)
    expect_identical(other$accept, seq_fit$accept, info = p)
  }
  # with the spline covariance learnt again in the chains' warm-up
  st <- list(at = c(200, 400), adapt = 100)
  seq_st <- plan_fit("future::plan(future::sequential)", st)
  expect_identical(vapply(seq_st$stages, `[[`, 0, "iter"), c(200, 400))
  expect_false(identical(seq_st$Sigma, seq_fit$Sigma))
  other <- plan_fit(plans[["multisession"]], st)
  expect_identical(other$draws, seq_st$draws)
  expect_identical(other$Sigma, seq_st$Sigma)
})

test_that("progress is reported under sequential and multisession plans, and silenced by quiet", {
  skip_if_not_installed("future")
  withr::defer(future::plan(future::sequential))
  d <- ptcm_small()
  for (p in c("sequential", "multisession")) {
    if (p == "multisession") future::plan(future::multisession, workers = 2)
    else future::plan(future::sequential)
    steps <- list()
    withCallingHandlers(muffle_convergence(
      ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 1000, chains = 2, thin = 1,
           seed = 1, control = ptcm_control(pilot_iter = 200, pilot_runs = 1, segment = 250))),
      progression = function(c) steps[[length(steps) + 1L]] <<- c,
      message = function(m) invokeRestart("muffleMessage"))
    type <- vapply(steps, function(s) s$type, "")
    expect_identical(type, c("initiate", rep("update", 4L), "finish"), info = p)
    expect_identical(steps[[1L]]$steps, 2000, info = p)
    upd <- steps[type == "update"]
    expect_identical(vapply(upd, function(s) s$amount, 0), rep(500, 4L), info = p)
    expect_match(conditionMessage(upd[[1L]]), "^250 of at most 1000 iterations per chain, (at most|less than) .* left$", info = p)
  }
  got <- FALSE
  withCallingHandlers(ptcm_quick(data = d, iter = 300),
                      progression = function(c) got <<- TRUE)
  expect_false(got)
})

test_that("the time left shows with handlers that hide the message, sparingly", {
  hide <- progressr::handler_txtprogressbar
  cases <- list(list(hide, TRUE), list(progressr::handler_txtprogressbar(char = "*"), TRUE),
                list(progressr::handler_progress, FALSE), list(progressr::handler_cli, FALSE),
                list(list(progressr::handler_progress, hide), TRUE), list(list(), FALSE))
  for (k in seq_along(cases))
    expect_identical(asNamespace("Corvane")$.ptcm_handlers_hide_message(cases[[k]][[1]]),
                     cases[[k]][[2]], info = k)
  report <- function(sticky) {
    p <- asNamespace("Corvane")$.ptcm_progress(steps = 10, enable = TRUE, sticky = sticky)
    got <- character(0)
    withCallingHandlers({
      # seconds into the run, and left: sticky at 1 (the first estimate), 31
      # and 120 (30 s or more later); not at 150 (30 s later, but less than
      # a quarter of the time spent), nor once less than 10 s remain
      for (t in list(c(1, 300), c(20, 280), c(31, 270), c(120, 200), c(150, 150),
                     c(200, 9), c(400, 5)))
        p(amount = 1, message = "m", elapsed = t[1], left = t[2])
    }, progression = function(c) if (c$type == "update")
      got <<- c(got, if (inherits(c, "sticky")) "sticky" else "plain"))
    got
  }
  expect_identical(report(TRUE), c("sticky", "plain", "sticky", "sticky", "plain", "plain", "plain"))
  expect_identical(report(FALSE), rep("plain", 7L))
})

test_that("workers left in doubt after an interrupt are started afresh or ended; others are kept", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/stat"))
  res <- run_in_child(c(
    "ns <- asNamespace('Corvane')",
    "alive <- function(p) { f <- sprintf('/proc/%d/stat', p)",
    "  file.exists(f) && !grepl(') Z ', readLines(f, warn = FALSE), fixed = TRUE) }",
    "pids <- function() sort(unlist(future::value(lapply(1:2, function(i)",
    "  future::future({ Sys.sleep(0.3); Sys.getpid() })))))",
    "drained <- function(expr, launching = FALSE, patience = 0.3) {",
    "  pending <- new.env(); f <- expr",
    "  pending$futures <- list(f); pending$last <- f; pending$launching <- launching",
    "  ns$.ptcm_drain(pending, patience = patience) }",
    "future::plan(future::multisession, workers = 2)",
    "w0 <- pids()",
    "drained(future::future(Sys.getpid()), patience = 10)",
    "w1 <- pids()",
    "drained(future::future({ Sys.sleep(60); 1 }))",
    "Sys.sleep(0.5); gone <- !vapply(w1, alive, NA)",
    "w2 <- pids()",
    "drained(future::future(1), launching = TRUE)",
    "w3 <- pids()",
    "fork_gone <- NA",
    "if (future::supportsMulticore()) {",
    "  future::plan(future::multicore, workers = 2)",
    "  pending <- new.env(); f <- future::future({ Sys.sleep(60); 1 }); pid <- f$job$pid",
    "  pending$futures <- list(f); ns$.ptcm_drain(pending, patience = 0.3)",
    # the signal takes a moment to land on a loaded machine
    "  t0 <- Sys.time(); while (alive(pid) && Sys.time() - t0 < 5) Sys.sleep(0.05)",
    "  fork_gone <- !alive(pid) }",
    "cl <- parallelly::makeClusterPSOCK(1)",
    "future::plan(future::cluster, workers = cl)",
    "drained(future::future({ Sys.sleep(2); 1 }))",
    "kept <- parallelly::isNodeAlive(cl[[1]])",
    "parallel::stopCluster(cl); future::plan(future::sequential)",
    "result <- list(w0 = w0, w1 = w1, gone = gone, w2 = w2, w3 = w3, kept = kept,",
    "               fork_gone = fork_gone)"))
  # a segment back in time leaves the workers as they were
  expect_identical(res$w1, res$w0)
  # one that is not back is ended with all the old workers; the next
  # future runs on new ones, and so after a launch that was cut short
  expect_true(all(res$gone))
  expect_length(intersect(res$w2, res$w1), 0L)
  expect_length(intersect(res$w3, res$w2), 0L)
  expect_length(res$w3, 2L)
  # a forked worker still in its segment is ended
  if (!is.na(res$fork_gone)) expect_true(res$fork_gone)
  # a cluster the caller made is left alone
  expect_true(res$kept)
})

test_that("the run stops when the target is reached, and says so; a fixed length runs to the end", {
  d <- ptcm_sim_data(n = 400)
  msgs <- character(0)
  f <- withCallingHandlers(
    ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, iter = 100000, chains = 2,
         thin = 10, seed = 3, control = ptcm_control(ess = 100, segment = 5000)),
    message = function(m) { msgs <<- c(msgs, conditionMessage(m)); invokeRestart("muffleMessage") })
  run <- f$sampler$run
  expect_identical(run$reason, "converged")
  expect_lt(run$iterations, 100000)
  expect_identical(run$iterations %% 5000, 0)
  expect_identical(f$sampler$iter, run$iterations)
  expect_identical(f$sampler$warmup, as.integer(run$iterations / 2))
  expect_identical(dim(f$draws)[1L], as.integer(run$iterations / 2 / 10))
  expect_match(msgs[1], "^Sampling 2 chains until converged, at most 100000 iterations each")
  expect_match(msgs[length(msgs)], "stopped when every reported quantity reached R-hat < 1.01 and bulk and tail ESS >= 100")
  s <- suppressWarnings(summary(f))
  expect_output(print(s), sprintf("Run: %d iterations per chain", run$iterations))
  # the same settings with a fixed length
  g <- muffle_convergence(
    ptcm(survival::Surv(time, status) ~ x1, data = d[1:100, ], iter = 20000, chains = 2,
         thin = 10, seed = 3, quiet = TRUE,
         control = ptcm_control(pilot_iter = 500, pilot_runs = 2, run_length = "fixed",
                                segment = 5000)))
  expect_identical(g$sampler$run$reason, "fixed")
  expect_identical(dim(g$draws)[1L], 1000L)
  expect_output(print(g), "fixed run\\s+length")
})
