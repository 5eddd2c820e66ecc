# Candidate rules for the follow-up warning, measured on the replicates of
# coverage.R (their data regenerated from the replicate numbers, their
# coverage read from the coverage outputs) and on the real data sets: the
# data's own evidence of a plateau (followup_stats() in study-lib.R).
# Usage: Rscript studies/cure/followup-rule.R LIBDIR RUNS_DIR
#   reads the default fits' coverage outputs in RUNS_DIR, writes
#   RUNS_DIR/followup-rule.rds
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
dir <- args[2L]
files <- file.path(dir, c("coverage.rds", "coverage-light300.rds", "coverage-light1000.rds",
                          "coverage-heavy300.rds", "coverage-heavy1000.rds"))
runs <- do.call(c, lapply(files[file.exists(files)], function(f)
  lapply(readRDS(f), function(r) c(r, list(file = basename(f))))))
runs <- Filter(function(r) is.null(r$error), runs)
sim <- do.call(rbind, mclapply(runs, function(r) {
  d <- replicate_data(r$rep, r$n, r$cens)
  data.frame(file = r$file, n = r$n, cens = r$cens, rep = r$rep,
             t(r$cover), cure1 = r$cover_cure[[1L]], cure2 = r$cover_cure[[2L]],
             warned = isTRUE(r$warned), t(followup_stats(d$time, d$status)),
             share_last = if (is.null(r$share_last)) NA else r$share_last[["mean"]],
             check.names = FALSE)
}, mc.cores = 1))
real <- do.call(rbind, lapply(names(followup_sets()), function(nm) {
  s <- followup_sets()[[nm]]
  data.frame(set = nm, t(followup_stats(s[[1L]], as.numeric(s[[2L]]))))
}))
saveRDS(list(sim = sim, real = real), file.path(dir, "followup-rule.rds"))
