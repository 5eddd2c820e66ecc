# How large a data set fits in how long: a default ptcm() fit of
# registry-like data (age group, sex, stage and period of diagnosis in the
# long-term part, stage and age group in the short-term part; times in
# days) on 4 worker processes, with the end-to-end time, its stages, the
# peak memory of the session and of the workers, and convergence (largest
# R-hat, smallest bulk and tail ESS of summary()'s table).  Also times
# predict() on the fitted rows and summary().
# Usage: Rscript bench/fit-scale.R LIBDIR N [ITER [continuous]]
#   ITER: iterations per chain (default: ptcm()'s default; "default" keeps
#   it); with ITER the run still stops once converged.
#   continuous: age and a marker as continuous covariates in both parts
#   (no two rows alike), a fixed run of ITER iterations after a pilot run of
#   1000, one thread per chain, to see how far such data get in a given time.
# Appends one row to bench/fit-scale.md.
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))), "frames.R"))
lib <- normalizePath(if (length(args) >= 1) args[1] else ".lib")
n <- as.integer(if (length(args) >= 2) args[2] else 100000)
iter <- if (length(args) >= 3 && args[3] != "default") as.integer(args[3]) else NULL
continuous <- length(args) >= 4 && args[4] == "continuous"
use_build(lib)

dat <- if (continuous) continuous_frame(n) else registry_frame(n)
plan(multisession, workers = 4)
invisible(future.apply::future_lapply(1:4, function(i) Sys.getpid()))  # workers up
cat("0", file = "/proc/self/clear_refs")
rss0 <- kb("VmRSS")
t0 <- proc.time()[["elapsed"]]
fit <- if (continuous) {
  ptcm(Surv(days, status) ~ age + sex + marker, data = dat, short = ~ age + marker,
       seed = 1, quiet = TRUE, iter = iter, thin = 10,
       control = ptcm_control(run_length = "fixed", pilot_iter = 1000, threads = 1))
} else {
  ptcm(Surv(days, status) ~ age + sex + stage + period, data = dat,
       short = ~ stage + age, seed = 1, quiet = TRUE,
       iter = if (is.null(iter)) formals(ptcm)$iter else iter)
}
total <- proc.time()[["elapsed"]] - t0
peak_fit <- kb("VmHWM")
cat(sprintf("n %d: fit %.0f s (pilots %.0f s, slowest chain %.0f s, %.3f ms per iteration), %d iterations, engine %s, segments of %d, session peak %.0f MB\n",
            n, total, fit$timing$pilot, max(fit$timing$chains),
            1000 * max(fit$timing$chains) / fit$sampler$iter, fit$sampler$iter,
            fit$sampler$engine %||% "exact", fit$sampler$run$segment %||% NA_integer_,
            peak_fit / 1024))
workers_peak <- unlist(future.apply::future_lapply(1:4, function(i) {
  v <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", v))
}))
t1 <- proc.time()[["elapsed"]]
s <- summary(fit)
t_summary <- proc.time()[["elapsed"]] - t1
t1 <- proc.time()[["elapsed"]]
p <- predict(fit, type = "cure")
t_predict <- proc.time()[["elapsed"]] - t1
peak_all <- kb("VmHWM")
tab <- do.call(rbind, lapply(s[c("long", "short", "tau", "cure")], function(x)
  if (is.data.frame(x) && "Rhat" %in% names(x)) x[, c("Rhat", "Bulk_ESS", "Tail_ESS")]))
tm <- fit$timing
row <- sprintf("| %d | %d | %d | %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.3f | %.0f | %.0f | %.1f | %.1f |",
               n, sum(dat$status), nrow(unique(dat[, -(1:2)])), fit$sampler$iter %||% NA_integer_,
               total, tm$pilot, max(tm$chains), rss0 / 1024, peak_fit / 1024,
               max(workers_peak) / 1024, max(tab$Rhat, na.rm = TRUE),
               min(tab$Bulk_ESS, na.rm = TRUE), min(tab$Tail_ESS, na.rm = TRUE),
               t_summary, t_predict)
cat(row, "\n")
out <- "bench/fit-scale.md"
if (!file.exists(out))
  writeLines(c("# Default fits of registry-like data on 4 worker processes",
               "",
               "Produced by `Rscript bench/fit-scale.R LIBDIR N`: ptcm(Surv(days, status) ~ age + sex + stage + period, short = ~ stage + age) with default settings (4 chains on a future multisession plan with 4 workers). Seconds of wall time; memory in MB (peak resident size of the session, VmHWM, and of the busiest worker); convergence from summary()'s table.",
               "",
               "| n | events | covariate patterns | iterations | total s | pilots s | slowest chain s | session before MB | session peak MB | worker peak MB | max R-hat | min bulk ESS | min tail ESS | summary() s | predict() s |",
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"), out)
cat(row, "\n", file = out, append = TRUE, sep = "")
plan(sequential)
