# Ctrl-C during a fit, with a real signal to a child R process.

# Starts `script` (lines) in a child Rscript with `args`; returns its pid.
start_child <- function(script, args) {
  f <- tempfile(fileext = ".R")
  writeLines(script, f)
  cmd <- sprintf("%s %s %s > /dev/null 2>&1 & echo $!",
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(f),
                 paste(shQuote(args), collapse = " "))
  as.integer(system(cmd, intern = TRUE))
}

wait_for <- function(path, seconds) {
  for (k in seq_len(seconds * 20)) if (file.exists(path)) return(TRUE) else Sys.sleep(0.05)
  FALSE
}

test_that("Ctrl-C stops a fit on many continuous rows within a second, in the pilot and the chains, sequential or on workers, with the stream counted", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(nzchar(Sys.which("Rscript")))
  lib <- deparse(dirname(system.file(package = "Corvane")))
  small <- c(
    "set.seed(5); m <- 200; u <- rexp(m); v <- rbinom(m, 1, 0.5)",
    "sdat <- data.frame(time = pmin(u, 2), status = as.integer(u < 2), v = v)",
    "small <- function() as.array(ptcm(survival::Surv(time, status) ~ v, data = sdat,",
    "  iter = 600, thin = 1, chains = 1, seed = 1, quiet = TRUE, control = ptcm_control(run_length = 'fixed')))")
  # the child: 3e5 rows on two continuous covariates (the fast engine),
  # then, after the interrupt, the stream count and a small fit
  child <- c(
    sprintf("suppressMessages(library(Corvane, lib.loc = %s))", lib),
    "a <- commandArgs(TRUE); out <- a[1]; flag <- a[2]; phase <- a[3]",
    "if (a[4] == 'multisession') future::plan(future::multisession, workers = 2)",
    "set.seed(1); n <- 3e5; x1 <- rnorm(n); x2 <- runif(n)",
    "t <- rexp(n, exp(0.3 * x1)); ce <- rexp(n, 0.3)",
    "d <- data.frame(time = pmin(t, ce), status = as.integer(t <= ce), x1 = x1, x2 = x2)",
    small,
    "if (phase == 'pilot') writeLines('', flag)",
    "r <- tryCatch(withCallingHandlers(",
    "  ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, iter = 1e5, chains = 2, seed = 3),",
    "  message = function(m) if (phase == 'chains' && grepl('^Sampling', conditionMessage(m)))",
    "    writeLines('', flag)), interrupt = function(e) class(e)[1])",
    "back <- as.double(Sys.time())",
    "pos <- asNamespace('Corvane')$.ptcm_stream_position()",
    "free <- if (a[4] == 'multisession') future::nbrOfFreeWorkers() else NA",
    "if (a[4] == 'multisession') future::plan(future::sequential)  # the next fit here",
    "res <- list(r = if (is.character(r)) r else 'finished', back = back, pos = pos,",
    "            free = free, draws = small())",
    "saveRDS(res, paste0(out, '.part')); file.rename(paste0(out, '.part'), out)")
  # a fresh process at the counted position makes the same small fit
  fresh <- c(
    sprintf("suppressMessages(library(Corvane, lib.loc = %s))", lib),
    "a <- commandArgs(TRUE); ns <- asNamespace('Corvane')",
    small,
    "ns$.ptcm_skip_uniforms(as.double(a[2]) / ns$.ptcm_uniforms_per_iter())",
    "saveRDS(small(), a[1])")
  cases <- data.frame(phase = c("pilot", "chains", "chains"),
                      plan = c("sequential", "sequential", "multisession"))
  if (!requireNamespace("future", quietly = TRUE)) cases <- cases[cases$plan == "sequential", ]
  for (k in seq_len(nrow(cases))) {
    phase <- cases$phase[k]
    out <- tempfile(fileext = ".rds")
    flag <- tempfile()
    pid <- start_child(child, c(out, flag, phase, cases$plan[k]))
    phase <- paste(phase, cases$plan[k])
    on.exit(tools::pskill(pid), add = TRUE)  # a fit the interrupt missed
    expect_true(wait_for(flag, 60), info = phase)
    Sys.sleep(if (cases$phase[k] == "pilot") 3 else 1)  # the pilot after the set-up
    sent <- as.double(Sys.time())
    tools::pskill(pid, tools::SIGINT)
    expect_true(wait_for(out, 60), info = phase)
    res <- readRDS(out)
    # stopped in the sampler (an interrupt in the R code between is one too)
    expect_true(res$r %in% c("corvane_interrupt", "interrupt"), info = phase)
    # the prompt back within about a second (loaded machines: some slack)
    expect_lt(res$back - sent, 1.5, label = paste(phase, "seconds to return"))
    # no worker left busy with a segment
    if (cases$plan[k] == "multisession") expect_identical(as.integer(res$free), 2L, info = phase)
    ref <- tempfile(fileext = ".rds")
    system2(file.path(R.home("bin"), "Rscript"),
            c(shQuote(local({f <- tempfile(fileext = ".R"); writeLines(fresh, f); f})),
              shQuote(ref), format(res$pos, scientific = FALSE)))
    expect_identical(res$draws, readRDS(ref), info = phase)
  }
})
