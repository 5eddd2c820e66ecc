# How far the fitted survival curves fall after the last event, where the
# data have no events: default fits of the six study sets with the
# covariates in the cure part only, in both parts (the same terms), and with
# one moved to the short-term part; per fit the quantiles over the rows of
# the posterior mean of S(last event) - S(t_end) and whether the follow-up
# warning fired.  Chooses the threshold of corvane_extrapolation_warning.
# Usage: Rscript studies/cure/fall-real.R LIBDIR OUT.rds [CORES]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 15L
sets <- study_data()
dist <- list(melanoma = list(~ ulcer + lthick, ~ sex), colon = list(~ rx + node4, ~ obstruct),
  gbsg = list(~ hormon + lnodes, ~ size), rotterdam = list(~ hormon + chemo + lnodes, ~ age),
  nwtco = list(~ unfav + stage, ~ age), lung = list(~ sex, ~ ecog))
jobs <- expand.grid(set = names(sets), kind = c("none", "same", "distinct"), stringsAsFactors = FALSE)
jobs <- jobs[order(jobs$set %in% c("rotterdam", "nwtco", "gbsg"), decreasing = TRUE), ]
res <- mclapply(seq_len(nrow(jobs)), function(j) {
  s <- sets[[jobs$set[j]]]; k <- jobs$kind[j]
  long <- if (k == "distinct") dist[[jobs$set[j]]][[1]] else s$rhs
  short <- switch(k, none = NULL, same = s$rhs, distinct = dist[[jobs$set[j]]][[2]])
  f <- stats::update(survival::Surv(time, status) ~ 1, long); environment(f) <- environment()
  w <- FALSE
  fit <- withCallingHandlers(ptcm(f, data = s$data, short = short, seed = 1, quiet = TRUE),
    corvane_followup_warning = function(x) { w <<- TRUE; invokeRestart("muffleWarning") },
    warning = function(x) invokeRestart("muffleWarning"))   # (the extrapolation warning, measured here)
  d <- s$data
  tl <- max(d$time[d$status == 1])
  t0 <- proc.time()[[3]]
  fall <- get(".ptcm_fall_after_last", ns)(fit, tl)
  secs <- proc.time()[[3]] - t0
  list(set = jobs$set[j], kind = k, warned = w, fall = quantile(fall, c(0.5, 0.9, 0.95, 0.99, 1)),
       mean_fall = mean(fall), secs = secs, fit_secs = fit$timing$total)
}, mc.cores = cores, mc.preschedule = FALSE)
dir.create(dirname(args[2L]), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, args[2L])
for (r in res) if (is.null(r$set)) print(r) else cat(sprintf("%-9s %-8s warn=%d mean=%.4f q50=%.4f q90=%.4f q95=%.4f q99=%.4f max=%.4f (%.2fs; fit %.0fs)\n", r$set, r$kind, r$warned, r$mean_fall, r$fall[1], r$fall[2], r$fall[3], r$fall[4], r$fall[5], r$secs, r$fit_secs))
