# Failed fits, starts and the limits around the chains.

test_that("failed fits are reported by summary() and print(), which never fail", {
  f <- ptcm_quick(iter = 200, chains = 2)
  expect_identical(Corvane:::.ptcm_fit_failures(f), character(0))
  cases <- list(
    "non-finite" = function(g) {
      g$draws[50:100, 2, ] <- NaN
      g$internal$beta[150:200, ] <- NaN
      g$sampler$run$nonfinite <- c(NA, 150)
      g
    },
    frozen = function(g) {
      g$accept[1, "theta"] <- 0
      g$draws[, , "tau"] <- 1.5
      g
    })
  expect_msg <- list("non-finite" = "chain 2 produced non-finite values \\(from iteration 150 on\\)",
                     frozen = "theta block never accepted a proposal after the warm-up in chain 1")
  for (nm in names(cases)) {
    g <- cases[[nm]](f)
    w <- NULL
    s <- withCallingHandlers(summary(g), corvane_convergence_warning = function(c) {
      w <<- conditionMessage(c)
      invokeRestart("muffleWarning")
    })
    expect_match(w, expect_msg[[nm]], info = nm)
    out <- capture.output(print(g))
    expect_true(any(grepl(expect_msg[[nm]], out)), info = nm)
  }
  g <- cases$frozen(f)
  expect_match(paste(Corvane:::.ptcm_fit_failures(g), collapse = "; "), "draws do not vary for tau")
  # non-finite draws leave the table empty instead of failing inside quantile()
  s <- suppressWarnings(summary(cases[["non-finite"]](f)))
  expect_true(all(is.na(s$long$Estimate)))
  expect_true(is.na(s$cure$estimate))
})

test_that("a start with a non-finite log-posterior is replaced or refused", {
  d <- chain_data()
  prior <- list(nu = 1, a_delta = 1e-4, b_delta = 1e-4, sd = 10)
  ok <- list(theta = c(rep(0, 8), 10), beta = c(0.2, 0), gamma = 0, tau = 1, delta = 1)
  bad <- ok
  bad$theta <- c(rep(800, 8), 10)   # the cumulative hazard overflows
  ns <- asNamespace("Corvane")
  set.seed(2)
  r <- .Random.seed
  pos <- ns$.ptcm_stream_position()
  expect_true(ns$.ptcm_start_finite(d, ok, prior))
  expect_false(ns$.ptcm_start_finite(d, bad, prior))
  expect_identical(.Random.seed, r)
  # each check moves the stream on by one iteration, as the fits' layout has it
  expect_identical(ns$.ptcm_stream_position(), pos + 6)
  expect_identical(ns$.ptcm_finite_start(d, ok, prior, FALSE), ok)
  flat <- ns$.ptcm_finite_start(d, bad, prior, FALSE)
  expect_true(ns$.ptcm_start_finite(d, flat, prior))
  err <- tryCatch(ns$.ptcm_finite_start(d, bad, prior, TRUE), error = function(e) e)
  expect_s3_class(err, "corvane_input_error")
  expect_identical(err$arg, "init")
})

test_that("the memory guard counts the kept draws and the pilots, which keep a bounded sample", {
  d <- ptcm_small()
  err <- tryCatch(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 1e6, thin = 10,
                       quiet = TRUE, control = ptcm_control(max_memory = 1e8)),
                  error = function(e) e)
  expect_s3_class(err, "corvane_input_error")
  expect_match(conditionMessage(err), "max_memory")
  # a long pilot keeps at most max_rows spline draws for the covariance
  cd <- chain_data()
  job <- chain_job(cd)
  st <- chain_start(cd)
  p <- Corvane:::.ptcm_pilot_run(cd, 5000L, st, st$scales, job$setup$tuning$Sigma,
                                 job$setup$tuning$target, job$setup$prior,
                                 seglen = 700L, max_rows = 300)
  expect_lte(nrow(p$theta), 300)
  expect_gt(nrow(p$theta), 250)
  expect_identical(p$nhalf, 4000)
})

