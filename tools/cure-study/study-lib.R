# Shared pieces of the cure-fraction study: the real data sets, fits under a
# chosen set-up of the spline domain, and the measures of the study (end of
# domain drop, agreement with Cox plus Breslow, F(t_end)).
suppressPackageStartupMessages({
  library(Corvane)
  library(survival)
  library(parallel)
})
ns <- asNamespace("Corvane")
`%||%` <- function(a, b) if (is.null(a)) b else a

# Real data sets shipped with R packages; time in years, event 0/1, and the
# long-term covariates of the comparison with maximum likelihood.
study_data <- function() {
  mel <- boot::melanoma
  mel <- data.frame(time = mel$time / 365.25, status = as.integer(mel$status == 1),
                    sex = mel$sex, ulcer = mel$ulcer, lthick = log(mel$thickness))
  col <- subset(survival::colon, etype == 1)
  col <- data.frame(time = col$time / 365.25, status = col$status,
                    rx = col$rx, node4 = col$node4, obstruct = col$obstruct)
  gb <- survival::gbsg
  gb <- data.frame(time = gb$rfstime / 365.25, status = gb$status, hormon = gb$hormon,
                   lnodes = log(gb$nodes), size = gb$size)
  ro <- survival::rotterdam
  ro <- data.frame(time = ro$rtime / 365.25, status = ro$recur, hormon = ro$hormon,
                   chemo = ro$chemo, lnodes = log1p(ro$nodes), age = ro$age)
  nw <- survival::nwtco
  nw <- data.frame(time = nw$edrel / 365.25, status = nw$rel, unfav = as.integer(nw$histol == 2),
                   stage = factor(nw$stage), age = nw$age / 12)
  lu <- survival::lung
  lu <- data.frame(time = lu$time / 365.25, status = lu$status - 1L, sex = lu$sex,
                   ecog = lu$ph.ecog)
  lu <- lu[stats::complete.cases(lu), ]
  list(
    melanoma = list(data = mel, rhs = ~ sex + ulcer + lthick),
    colon = list(data = col, rhs = ~ rx + node4 + obstruct),
    gbsg = list(data = gb, rhs = ~ hormon + lnodes + size),
    rotterdam = list(data = ro, rhs = ~ hormon + chemo + lnodes + age),
    nwtco = list(data = nw, rhs = ~ unfav + stage + age),
    lung = list(data = lu, rhs = ~ sex + ecog))
}

# The set-up studied: the spline domain ends at `ext` times the last event
# time (control$domain_end), or, with ext = "followup", at the longest
# follow-up time; the last event lies at time_max on the internal scale.
# The defaults are the package's.
fit_setup <- function(d, rhs, ext = NULL, time_max = NULL, nseg = 20, penalty_order = NULL,
                      iter = 60000, thin = 12, chains = 4, seed = 1, short = NULL) {
  ctrl <- ptcm_control()
  tl <- max(d$time[d$status == 1])
  if (identical(ext, "followup")) ext <- max(d$time) / tl
  if (!is.null(ext)) ctrl$domain_end <- as.double(ext)
  if (!is.null(time_max)) ctrl$time_max <- as.double(time_max)
  if (is.null(penalty_order)) penalty_order <- formals(ptcm)$penalty_order
  f <- stats::update(stats::as.formula(paste("Surv(time, status)", "~ 1")), rhs)
  environment(f) <- environment()
  ptcm(f, data = d, short = short, nseg = nseg, penalty_order = penalty_order,
       iter = iter, warmup = iter / 2, thin = thin, chains = chains, seed = seed,
       control = ctrl, quiet = TRUE)
}

# Kaplan-Meier survival at times t (right-continuous steps).
km_at <- function(time, status, t) {
  km <- survival::survfit(survival::Surv(time, status) ~ 1)
  i <- findInterval(t, km$time)
  ifelse(i == 0, 1, km$surv[pmax(i, 1)])
}

# Internal designs of rows of the data of a fit.
fit_design <- function(fit, rows) {
  if (exists(".ptcm_design", ns, inherits = FALSE)) return(get(".ptcm_design", ns)(fit, rows))
  get(".ptcm_matrices", ns)(fit$model, rows)
}

# Measures of one fit with covariates on the cure part only.
#  drop: fall of the posterior-mean population survival (mean over the rows
#        of the data) from the second-to-last event time to t_end, minus the
#        Kaplan-Meier estimate's fall over the same stretch;
#  ml:   per profile (rows of the data at the 10, 30, 50, 70, 90% quantiles
#        of the Cox linear predictor) the posterior median and sd of the cure
#        probability and exp(-exp(x'b) H0(last event)) from coxph + Breslow.
measure_fit <- function(fit, d, rhs) {
  ev <- sort(unique(d$time[d$status == 1]), decreasing = TRUE)
  t2 <- ev[2L]
  tend <- get(".ptcm_t_end", ns)(fit)
  S <- predict(fit, type = "survival", times = c(t2, ev[1L], tend))
  Sbar <- rowMeans(matrix(S$estimate, nrow = 3L))
  km <- km_at(d$time, d$status, c(t2, ev[1L], tend))
  drop <- (Sbar[[1L]] - Sbar[[3L]]) - (km[1L] - km[3L])
  f <- stats::update(survival::Surv(time, status) ~ 1, rhs)
  cox <- survival::coxph(f, data = d, ties = "breslow")
  bh <- survival::basehaz(cox, centered = FALSE)
  H0 <- max(bh$hazard[bh$time <= ev[1L]])
  lp <- stats::predict(cox, type = "lp", reference = "zero")
  rows <- d[sapply(stats::quantile(lp, c(.1, .3, .5, .7, .9), type = 1),
                   function(q) which(lp == q)[1L]), ]
  ml <- exp(-exp(stats::predict(cox, newdata = rows, type = "lp", reference = "zero")) * H0)
  des <- fit_design(fit, rows)
  cd <- get(".ptcm_cure_draws", ns)(fit, des$X, NULL)
  med <- apply(cd$cure, 1L, stats::median)
  sdv <- apply(cd$cure, 1L, stats::sd)
  ref <- get(".ptcm_cure_draws", ns)(fit, matrix(c(1, rep(0, ncol(des$X) - 1L)), 1L), NULL)
  b0 <- fit$draws[, , 1L]
  list(drop = drop, Sbar = Sbar, km = km, tend = tend, t2 = t2, tlast = ev[1L],
       ml = data.frame(profile = 1:5, median = med, sd = sdv, ml = ml, z = (med - ml) / sdv),
       Fend = stats::quantile(ref$promotion, c(.025, .5, .975)), Fend_mean = mean(ref$promotion),
       cure_ref = c(mean = mean(ref$cure), sd = stats::sd(ref$cure)),
       sd_b0 = stats::sd(as.vector(b0)),
       rhat_cure = posterior::rhat(matrix(ref$cure, ncol = dim(fit$draws)[2L])),
       ess_cure = posterior::ess_bulk(matrix(ref$cure, ncol = dim(fit$draws)[2L])))
}

# Fits every data set under every variant (rows of ext, time_max, nseg, ord)
# on 15 cores and measures each fit; a failed fit gives its error message.
run_variants <- function(sets, variants) {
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
  res
}
