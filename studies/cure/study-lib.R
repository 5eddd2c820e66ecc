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
# follow-up time ("followup:m": at m times it); the last event lies at time_max on the internal scale.
# The defaults are the package's; `ess` sets the run length target, `ngrid`
# the integration grid.
fit_setup <- function(d, rhs, ext = NULL, time_max = NULL, nseg = 20, penalty_order = NULL,
                      iter = 60000, thin = 12, chains = 4, seed = 1, short = NULL,
                      ess = NULL, ngrid = NULL) {
  ctrl <- if (is.null(ess)) ptcm_control() else ptcm_control(ess = ess)
  tl <- max(d$time[d$status == 1])
  if (is.character(ext)) {
    # "followup" or "followup:m": m (1 by default) times the longest follow-up
    m <- if (grepl(":", ext)) as.double(sub("^followup:", "", ext)) else 1
    ext <- m * max(d$time) / tl
  }
  if (!is.null(ext)) ctrl$domain_end <- as.double(ext)
  if (!is.null(time_max)) ctrl$time_max <- as.double(time_max)
  if (is.null(penalty_order)) penalty_order <- formals(ptcm)$penalty_order
  f <- stats::update(stats::as.formula(paste("Surv(time, status)", "~ 1")), rhs)
  environment(f) <- environment()
  if (is.null(ngrid)) ngrid <- formals(ptcm)$ngrid
  ptcm(f, data = d, short = short, nseg = nseg, penalty_order = penalty_order, ngrid = ngrid,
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
# on `cores` cores and measures each fit; a failed fit gives its error message.
run_variants <- function(sets, variants, cores = 15L) {
  jobs <- expand.grid(set = names(sets), v = seq_len(nrow(variants)), stringsAsFactors = FALSE)
  jobs <- jobs[order(jobs$set == "nwtco", decreasing = TRUE), ]
  res <- mclapply(seq_len(nrow(jobs)), function(j) {
    s <- sets[[jobs$set[j]]]
    v <- variants[jobs$v[j], ]
    t0 <- proc.time()[["elapsed"]]
    # ext: a number, or "followup" / "followup:m" (numbers may come as text)
    ext <- v$ext
    if (is.character(ext) && !startsWith(ext, "followup")) ext <- as.double(ext)
    out <- tryCatch({
      fit <- fit_setup(s$data, s$rhs, ext = ext, time_max = v$time_max, nseg = v$nseg,
                       penalty_order = v$ord)
      m <- measure_fit(fit, s$data, s$rhs)
      m$seconds <- proc.time()[["elapsed"]] - t0
      m
    }, error = function(e) list(error = conditionMessage(e)))
    c(list(set = jobs$set[j], ext = v$ext, time_max = v$time_max, nseg = v$nseg, ord = v$ord), out)
  }, mc.cores = cores, mc.preschedule = FALSE)
  res
}

# The simulation design of coverage.R: covariates in both parts, the true
# coefficients, two profiles and their true cure probabilities.
sim_truth <- c("beta[(Intercept)]" = 0.2, "beta[x1]" = 0.5, "beta[x2]" = -0.5, "gamma[z]" = 0.5)
sim_profiles <- data.frame(x1 = c(0, 1), x2 = c(0, 1), z = c(0, 1))
sim_cure <- exp(-exp(sim_truth[1] + sim_truth[2] * sim_profiles$x1 + sim_truth[3] * sim_profiles$x2))

# `baseline`: "weibull", H0(t) = t^1.5 (the design), or "exp", H0(t) = 2 t
# (a constant baseline hazard, which the spline can follow down to t = 0).
simulate <- function(n, cens, baseline = "weibull") {
  x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.5); z <- rnorm(n)
  lambda <- exp(sim_truth[1] + sim_truth[2] * x1 + sim_truth[3] * x2)
  u <- runif(n)
  cured <- u <= exp(-lambda)
  # event time of the susceptibles: exp(-lambda F(t)) = u, F = 1 - exp(-t^1.5 e^{z gamma})
  Fu <- pmin(-log(u) / lambda, 1 - 1e-12)
  Hu <- -log1p(-Fu) / exp(sim_truth[4] * z)
  t_ev <- ifelse(cured, Inf, if (baseline == "exp") Hu / 2 else Hu^(1 / 1.5))
  C <- if (cens == "light") runif(n, 4, 8) else runif(n, 0, 2.5)
  data.frame(time = pmin(t_ev, C), status = as.integer(t_ev <= C), x1 = x1, x2 = x2, z = z)
}
# The data of replicate `rep` of a cell.
replicate_data <- function(rep, n, cens, baseline = "weibull") {
  set.seed(1000 * rep + n + if (cens == "light") 0 else 7)
  simulate(n, cens, baseline)
}


# The data's own evidence of a plateau, candidates for the follow-up rule
# (larger values: more evidence).  t* is the last event time, t_max the
# longest follow-up, w = t_max - t*.
#  n_after:  observations followed beyond t*;
#  stretch:  w / t*;
#  mz_q:     Maller and Zhou's q_n, the share of the observations with an
#            event in (t* - w, t*];
#  expected: events expected after t* had the hazard gone on at its level in
#            (t* - w, t*] (events there over the time at risk there, times
#            the time at risk after t*); exp(-expected) is the chance of
#            seeing no event after t* if the hazard had not fallen;
#  km_span:  t_max over the time at which the Kaplan-Meier curve has made
#            95% of its fall to its level at t*;
#  hazard_fall: the Nelson-Aalen hazard over [0, t*] over that over
#            (0.8 t*, t*] (large when the hazard has fallen at the end).
followup_stats <- function(time, status) {
  time <- as.double(time); status <- as.double(status)
  ts <- max(time[status == 1]); tm <- max(time); w <- tm - ts
  lo <- max(ts - w, 0)
  rate <- function(a, b) sum(status == 1 & time > a & time <= b) / sum(pmax(0, pmin(time, b) - a))
  km <- survival::survfit(survival::Surv(time, status) ~ 1)
  ev <- km$n.event > 0
  fall <- 1 - km$surv[ev]
  t95 <- km$time[ev][which(fall >= 0.95 * max(fall))[1L]]
  c(n_after = sum(time > ts), stretch = w / ts,
    mz_q = sum(status == 1 & time > ts - w & time <= ts) / length(time),
    expected = if (w > 0) rate(lo, ts) * sum(pmax(0, time - ts)) else 0,
    km_span = tm / t95, hazard_fall = rate(0, ts) / rate(0.8 * ts, ts))
}

# Real data sets for the follow-up rule: time in years and the event.
followup_sets <- function() list(
  melanoma = with(boot::melanoma, list(time / 365.25, status == 1)),
  colon = with(subset(survival::colon, etype == 1), list(time / 365.25, status)),
  rotterdam = with(survival::rotterdam, list(rtime / 365.25, recur)),
  nwtco = with(survival::nwtco, list(edrel / 365.25, rel)),
  gbsg = with(survival::gbsg, list(rfstime / 365.25, status)),
  lung = with(survival::lung, list(time / 365.25, status - 1)),
  pbc = with(subset(survival::pbc, !is.na(trt)), list(time / 365.25, status == 2)),
  mgus2 = with(survival::mgus2, list(ptime / 12, pstat)),
  flchain = with(subset(survival::flchain, futime > 0), list(futime / 365.25, death)),
  veteran = with(survival::veteran, list(time / 365.25, status)),
  retinopathy = with(subset(survival::retinopathy, trt == 0), list(futime / 12, status)),
  ovarian = with(survival::ovarian, list(futime / 365.25, fustat)))
