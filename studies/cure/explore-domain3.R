# Third look, with the drop at the end measured: domain ends just after the
# last event, penalty orders 2 and 3, 20 and 40 segments.
# Usage: Rscript tools/cure-study/explore-domain3.R LIBDIR OUT.rds
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()
variants <- rbind(
  data.frame(ext = 1, time_max = 30, nseg = 20, ord = 3),
  data.frame(ext = c(1.05, 1.1), time_max = 30, nseg = 20, ord = 3),
  data.frame(ext = c(1.05, 1.1), time_max = 30, nseg = 20, ord = 2),
  data.frame(ext = 1.05, time_max = 1, nseg = 20, ord = 2),
  data.frame(ext = 1.025, time_max = 30, nseg = 40, ord = 2))
res <- run_variants(sets, variants)
saveRDS(res, args[2L])
