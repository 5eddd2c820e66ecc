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
jobs <- expand.grid(set = names(sets), v = seq_len(nrow(variants)), stringsAsFactors = FALSE)
jobs <- jobs[order(jobs$set == "nwtco", decreasing = TRUE), ]
res <- mclapply(seq_len(nrow(jobs)), function(j) {
  s <- sets[[jobs$set[j]]]
  v <- variants[jobs$v[j], ]
  t0 <- proc.time()[["elapsed"]]
  out <- tryCatch({
    fit <- fit_setup(s$data, s$rhs, ext = v$ext, time_max = v$time_max, nseg = v$nseg,
                     penalty_order = v$ord)
    m <- measure_fit(fit, s$data, s$rhs)
    m$seconds <- proc.time()[["elapsed"]] - t0
    m
  }, error = function(e) list(error = conditionMessage(e)))
  c(list(set = jobs$set[j], ext = v$ext, time_max = v$time_max, nseg = v$nseg, ord = v$ord), out)
}, mc.cores = 15, mc.preschedule = FALSE)
saveRDS(res, args[2L])
