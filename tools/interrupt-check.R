# What Ctrl-C does to a running fit, under the sequential and the
# multisession plan.
#
# For each case a fresh R process (its own session and process group, as in
# a terminal) starts a long fit; once the chains run, SIGINT goes either to
# the whole process group, as Ctrl-C in a terminal does (the multisession
# workers get it too, and quit), or to the R process alone, as an IDE's
# interrupt does.  The child catches the interrupt and records:
#  - the time from the signal to its handler (the prompt would be back),
#  - whether R's random-number state is the one from before the fit,
#  - the CPU time its descendant processes (the workers) use in the second
#    after the interrupt, and how many there are,
#  - how long a small fit takes right after (when the workers quit, the fit
#    says so with a corvane_worker_error, and the reset it names is made
#    before the small fit), and
#  - a short driver run at the position where it counts the library's
#    uniform stream; a second fresh process moves its stream to that count
#    and makes the same run: the two agree only if the count stayed right.
# Usage: Rscript tools/interrupt-check.R LIBDIR [OUT.md]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args)) args[1L] else ".lib")
out_md <- if (length(args) >= 2L) args[2L] else "tools/interrupt-check.md"
work <- if (length(args) >= 3L) args[3L] else tempfile("corvane-int-")
dir.create(work)

child_code <- function(plan, res) c(
  sprintf("suppressPackageStartupMessages(library(Corvane, lib.loc = %s))", deparse(lib)),
  "ns <- asNamespace('Corvane')",
  plan,
  "set.seed(1); before <- .Random.seed",
  "mel <- boot::melanoma; mel$years <- mel$time / 365.25; mel$death <- as.integer(mel$status == 1)",
  "cpu <- function() { kids <- system('pgrep -g $(ps -o pgid= -p $PPID | tr -d \" \") 2>/dev/null', intern = TRUE)",
  "  kids <- setdiff(as.integer(kids), c(Sys.getpid(), as.integer(Sys.getenv('PPID', '0'))))",
  "  tick <- function(p) { f <- sprintf('/proc/%d/stat', p); if (!file.exists(f)) return(NA)",
  "    s <- strsplit(readLines(f, warn = FALSE), ' ')[[1]]; sum(as.double(s[14:15])) }",
  "  vapply(kids, tick, 0) }",
  "t_int <- NA",
  "r <- tryCatch(ptcm(survival::Surv(years, death) ~ sex + ulcer + log(thickness), data = mel,",
  "                   iter = 2e7, thin = 1000, seed = 7,",
  "                   control = ptcm_control(run_length = 'fixed')),",
  "              interrupt = function(e) { t_int <<- Sys.time(); NULL })",
  "c0 <- cpu(); Sys.sleep(1); c1 <- cpu()",
  "busy <- sum(c1 - c0, na.rm = TRUE) / 100",
  "rng_ok <- identical(.Random.seed, before)",
  "small <- function() ptcm(survival::Surv(years, death) ~ sex, data = mel, iter = 2000,",
  "                          thin = 1, chains = 2, seed = 1, quiet = TRUE)",
  "t0 <- proc.time()[[3]]",
  "reset <- FALSE",
  "f <- tryCatch(small(), corvane_worker_error = function(e) {",
  "  reset <<- TRUE; future::plan(future::sequential)",
  sprintf("  %s; small() })", plan),
  "t_next <- proc.time()[[3]] - t0",
  "pos <- ns$.ptcm_stream_position()",
  "d <- list(nseg = 2L, n = 0L, time = double(0), status = integer(0), X = double(0), Z = double(0),",
  "          nbeta = 0L, ngamma = 0L, xl = 0, xr = 1, ngrid = 4L, grid = c(.1, .4, .6, .9),",
  "          gridindex = integer(0), gridstep = .25, K = diag(5))",
  "set.seed(3)",
  "probe <- ns$.ptcm_driver(d, 50L, 0L, c(0, 0, 0, 0, 10), double(0), double(0), 1, 1, c(1, 1, 1),",
  "                         diag(4), c(.25, .3, .3), list(nu = 1, a_delta = 1, b_delta = 1, sd = 1))",
  sprintf("saveRDS(list(t_int = t_int, busy = busy, reset = reset, nkids = sum(!is.na(c1)), rng_ok = rng_ok, t_next = t_next, ok_next = !anyNA(f$draws), pos = pos, probe = probe, d = d), %s)",
          deparse(res)))

