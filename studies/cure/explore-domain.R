# Exploration of the set-up of the end of the spline domain: the six real
# data sets (covariates on the cure part) under candidate domain ends, time
# units, numbers of segments and penalty orders, 60 000 iterations x 4
# chains per fit.  The set-ups were tried in seven stages; report.R reads
# runs/explore1.rds .. explore7.rds into the tables "Set-up of the end of
# the domain" of results.md.
#   1  domain to the last event, the longest follow-up or 1.25 x the last
#      event; time units 30, 1, 0.001; third-order penalty
#   2  domain at or just after the last event; the time unit, 20 or 40
#      segments, penalty order 2 or 3 (the drops of this stage were measured
#      with the survival averaged over the wrong margin; report.R leaves
#      them out)
#   3  domain 0-10% after the last event, penalty orders 2 and 3, 20 and 40
#      segments
#   4  penalty orders 1 and 2, domain 2-5% after the last event, time units
#      0.1 to 30, 10 to 30 segments
#   5  domain to the longest follow-up (first- and second-order penalty) or
#      1.25 or 1.5 times it, time unit 1
#   6  smaller time units under the first-order penalty (0.01, 0.001,
#      0.0001), the domain ending 5% after the last event: in a small unit
#      the data's log baseline hazard lies nearer the fixed last spline
#      coefficient, so the fitted hazard need not rise steeply at the end of
#      the domain and F(t_end) is left free
#   7  time units 0.003 and 0.002, and 0.001 with the domain to 1.03 x the
#      last event
# Usage: Rscript studies/cure/explore-domain.R LIBDIR OUT.rds STAGE [CORES]
#   e.g. Rscript studies/cure/explore-domain.R .lib studies/cure/runs/explore6.rds 6
#   (3 to 6 min a stage on 15 cores)
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
stage <- as.integer(args[3L])
cores <- if (length(args) >= 4L) as.integer(args[4L]) else 15L
stages <- list(
  `1` = data.frame(ext = rep(c("1", "followup", "1.25"), 3),
                   time_max = rep(c(30, 1, 1e-3), each = 3), nseg = 20, ord = 3),
  `2` = rbind(
    data.frame(ext = 1, time_max = c(30, 1, 1e-3, 1e-5), nseg = 20, ord = 3),
    data.frame(ext = c(1.05, 1.1), time_max = 30, nseg = 20, ord = 3),
    data.frame(ext = c(1, 1.025, 1.05), time_max = 30, nseg = 40, ord = 3),
    data.frame(ext = c(1, 1.05), time_max = 30, nseg = 20, ord = 2)),
  `3` = rbind(
    data.frame(ext = 1, time_max = 30, nseg = 20, ord = 3),
    data.frame(ext = c(1.05, 1.1), time_max = 30, nseg = 20, ord = 3),
    data.frame(ext = c(1.05, 1.1), time_max = 30, nseg = 20, ord = 2),
    data.frame(ext = 1.05, time_max = 1, nseg = 20, ord = 2),
    data.frame(ext = 1.025, time_max = 30, nseg = 40, ord = 2)),
  `4` = rbind(
    data.frame(ext = c(1.02, 1.03), time_max = 1, nseg = 20, ord = 2),
    data.frame(ext = 1.05, time_max = c(0.1, 3), nseg = 20, ord = 2),
    data.frame(ext = 1.05, time_max = c(1, 30), nseg = 20, ord = 1),
    data.frame(ext = 1.05, time_max = 1, nseg = c(10, 30), ord = 2)),
  `5` = data.frame(ext = c("followup", "followup", "followup:1.25", "followup:1.5"),
                   time_max = 1, nseg = 20, ord = c(1, 2, 1, 1)),
  `6` = data.frame(ext = 1.05, time_max = c(1e-2, 1e-3, 1e-4), nseg = 20, ord = 1),
  `7` = data.frame(ext = c(1.05, 1.05, 1.03), time_max = c(3e-3, 2e-3, 1e-3), nseg = 20, ord = 1))
if (is.na(stage) || !as.character(stage) %in% names(stages))
  stop("STAGE must be one of 1 to ", length(stages))
res <- run_variants(study_data(), stages[[as.character(stage)]], cores = cores)
dir.create(dirname(args[2L]), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, args[2L])
