# Real data with short-term covariates that differ from the long-term ones:
# the six data sets of study-lib.R with one covariate moved from the cure
# part to the short-term part, fitted under the two set-ups of the end of
# the domain (time_max = 1, domain_end = 1.05, and time_max = 0.001,
# domain_end = 1.03), run length by target.  Per fit: the end-of-domain drop
# (as in measure_fit()), the posterior of F(t_end) and of the cure
# probability at the reference profile, the follow-up warning, convergence
# and seconds, and over the rows of the data the posterior mean of
# F(last event | z_i) (how much of each row's promotion time the model puts
# before the last event).
# Usage: Rscript studies/cure/distinct-real.R LIBDIR OUT.rds [CORES [SEEDS [SETUPS]]]
#   SETUPS: comma-separated time_max:domain_end pairs (domain_end
#   "followup": the longest follow-up), "auto" for the package's own choice
#   (default "1:1.05,0.001:1.03").
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 6L
seeds <- if (length(args) >= 4L) seq_len(as.integer(args[4L])) else 1L
setups <- strsplit(if (length(args) >= 5L) args[5L] else "1:1.05,0.001:1.03", ",")[[1L]]
sets <- study_data()
models <- list(
  melanoma = list(long = ~ ulcer + lthick, short = ~ sex),
  colon = list(long = ~ rx + node4, short = ~ obstruct),
  gbsg = list(long = ~ hormon + lnodes, short = ~ size),
  rotterdam = list(long = ~ hormon + chemo + lnodes, short = ~ age),
  nwtco = list(long = ~ unfav + stage, short = ~ age),
  lung = list(long = ~ sex, short = ~ ecog))
jobs <- expand.grid(set = names(models), setup = setups, seed = seeds, stringsAsFactors = FALSE)
jobs <- jobs[order(jobs$set %in% c("nwtco", "rotterdam"), decreasing = TRUE), ]
res <- mclapply(seq_len(nrow(jobs)), function(j) {
  nm <- jobs$set[j]; su <- jobs$setup[j]
  d <- sets[[nm]]$data
  ctrl <- ptcm_control()
  if (su != "auto") {
    p <- strsplit(su, ":")[[1L]]
    ctrl$time_max <- as.double(p[1L])
    # "followup": the domain ends at the longest follow-up
    ctrl$domain_end <- if (p[2L] == "followup") max(d$time) / max(d$time[d$status == 1])
                       else as.double(p[2L])
  }
  warned <- character(0); conv <- FALSE
  t0 <- proc.time()[["elapsed"]]
  tryCatch({
    f <- stats::update(survival::Surv(time, status) ~ 1, models[[nm]]$long)
    environment(f) <- environment()
    fit <- withCallingHandlers(
      ptcm(f, data = d, short = models[[nm]]$short, seed = jobs$seed[j], quiet = TRUE, control = ctrl),
      corvane_followup_warning = function(w) { warned <<- conditionMessage(w); invokeRestart("muffleWarning") },
      corvane_convergence_warning = function(w) { conv <<- TRUE; invokeRestart("muffleWarning") })
    ev <- sort(unique(d$time[d$status == 1]), decreasing = TRUE)
    tend <- get(".ptcm_t_end", ns)(fit)
    S <- predict(fit, type = "survival", times = c(ev[2L], ev[1L], tend))
    Sbar <- rowMeans(matrix(S$estimate, nrow = 3L))
    km <- km_at(d$time, d$status, c(ev[2L], ev[1L], tend))
    dd <- fit_design(fit, d)
    Fl <- colMeans(get(".ptcm_quantity_draws", ns)(fit, dd$X, dd$Z, "promotion", times = ev[1L])[, , 1L])
    s <- summary(fit)
    list(set = nm, setup = su, seed = jobs$seed[j], time_max = fit$model$time$max,
         domain_end = fit$model$time$end,
         drop = (Sbar[[1L]] - Sbar[[3L]]) - (km[1L] - km[3L]),
         Fend = fit$followup$promotion, warning = warned, convergence_warning = conv,
         cure = unlist(s$cure_table["cure probability", c("Estimate", "Est.Error", "Rhat", "Bulk_ESS")]),
         rhat = max(c(s$long$Rhat, s$short$Rhat, s$tau$Rhat), na.rm = TRUE),
         ess = min(c(s$long$Bulk_ESS, s$short$Bulk_ESS, s$tau$Bulk_ESS), na.rm = TRUE),
         F_last_rows = c(min = min(Fl), stats::quantile(Fl, c(0.01, 0.05, 0.1, 0.5))),
         iterations = fit$sampler$iter, seconds = proc.time()[["elapsed"]] - t0)
  }, error = function(e) list(set = nm, setup = su, seed = jobs$seed[j], error = conditionMessage(e)))
}, mc.cores = cores, mc.preschedule = FALSE)
dir.create(dirname(args[2L]), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, args[2L])