test_that("a run that stops short of its target warns from ptcm(), quiet or not, with how far it got", {
  d <- ptcm_small()
  fit_with <- function(quiet, ...) {
    got <- list()
    f <- withCallingHandlers(
      ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 100, thin = 1, chains = 2,
           seed = 1, quiet = quiet, control = ptcm_control(pilot_iter = 200, pilot_runs = 1, ...)),
      corvane_convergence_warning = function(w) {
        got[[length(got) + 1L]] <<- w
        invokeRestart("muffleWarning")
      },
      corvane_extrapolation_warning = function(w) invokeRestart("muffleWarning"),
      message = function(m) invokeRestart("muffleMessage"))
    list(fit = f, warnings = got)
  }
  runs <- list(cap = fit_with(FALSE), fixed = fit_with(TRUE, run_length = "fixed"))
  stopped <- c(cap = "(the limit `iter`)", fixed = "(fixed run length)")
  for (nm in names(runs)) {
    r <- runs[[nm]]
    expect_length(r$warnings, 1L)
    w <- r$warnings[[1L]]
    expect_s3_class(w, "corvane_convergence_warning")
    msg <- conditionMessage(w)
    expect_match(msg, paste("after 100 iterations per chain", stopped[[nm]]), fixed = TRUE,
                 info = nm)
    # how far it got: the worst R-hat and effective sample size of the
    # quantities summary() tabulates
    s <- withCallingHandlers(summary(r$fit), corvane_convergence_warning = function(w2) {
      # a muffled fit-time warning is said again by summary()
      expect_identical(conditionMessage(w2), msg)
      invokeRestart("muffleWarning")
    })
    tab <- rbind(s$long, s$tau, s$cure_table[1L, ])
    worst_rhat <- max(tab$Rhat, na.rm = TRUE)
    worst_ess <- min(pmin(tab$Bulk_ESS, tab$Tail_ESS), na.rm = TRUE)
    expect_true(worst_rhat >= 1.01 && worst_ess < 400, info = nm)
    expect_match(msg, sprintf("Rhat at or above 1.01 for [^;]*\\(largest %.3f\\)", worst_rhat),
                 info = nm)
    expect_match(msg, sprintf("effective sample size below 400 for [^;]*\\(smallest %d\\)",
                              as.integer(floor(worst_ess))), info = nm)
    # print() states the problems without a second warning
    expect_no_warning(out <- capture.output(print(r$fit)))
    expect_true(any(grepl("the chains may not have converged", out)), info = nm)
  }
})

test_that("ptcm() checks its chains from the fit without calling a method of it", {
  ns <- asNamespace("Corvane")
  seen <- new.env()
  seen$called <- character(0)
  for (m in c("summary.ptcm", "print.ptcm", "predict.ptcm"))
    suppressMessages(trace(m, tracer = substitute(assign("called", c(E$called, M), envir = E),
                                                  list(E = seen, M = m)),
                           where = ns, print = FALSE))
  on.exit(for (m in c("summary.ptcm", "print.ptcm", "predict.ptcm"))
    suppressMessages(untrace(m, where = ns)))
  ws <- list()
  fit <- withCallingHandlers(
    ptcm(survival::Surv(time, status) ~ x1 + x2, data = ptcm_small(), iter = 200, thin = 1,
         chains = 2, seed = 1, quiet = TRUE,
         control = ptcm_control(pilot_iter = 200, pilot_runs = 2, run_length = "fixed")),
    corvane_warning = function(w) {
      ws[[length(ws) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_identical(seen$called, character(0))
  # the convergence warning of the fit is the one summary() gives
  conv <- Filter(function(w) inherits(w, "corvane_convergence_warning"), ws)
  s <- withCallingHandlers(summary(fit), corvane_warning = function(w)
    invokeRestart("muffleWarning"))
  expect_identical(length(conv) > 0L, length(s$problems) > 0L)
  if (length(conv)) expect_identical(conv[[1L]]$problems, s$problems)
})
