# The real data sets under the chosen defaults and under the earlier set-up
# (domain ending at the last event, time_max = 30, third-order penalty):
# fall of the curves at the end, agreement with Cox + Breslow, F(t_end), and
# whether the follow-up warning fires.  Default chain lengths.
# Usage: Rscript studies/cure/realdata.R LIBDIR OUT.rds [CORES [SETUPS]]
#   SETUPS: comma-separated names of the set-ups to fit (default: all)
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()
setups <- list(default = list(), earlier = list(ext = 1, time_max = 30, penalty_order = 3))
if (length(args) >= 4L) setups <- setups[strsplit(args[4L], ",")[[1L]]]
jobs <- expand.grid(set = names(sets), setup = names(setups), stringsAsFactors = FALSE)
jobs <- jobs[order(jobs$set == "nwtco", decreasing = TRUE), ]
res <- mclapply(seq_len(nrow(jobs)), function(j) {
  s <- sets[[jobs$set[j]]]
  su <- setups[[jobs$setup[j]]]
  warned <- character(0)
  out <- tryCatch({
    fit <- withCallingHandlers(
      do.call(fit_setup, c(list(s$data, s$rhs, iter = 300000, thin = 60, seed = j), su)),
      corvane_followup_warning = function(w) {
        warned <<- conditionMessage(w); invokeRestart("muffleWarning") })
    m <- measure_fit(fit, s$data, s$rhs)
    m$warning <- warned
    m$seconds <- fit$timing$total
    m
  }, error = function(e) list(error = conditionMessage(e)))
  c(list(set = jobs$set[j], setup = jobs$setup[j]), out)
}, mc.cores = if (length(args) >= 3L) as.integer(args[3L]) else 15L, mc.preschedule = FALSE)
dir.create(dirname(args[2L]), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, args[2L])
