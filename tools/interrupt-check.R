# What Ctrl-C does to a running fit, in a real terminal, under the
# sequential, multisession and multicore plans.
#
# Each try starts an interactive R in a fresh tmux terminal, starts a long
# fit and, a given time after the chains started, sends either Ctrl-C to
# the terminal (the signal reaches the terminal's whole foreground process
# group: R and its workers) or SIGINT to the R process alone (as an IDE's
# interrupt does).  It records:
#  - the time from the signal to the prompt (the terminal is polled every
#    20 ms); a fit not back after 10 s counts as hung, and a second Ctrl-C
#    is sent;
#  - the processes of the group one second after the prompt (zombies, which
#    an init that does not reap would leave, not counted) and the CPU time
#    they used in that second;
#  - whether the workers were started afresh (other worker processes in the
#    group before and after the next fit);
#  - whether R's random-number state is the one from before the fit;
#  - the time and success of a small fit right after, without any reset;
#  - whether the count of the library's uniform stream stayed right: a short
#    driver run at the counted position, repeated in a fresh process that
#    moves its stream to the count, gives the same result.
# Usage: Rscript tools/interrupt-check.R LIBDIR [OUT.md] [TRIES]
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args)) args[1L] else ".lib")
out_md <- if (length(args) >= 2L) args[2L] else "tools/interrupt-check.md"
tries <- if (length(args) >= 3L) as.integer(args[3L]) else 5L
if (!nzchar(Sys.which("tmux"))) stop("tmux is needed (apt-get install tmux)")
work <- tempfile("corvane-int-")
dir.create(work)

setup <- file.path(work, "setup.R")
writeLines(c(
  sprintf("suppressPackageStartupMessages(library(Corvane, lib.loc = %s))", deparse(lib)),
  "ns <- asNamespace('Corvane')",
  "eval(parse(text = Sys.getenv('CORVANE_PLAN')))",
  "set.seed(1); before <- .Random.seed",
  "mel <- boot::melanoma; mel$years <- mel$time / 365.25; mel$death <- as.integer(mel$status == 1)",
  "long <- function() ptcm(survival::Surv(years, death) ~ sex + ulcer + log(thickness), data = mel,",
  "  iter = 2e7, thin = 1000, seed = 7, control = ptcm_control(run_length = 'fixed'))",
  "after <- function(res) {",
  "  rng_ok <- identical(.Random.seed, before)",
  "  t0 <- proc.time()[[3]]",
  "  f <- tryCatch(ptcm(survival::Surv(years, death) ~ sex, data = mel, iter = 2000, thin = 1,",
  "                     chains = 2, seed = 1, quiet = TRUE), error = function(e) e)",
  "  t_next <- proc.time()[[3]] - t0",
  "  d <- list(nseg = 2L, n = 0L, time = double(0), status = integer(0), X = double(0),",
  "            Z = double(0), nbeta = 0L, ngamma = 0L, xl = 0, xr = 1, ngrid = 4L,",
  "            grid = c(.1, .4, .6, .9), gridindex = integer(0), gridstep = .25, K = diag(5))",
  "  pos <- ns$.ptcm_stream_position()",
  "  set.seed(3)",
  "  probe <- ns$.ptcm_driver(d, 50L, 0L, c(0, 0, 0, 0, 10), double(0), double(0), 1, 1,",
  "    c(1, 1, 1), diag(4), c(.25, .3, .3), list(nu = 1, a_delta = 1, b_delta = 1, sd = 1))",
  "  saveRDS(list(rng_ok = rng_ok, t_next = t_next, ok_next = inherits(f, 'ptcm'),",
  "               err = if (inherits(f, 'error')) class(f)[1] else '', pos = pos, d = d,",
  "               probe = probe), res)",
  "  cat('AFTER DONE\\n')",
  "}"), setup)