check_count <- function(r) {
  script <- file.path(work, "count.R")
  res <- file.path(work, "count.rds")
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(Corvane, lib.loc = %s))", deparse(lib)),
    "ns <- asNamespace('Corvane')",
    sprintf("r <- readRDS(%s)", deparse(file.path(work, "last.rds"))),
    "ns$.ptcm_skip_uniforms(r$pos / 3)",
    "set.seed(3)",
    "probe <- ns$.ptcm_driver(r$d, 50L, 0L, c(0, 0, 0, 0, 10), double(0), double(0), 1, 1, c(1, 1, 1),",
    "                         diag(4), c(.25, .3, .3), list(nu = 1, a_delta = 1, b_delta = 1, sd = 1))",
    sprintf("saveRDS(identical(probe, r$probe), %s)", deparse(res))), script)
  file.copy(r$file, file.path(work, "last.rds"), overwrite = TRUE)
  system2(file.path(R.home("bin"), "Rscript"), script)
  readRDS(res)
}

cases <- data.frame(
  name = c("sequential, Ctrl-C in a terminal", "multisession, Ctrl-C in a terminal",
           "multisession, interrupt of R alone"),
  plan = c("future::plan(future::sequential)",
           rep("future::plan(future::multisession, workers = 4)", 2)),
  group = c(TRUE, TRUE, FALSE), file = c("seq", "ms-group", "ms-main"))
rows <- list()
for (k in seq_len(nrow(cases))) {
  p <- cases$file[k]
  plans <- stats::setNames(cases$plan[k], p)
  res <- file.path(work, paste0(p, ".rds"))
  log <- file.path(work, paste0(p, ".log"))
  script <- file.path(work, paste0(p, ".R"))
  writeLines(child_code(plans[[p]], res), script)
  pid <- as.integer(system(sprintf("setsid %s %s > %s 2>&1 & echo $!",
                                   file.path(R.home("bin"), "Rscript"), script, log),
                           intern = TRUE))
  # wait until the chains run (the announcement is printed), then 3 s more
  for (i in 1:600) {
    if (file.exists(log) && any(grepl("^Sampling", readLines(log, warn = FALSE)))) break
    if (system2("/bin/kill", c("-0", pid), stderr = FALSE) != 0)
      stop("the fit in the child process ended early:\n",
           paste(readLines(log, warn = FALSE), collapse = "\n"))
    Sys.sleep(0.1)
  }
  Sys.sleep(3)
  t_kill <- Sys.time()
  system2("/bin/kill", c("-s", "INT", "--", if (cases$group[k]) paste0("-", pid) else pid))
  # A Ctrl-C in a terminal also reaches the workers; when the fit has not
  # returned 15 s later, a second Ctrl-C goes to the R process.
  second <- FALSE
  for (i in 1:150) { if (file.exists(res)) break; Sys.sleep(0.1) }
  if (!file.exists(res)) {
    second <- TRUE
    t_kill <- Sys.time()
    system2("/bin/kill", c("-s", "INT", pid))
  }
  for (i in 1:1200) { if (file.exists(res)) break; Sys.sleep(0.1) }
  if (!file.exists(res))
    stop("no result from the child process:\n", paste(readLines(log, warn = FALSE), collapse = "\n"))
  r <- readRDS(res)
  r$file <- res
  rows[[p]] <- data.frame(plan = cases$name[k],
                          second_ctrl_c = second,
                          seconds_to_prompt = round(as.double(difftime(r$t_int, t_kill, units = "secs")), 2),
                          rng_restored = r$rng_ok, processes = r$nkids,
                          cpu_seconds_after = round(r$busy, 2),
                          next_fit_seconds = round(r$t_next, 2), next_fit_ok = r$ok_next,
                          workers_reset = r$reset,
                          stream_count_right = check_count(r))
}
tab <- do.call(rbind, rows)
print(tab, row.names = FALSE)
md <- c("# Ctrl-C during a fit", "",
        "Made by `Rscript tools/interrupt-check.R LIBDIR` on the demo data (melanoma, 3 covariates,",
        "4 chains of up to 2e7 iterations); SIGINT sent to the fit's process group 3 s after the",
        "chains started. `processes`: other processes of the group one second after the interrupt",
        "(the multisession workers); `cpu_seconds_after`: CPU time they used in that second.", "",
        "`workers reset`: the next fit reported the quit workers with a `corvane_worker_error`",
        "and ran after `future::plan(future::sequential)` and the plan again.", "",
        "`second Ctrl-C`: the fit had not returned 15 s after the first signal and a second",
        "one went to the R process; the seconds to the prompt are then counted from it.", "",
        "| case | second Ctrl-C | seconds to prompt | RNG restored | processes | CPU s after | next fit s | next fit ok | workers reset | stream count right |",
        "|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %s | %.2f | %s | %d | %.2f | %.2f | %s | %s | %s |", tab$plan,
                tab$second_ctrl_c, tab$seconds_to_prompt,
                tab$rng_restored, tab$processes, tab$cpu_seconds_after, tab$next_fit_seconds,
                tab$next_fit_ok, tab$workers_reset, tab$stream_count_right))
writeLines(md, out_md)
