# Candidate evidence for the follow-up rule on real data sets shipped with R
# packages: default fits (covariates on the cure part as in study-lib.R,
# the other sets without covariates), and per fit the posterior of the
# share of the susceptibles' promotion times that fall before the last
# event time (rows of the data weighted by lambda_i), the same at t_end,
# and the data's own follow-up after the last event.
# With `rows`: the six sets of study-lib.R only, with the covariates on the
# cure part only and on both parts (short = the same terms), and per fit the
# quantiles over the rows of the posterior mean of F(last event | z_i), how
# much of each row's promotion time the model puts before the last event.
# Usage: Rscript studies/cure/followup-real.R LIBDIR OUT.rds [CORES [rows]]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 2L
by_row <- length(args) >= 4L && args[4L] == "rows"
sets <- study_data()
one <- function(time, status) list(data = data.frame(time = time, status = as.integer(status)), rhs = ~ 1)
if (!by_row) sets <- c(sets, list(
  pbc = with(subset(survival::pbc, !is.na(trt)), one(time / 365.25, status == 2)),
  mgus2 = with(survival::mgus2, one(ptime / 12, pstat)),
  flchain = with(subset(survival::flchain, futime > 0), one(futime / 365.25, death)),
  retinopathy = with(subset(survival::retinopathy, trt == 0), one(futime / 12, status)),
  ovarian = with(survival::ovarian, one(futime / 365.25, fustat)),
  veteran = with(survival::veteran, one(time / 365.25, status))))
jobs <- expand.grid(set = names(sets), both = if (by_row) c(FALSE, TRUE) else FALSE,
                    stringsAsFactors = FALSE)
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
    promotion_at <- function(t)   # draws x rows
      get(".ptcm_quantity_draws", ns)(fit, dd$X, dd$Z, "promotion", times = t)[, , 1L]
    if (by_row) {
      Fl <- colMeans(promotion_at(ev$last_event))
      return(list(set = nm, short = both, n = nrow(d), warning = warned,
                  F_last_rows = c(min = min(Fl), stats::quantile(Fl, c(0.01, 0.05, 0.1, 0.5))),
                  seconds = fit$timing$total))
    }
    lam <- exp(dd$X %*% t(get(".ptcm_posterior", ns)(fit)$beta))
    share_at <- function(t) rowSums(t(lam) * promotion_at(t)) / colSums(lam)
    sl <- share_at(ev$last_event)
    se <- share_at(get(".ptcm_t_end", ns)(fit))
    list(set = nm, n = nrow(d), evidence = ev, warning = warned,
         share_last = c(mean = mean(sl), stats::quantile(sl, c(0.025, 0.5))),
         share_end = c(mean = mean(se), stats::quantile(se, c(0.025, 0.5))),
         seconds = fit$timing$total)
  }, error = function(e) list(set = nm, short = both, error = conditionMessage(e)))
}, mc.cores = cores, mc.preschedule = FALSE)
dir.create(dirname(args[2L]), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, args[2L])
