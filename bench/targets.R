# The two large default fits the package is held to, each a default ptcm()
# fit on future::plan(multisession, workers = 4):
#   registry    N registry-like rows (age group, sex, stage, period in the
#               long-term part; stage and age group in the short-term part;
#               times in days), the data of bench/fit-scale.R;
#   continuous  N rows with age and a marker as continuous covariates in both
#               parts (no two rows alike), the same data as fit-scale.R's
#               continuous workload, fitted with the defaults.
# Reports wall time, its stages, the engine and the iterations run, the
# peak memory of the session and the sum over the session and the four
# workers, and convergence (largest R-hat, smallest bulk and tail ESS of
# summary()'s table).  One build per call; run it for two builds one after
# the other to compare them in the same run.
# Usage: Rscript bench/targets.R LIBDIR KIND N [LABEL] [SEED]   (SEED default 1)
# Appends one row to bench/targets.md.
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))), "frames.R"))
lib <- normalizePath(args[1])
kind <- match.arg(args[2], c("registry", "continuous"))
n <- as.integer(args[3])
label <- if (length(args) >= 4) args[4] else basename(lib)
fit_seed <- if (length(args) >= 5) as.integer(args[5]) else 1L
use_build(lib)

dat <- if (kind == "registry") registry_frame(n) else continuous_frame(n)
plan(multisession, workers = 4)
invisible(future.apply::future_lapply(1:4, function(i) Sys.getpid()))  # workers up
cat("0", file = "/proc/self/clear_refs")
load0 <- unname(read.table("/proc/loadavg")[[1]])
t0 <- proc.time()[["elapsed"]]
fit <- if (kind == "registry") {
  ptcm(Surv(days, status) ~ age + sex + stage + period, data = dat, short = ~ stage + age,
       seed = fit_seed, quiet = TRUE)
} else {
  ptcm(Surv(days, status) ~ age + sex + marker, data = dat, short = ~ age + marker,
       seed = fit_seed, quiet = TRUE)
}
total <- proc.time()[["elapsed"]] - t0
session_peak <- kb("VmHWM")
workers_peak <- unlist(future.apply::future_lapply(1:4, function(i) {
  v <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", v))
}))
s <- summary(fit)
tab <- do.call(rbind, lapply(s[c("long", "short", "tau", "cure")], function(x)
  if (is.data.frame(x) && "Rhat" %in% names(x)) x[, c("Rhat", "Bulk_ESS", "Tail_ESS")]))
tm <- fit$timing
ess <- min(tab$Bulk_ESS, na.rm = TRUE)
row <- sprintf("| %s | %s | %d | %s | %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.3f | %.0f | %.0f | %.2f | %.1f |",
               label, kind, n, fit$sampler$engine %||% "exact", fit$sampler$iter %||% NA_integer_,
               total, tm$pilot, max(tm$chains), session_peak / 1024,
               (session_peak + sum(workers_peak)) / 1024, max(tab$Rhat, na.rm = TRUE), ess,
               min(tab$Tail_ESS, na.rm = TRUE), ess / total, load0)
cat(row, "\n")
cat("run-length checks at", fit$sampler$run$checks, "\n")
cat(sprintf("seconds: pilots %.1f, chains %.1f, total %.1f\n", tm$pilot, max(tm$chains), total))
out <- "bench/targets.md"
if (!file.exists(out))
  writeLines(c("# The large default fits",
               "",
               "Produced by `Rscript bench/targets.R LIBDIR KIND N LABEL`: a default ptcm() fit on 4 multisession workers (registry: `Surv(days, status) ~ age + sex + stage + period, short = ~ stage + age`; continuous: `~ age + sex + marker, short = ~ age + marker`, age and marker continuous). Seconds of wall time; memory in MB (peak resident size of the session, and the session's plus the four workers' peaks); convergence from summary()'s table; ESS/s the smallest bulk ESS per second of the whole fit; load the 1-minute load average at the start (15 cores).",
               "",
               "| build | data | n | engine | iterations | total s | pilots s | slowest chain s | session peak MB | session + workers MB | max R-hat | min bulk ESS | min tail ESS | ESS/s | load |",
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"), out)
cat(row, "\n", file = out, append = TRUE, sep = "")
plan(sequential)
