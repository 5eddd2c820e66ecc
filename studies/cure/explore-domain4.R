# Fourth look: order of the penalty 1 and 2, domain ends 2-5% after the last
# event, time units 0.1 to 30, 10 to 30 segments.
# Usage: Rscript tools/cure-study/explore-domain4.R LIBDIR OUT.rds
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()
variants <- rbind(
  data.frame(ext = c(1.02, 1.03), time_max = 1, nseg = 20, ord = 2),
  data.frame(ext = 1.05, time_max = c(0.1, 3), nseg = 20, ord = 2),
  data.frame(ext = 1.05, time_max = c(1, 30), nseg = 20, ord = 1),
  data.frame(ext = 1.05, time_max = 1, nseg = c(10, 30), ord = 2))
res <- run_variants(sets, variants)
saveRDS(res, args[2L])
