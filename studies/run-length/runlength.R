# Run length by target: how often default fits end without a convergence
# warning, and how long they take, against today's fixed run length.
#
# Simulation from the model at n = 300 (the design of the cure-fraction
# study, studies/cure/coverage.R, light censoring):
#   x1 ~ N(0, 1), x2 ~ Bernoulli(0.5), z ~ N(0, 1); lambda = exp(0.2 + 0.5 x1
#   - 0.5 x2); promotion time with cumulative hazard t^1.5 exp(0.5 z);
#   censoring uniform on (4, 8).
# Two models for these data:
#   "parts":  ~ x1 + x2 for the cure part, ~ z for the short-term part;
#   "both":   x1 and x2 in both parts, z left out, the weakly identified case
#             (the same covariate on both parts).
# Two ways of fitting, each with the package defaults otherwise:
#   "target": the default run length (until R-hat < 1.01 and bulk and tail
#             ESS >= 400 for every reported quantity, at most `iter`);
#   "fixed":  run_length = "fixed", iter = 300000 (the former default).
# Every fit runs in its own process, sequentially (the default plan), many
# at a time, the two ways of fitting interleaved so that they share the
# machine's load; the CPU time of each fit is recorded beside its wall time
# (on a loaded machine the CPU time is what a fit takes on a free core).  A
# fit "warns" when summary() gives a corvane_convergence_warning.
# Usage: Rscript studies/run-length/runlength.R LIBDIR OUT.rds JOBS [CORES]
#   JOBS: comma-separated MODEL:MODE:NREP, e.g. both:target:100,both:fixed:50;
#   the results table goes to OUT.md.  JOBS "table" only writes the table
#   from an existing OUT.rds.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
suppressPackageStartupMessages({
  library(Corvane)
  library(parallel)
})
out <- args[2L]
write_table <- function(res, md) {
  ok <- do.call(rbind, res[vapply(res, function(r) is.null(r$error), NA)])
  nerr <- sum(!vapply(res, function(r) is.null(r$error), NA))
  rows <- lapply(split(ok, paste(ok$model, ok$mode)), function(g) data.frame(
    model = g$model[1], mode = g$mode[1], fits = nrow(g),
    no_warning = sprintf("%.0f%%", 100 * mean(!g$warn)),
    converged = sprintf("%.0f%%", 100 * mean(g$reason == "converged")),
    cpu = sprintf("%.1f", mean(g$cpu)), wall = sprintf("%.1f", mean(g$seconds)),
    iter = sprintf("%.0f", mean(g$iterations)),
    iter_q = paste(format(stats::quantile(g$iterations, c(0.5, 0.9, 1)), scientific = FALSE,
                          trim = TRUE), collapse = " / "),
    worst_rhat = sprintf("%.3f", max(g$max_rhat)),
    min_ess = sprintf("%.0f", min(g$min_ess))))
  tab <- do.call(rbind, rows)
  writeLines(c(
    "# Run length by target against the fixed run length", "",
    "Made by `Rscript studies/run-length/runlength.R LIBDIR OUT.rds JOBS` (see the script for the",
    "design). `no warning`: share of fits whose summary() gives no convergence warning;",
    "`converged`: share that stopped on the target; CPU and wall seconds per fit (every fit",
    "sequential, many fits at a time on a shared machine, so the CPU time is the time on a",
    "free core); iterations per chain: mean, and median / 90% / largest.",
    if (nerr) sprintf("%d fits ended with an error.", nerr), "",
    "| model | run length | fits | no warning | converged | CPU s | wall s | iterations per chain | median / 90% / max | worst R-hat | smallest ESS |",
    "|---|---|---|---|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |", tab$model, tab$mode,
            tab$fits, tab$no_warning, tab$converged, tab$cpu, tab$wall, tab$iter, tab$iter_q,
            tab$worst_rhat, tab$min_ess)), md)
  invisible(tab)
}
md <- sub("\\.rds$", ".md", out)
if (identical(args[3L], "table")) {
  print(write_table(readRDS(out), md), row.names = FALSE)
  quit(save = "no")
}
work <- do.call(rbind, lapply(strsplit(strsplit(args[3L], ",")[[1L]], ":"), function(x)
  data.frame(model = x[1L], mode = x[2L], rep = seq_len(as.integer(x[3L])))))
cores <- if (length(args) >= 4L) as.integer(args[4L]) else 15L
set.seed(1)
work <- work[sample(nrow(work)), ]

simulate <- function(n, seed) {
  set.seed(seed)
  x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.5); z <- rnorm(n)
  lambda <- exp(0.2 + 0.5 * x1 - 0.5 * x2)
  u <- runif(n)
  cured <- u <= exp(-lambda)
  Fu <- pmin(-log(u) / lambda, 1 - 1e-12)
  t_ev <- ifelse(cured, Inf, (-log1p(-Fu) / exp(0.5 * z))^(1 / 1.5))
  C <- runif(n, 4, 8)
  data.frame(time = pmin(t_ev, C), status = as.integer(t_ev <= C), x1 = x1, x2 = x2, z = z)
}

one <- function(j) {
  model <- work$model[j]
  mode <- work$mode[j]
  r <- work$rep[j]
  d <- simulate(300, 1000 + r)
  short <- if (model == "both") ~ x1 + x2 else ~ z
  t0 <- proc.time()
  f <- if (mode == "fixed")
    ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, short = short, seed = r,
         iter = 300000, quiet = TRUE, control = ptcm_control(run_length = "fixed"))
  else ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, short = short, seed = r,
            quiet = TRUE)
  el <- proc.time() - t0
  warned <- FALSE
  s <- withCallingHandlers(summary(f), corvane_convergence_warning = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  tab <- rbind(s$long, s$short, s$tau)
  data.frame(model = model, mode = mode, rep = r, warn = warned,
             seconds = el[["elapsed"]], cpu = el[["user.self"]] + el[["sys.self"]],
             iterations = f$sampler$run$iterations, reason = f$sampler$run$reason,
             max_rhat = max(tab$Rhat), min_ess = min(tab$Bulk_ESS, tab$Tail_ESS))
}
res <- mclapply(seq_len(nrow(work)), function(j)
  tryCatch(one(j), error = function(e) data.frame(model = work$model[j], mode = work$mode[j],
                                                   rep = work$rep[j], error = conditionMessage(e))),
  mc.cores = cores, mc.preschedule = FALSE)
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, out)
write_table(res, md)
ok <- do.call(rbind, res[vapply(res, function(r) is.null(r$error), NA)])
for (g in split(ok, paste(ok$model, ok$mode)))
  cat(sprintf("%s/%s: %d fits, %.0f%% without warning, mean %.1f s wall, %.1f s CPU, mean %.0f iterations per chain\n",
              g$model[1], g$mode[1], nrow(g), 100 * mean(!g$warn), mean(g$seconds),
              mean(g$cpu), mean(g$iterations)))
