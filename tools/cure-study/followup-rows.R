# How much of each row's promotion time the fitted model puts before the
# last event, on real data sets: default fits with the covariates on the
# cure part only and on both parts (short = the same terms), and per fit the
# quantiles over the rows of the posterior mean of F(last event | z_i), and
# whether the follow-up warning fired.
# Usage: Rscript tools/cure-study/followup-rows.R LIBDIR OUT.rds [CORES]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 2L
sets <- study_data()
jobs <- expand.grid(set = names(sets), both = c(FALSE, TRUE), stringsAsFactors = FALSE)
res <- mclapply(seq_len(nrow(jobs)), function(j) {
  nm <- jobs$set[j]; both <- jobs$both[j]
  s <- sets[[nm]]
  warned <- character(0)
  tryCatch({
    f <- stats::update(survival::Surv(time, status) ~ 1, s$rhs)
    environment(f) <- environment()
    short <- if (both) s$rhs
    fit <- withCallingHandlers(ptcm(f, data = s$data, short = short, seed = 1, quiet = TRUE),
      corvane_followup_warning = function(w) {
        warned <<- conditionMessage(w); invokeRestart("muffleWarning") },
      corvane_convergence_warning = function(w) invokeRestart("muffleWarning"))
    d <- s$data
    ev <- get(".ptcm_followup_evidence", ns)(d$time, d$status)
    dd <- fit_design(fit, d)
    p <- get(".ptcm_quantity_draws", ns)(fit, dd$X, dd$Z, "promotion", times = ev$last_event)[, , 1L]
    Fl <- colMeans(p)
    list(set = nm, short = both, n = nrow(d), warning = warned,
         F_last_rows = c(min = min(Fl), stats::quantile(Fl, c(0.01, 0.05, 0.1, 0.5))),
         seconds = fit$timing$total)
  }, error = function(e) list(set = nm, short = both, error = conditionMessage(e)))
}, mc.cores = cores, mc.preschedule = FALSE)
saveRDS(res, args[2L])
