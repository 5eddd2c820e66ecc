# Fifth look: the spline domain ending at the longest follow-up (first- and
# second-order penalty) or 1.25 or 1.5 times it, in the default time unit.
# Usage: Rscript tools/cure-study/explore-domain5.R LIBDIR OUT.rds [CORES]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()
variants <- data.frame(ext = c("followup", "followup", "followup:1.25", "followup:1.5"),
                       time_max = 1, nseg = 20, ord = c(1, 2, 1, 1), stringsAsFactors = FALSE)
res <- run_variants(sets, variants, cores = if (length(args) >= 3L) as.integer(args[3L]) else 15L)
saveRDS(res, args[2L])