count_right <- function(r) {
  script <- file.path(work, "count.R")
  res <- file.path(work, "count.rds")
  saveRDS(r, file.path(work, "last.rds"))
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(Corvane, lib.loc = %s))", deparse(lib)),
    "ns <- asNamespace('Corvane')",
    sprintf("r <- readRDS(%s)", deparse(file.path(work, "last.rds"))),
    "ns$.ptcm_skip_uniforms(r$pos / ns$.ptcm_uniforms_per_iter())",
    "set.seed(3)",
    "probe <- ns$.ptcm_driver(r$d, 50L, 0L, c(0, 0, 0, 0, 10), double(0), double(0), 1, 1,",
    "  c(1, 1, 1), diag(4), c(.25, .3, .3), list(nu = 1, a_delta = 1, b_delta = 1, sd = 1))",
    sprintf("saveRDS(identical(probe, r$probe), %s)", deparse(res))), script)
  system2(file.path(R.home("bin"), "Rscript"), script)
  readRDS(res)
}

tmux <- function(...) suppressWarnings(system2("tmux", c(...), stdout = TRUE, stderr = TRUE))
screen <- function(s) {
  x <- tmux("capture-pane", "-p", "-t", s)
  x[nzchar(trimws(x))]
}
now <- function() as.double(Sys.time())
state_of <- function(p) {
  f <- sprintf("/proc/%d/stat", p)
  if (!file.exists(f)) return(NA_character_)
  x <- tryCatch(suppressWarnings(readLines(f, warn = FALSE)), error = function(e) "")
  s <- strsplit(sub(".*\\) ", "", x), " ")[[1L]]
  if (length(s) < 13L) NA_character_ else s[1L]
}
ticks <- function(p) {
  f <- sprintf("/proc/%d/stat", p)
  x <- tryCatch(suppressWarnings(readLines(f, warn = FALSE)), error = function(e) "")
  s <- strsplit(sub(".*\\) ", "", x), " ")[[1L]]
  if (length(s) < 13L) NA_real_ else sum(as.double(s[12:13]))
}
group <- function(pgid) {
  p <- suppressWarnings(as.integer(system2("pgrep", c("-g", pgid), stdout = TRUE)))
  p <- setdiff(p, pgid)
  p[vapply(p, function(q) !identical(state_of(q), "Z") && !is.na(state_of(q)), NA)]
}

one_try <- function(plan, delay, to_group) {
  s <- sprintf("corvane-int-%d", Sys.getpid())
  res <- file.path(work, "res.rds")
  unlink(res)
  tmux("kill-session", "-t", s)
  tmux("new-session", "-d", "-s", s, "-x", "200", "-y", "50",
       shQuote(sprintf("env CORVANE_PLAN=%s %s --vanilla -q", shQuote(plan),
                       file.path(R.home("bin"), "R"))))
  on.exit(tmux("kill-session", "-t", s))
  Sys.sleep(0.5)
  tmux("send-keys", "-t", s, shQuote(sprintf("source(%s); fit <- long()", deparse(setup))), "Enter")
  for (i in 1:600) if (any(grepl("^Sampling", screen(s)))) break else Sys.sleep(0.1)
  Sys.sleep(delay)
  pgid <- as.integer(tmux("list-panes", "-t", s, "-F", shQuote("#{pane_pid}")))
  before <- group(pgid)
  t0 <- now()
  if (to_group) tmux("send-keys", "-t", s, "C-c") else tools::pskill(pgid, tools::SIGINT)
  back <- FALSE
  repeat {
    sc <- screen(s)
    if (length(sc) && identical(trimws(sc[length(sc)]), ">")) { back <- TRUE; break }
    if (now() - t0 > 10) break
    Sys.sleep(0.02)
  }
  secs <- now() - t0
  if (!back) {
    tmux("send-keys", "-t", s, "C-c")
    Sys.sleep(1)
  }
  kids <- group(pgid)
  c0 <- vapply(kids, ticks, 0)
  Sys.sleep(1)
  left <- group(pgid)
  busy <- sum(vapply(kids, ticks, 0) - c0, na.rm = TRUE) / 100  # those that ended: not counted
  tmux("send-keys", "-t", s, shQuote(sprintf("after(%s)", deparse(res))), "Enter")
  for (i in 1:1200) if (file.exists(res) && any(grepl("AFTER DONE", screen(s)))) break else Sys.sleep(0.1)
  r <- readRDS(res)
  later <- group(pgid)
  tmux("send-keys", "-t", s, shQuote("q('no')"), "Enter")
  Sys.sleep(0.5)
  data.frame(delay = delay, seconds = if (back) secs else NA, hung = !back,
             processes = length(left), cpu = busy,
             restarted = length(later) > 0L && length(intersect(before, later)) == 0L,
             rng = r$rng_ok, next_s = r$t_next, next_ok = r$ok_next, err = r$err,
             count = count_right(r))
}

