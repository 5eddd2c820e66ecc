# Sixth look: smaller internal time units under the first-order penalty, the
# domain ending 5% after the last event.  In a small time unit the baseline
# log-hazard of the data lies nearer the fixed value of the last spline
# coefficient, so the fitted hazard need not rise steeply at the end of the
# domain and F(t_end) is left free.
# Usage: Rscript tools/cure-study/explore-domain6.R LIBDIR OUT.rds [CORES [second]]
#   second: time_max 0.003 and 0.002, and 0.001 with the domain to 1.03 x the last event
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()
variants <- if (length(args) >= 4L && args[4L] == "second") {
  data.frame(ext = c(1.05, 1.05, 1.03), time_max = c(3e-3, 2e-3, 1e-3), nseg = 20, ord = 1)
} else data.frame(ext = 1.05, time_max = c(1e-2, 1e-3, 1e-4), nseg = 20, ord = 1)
res <- run_variants(sets, variants, cores = if (length(args) >= 3L) as.integer(args[3L]) else 15L)
saveRDS(res, args[2L])
