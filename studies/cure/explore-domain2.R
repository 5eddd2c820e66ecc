# Second look: the domain ending at or just after the last event, the time
# unit, the number of segments and the order of the penalty.
# Usage: Rscript tools/cure-study/explore-domain2.R LIBDIR OUT.rds
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()
variants <- rbind(
  data.frame(ext = 1, time_max = c(30, 1, 1e-3, 1e-5), nseg = 20, ord = 3),
  data.frame(ext = c(1.05, 1.1), time_max = 30, nseg = 20, ord = 3),
  data.frame(ext = c(1, 1.025, 1.05), time_max = 30, nseg = 40, ord = 3),
  data.frame(ext = c(1, 1.05), time_max = 30, nseg = 20, ord = 2))
res <- run_variants(sets, variants)
saveRDS(res, args[2L])