cases <- data.frame(
  name = c("sequential, Ctrl-C in the terminal", "multisession (2), Ctrl-C in the terminal",
           "multisession (2), SIGINT to R alone", "multicore (2), Ctrl-C in the terminal"),
  plan = c("future::plan(future::sequential)",
           rep("future::plan(future::multisession, workers = 2)", 2),
           "future::plan(future::multicore, workers = 2)"),
  group = c(TRUE, TRUE, FALSE, TRUE))
delays <- round(seq(0.6, 4.2, length.out = tries), 2)
rows <- list()
for (k in seq_len(nrow(cases))) {
  tr <- do.call(rbind, lapply(delays, function(dl) one_try(cases$plan[k], dl, cases$group[k])))
  tr$case <- cases$name[k]
  print(tr)
  rows[[k]] <- tr
}
all <- do.call(rbind, rows)
rng <- function(x) if (all(is.na(x))) "-" else sprintf("%.2f to %.2f", min(x, na.rm = TRUE), max(x, na.rm = TRUE))
tab <- do.call(rbind, lapply(split(all, factor(all$case, levels = cases$name)), function(t)
  data.frame(case = t$case[1L], tries = nrow(t), hung = sum(t$hung), seconds = rng(t$seconds),
             processes = paste(unique(t$processes), collapse = "/"), cpu = max(t$cpu),
             restarted = sum(t$restarted), rng = all(t$rng), next_s = rng(t$next_s),
             next_ok = sum(t$next_ok), count = all(t$count))))
md <- c("# Ctrl-C during a fit", "",
        "Made by `Rscript tools/interrupt-check.R LIBDIR OUT TRIES` on the demo data (melanoma,",
        "3 covariates, 4 chains of up to 2e7 iterations), in an interactive R in a tmux terminal,",
        sprintf("%d tries per case, the signal %s s after the chains started.", tries,
                paste(delays, collapse = ", ")),
        "", "- `seconds`: from the signal to the prompt, lowest to highest;",
        "- `hung`: tries in which the prompt was not back within 10 s;",
        "- `processes`: other (non-zombie) processes of the terminal's group one second after",
        "  the prompt, and `CPU s` the most CPU time they used in that second (a multisession",
        "  plan keeps its 2 idle workers; after a restart there are none until the next fit);",
        "- `restarted`: tries after which the workers were started afresh (the interrupt found",
        "  the connection to a worker in doubt);",
        "- `next fit`: a small fit right after, without any reset by hand: its seconds and",
        "  how many of the tries it succeeded in;",
        "- `stream count`: the count of the library's uniform stream was right in every try.", "",
        "| case | tries | hung | seconds to prompt | processes | CPU s | restarted | RNG restored | next fit s | next fit ok | stream count |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
        sprintf("| %s | %d | %d | %s | %s | %.2f | %d | %s | %s | %d | %s |", tab$case, tab$tries,
                tab$hung, tab$seconds, tab$processes, tab$cpu, tab$restarted, tab$rng,
                tab$next_s, tab$next_ok, tab$count),
        "", sprintf("Load on the machine while it ran (1-minute load average at the end): %s.",
                    tryCatch(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L],
                             error = function(e) "unknown")))
writeLines(md, out_md)
