# First look at the set-up of the end of the domain: every real data set
# under several domain ends and time units, covariates on the cure part.
# Usage: Rscript tools/cure-study/explore-domain.R LIBDIR OUT.rds
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()
variants <- expand.grid(ext = c("1", "followup", "1.25"), time_max = c(30, 1, 1e-3),
                        stringsAsFactors = FALSE)
jobs <- expand.grid(set = names(sets), v = seq_len(nrow(variants)), stringsAsFactors = FALSE)
res <- mclapply(seq_len(nrow(jobs)), function(j) {
  s <- sets[[jobs$set[j]]]
  v <- variants[jobs$v[j], ]
  ext <- if (v$ext == "followup") "followup" else as.numeric(v$ext)
  t0 <- proc.time()[["elapsed"]]
  out <- tryCatch({
    fit <- fit_setup(s$data, s$rhs, ext = ext, time_max = v$time_max, penalty_order = 3)
    m <- measure_fit(fit, s$data, s$rhs)
    m$seconds <- proc.time()[["elapsed"]] - t0
    m
  }, error = function(e) list(error = conditionMessage(e)))
  c(list(set = jobs$set[j], ext = v$ext, time_max = v$time_max), out)
}, mc.cores = 15, mc.preschedule = FALSE)
saveRDS(res, args[2L])
