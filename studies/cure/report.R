# Writes studies/cure/results.md, the study's results tables, from the
# outputs of the study scripts (the .rds files in DIR_OF_RDS, by default
# studies/cure/runs).  A section whose runs are missing is left out.  The
# conclusions drawn from the tables are written by hand in README.md.
# Usage: Rscript studies/cure/report.R LIBDIR [DIR_OF_RDS [OUT.md]]
#   OUT.md: where to write the tables (default studies/cure/results.md)
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
dir <- if (length(args) >= 2L) args[2L] else file.path(here, "runs")
rd <- function(f) { p <- file.path(dir, f); if (file.exists(p)) readRDS(p) else NULL }
md_table <- function(df, digits = 3) {
  fmt <- function(x) {
    if (!is.numeric(x)) return(as.character(x))
    if (all(is.na(x) | x == round(x))) return(ifelse(is.na(x), "", format(x, trim = TRUE)))
    ifelse(is.na(x), "", ifelse(abs(x) < 0.01 & x != 0, format(signif(x, 2), trim = TRUE),
                                formatC(x, digits = digits, format = "f")))
  }
  cols <- lapply(df, fmt)
  head <- paste0("| ", paste(names(df), collapse = " | "), " |")
  sep <- paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|")
  body <- do.call(paste, c(cols, sep = " | "))
  c(head, sep, paste0("| ", body, " |"), "")
}
out <- c("# The cure fraction study: results", "",
         "Written by `studies/cure/report.R` from the runs of the scripts of this folder (README.md",
         "says how to make them and gives the conclusions drawn from these tables).",
         "Data sets (time in years, covariates on the cure part only):",
         "melanoma (`boot::melanoma`, death from melanoma; sex, ulcer, log thickness),",
         "colon (`survival::colon`, recurrence, `etype == 1`; rx, node4, obstruct),",
         "gbsg (`survival::gbsg`, recurrence-free survival; hormon, log nodes, size),",
         "rotterdam (`survival::rotterdam`, recurrence; hormon, chemo, log(1 + nodes), age),",
         "nwtco (`survival::nwtco`, relapse of Wilms' tumour; unfavourable histology, stage, age),",
         "lung (`survival::lung`, death; sex, ECOG score).", "",
         "Measures:",
         "* **drop**: fall of the posterior-mean population survival (mean over the rows of the data)",
         "  from the second-to-last event time to `t_end`, minus the Kaplan-Meier estimate's fall over",
         "  the same stretch (target: at most 0.01);",
         "* **max |z|**: over five profiles (rows of the data at the 10, 30, 50, 70, 90% quantiles of the",
         "  Cox linear predictor), |posterior median cure - exp(-exp(x'b) H0(last event))| / posterior sd,",
         "  with `b`, `H0` from `coxph()` + Breslow (target: at most 0.25);",
         "* **F q2.5**: 2.5% quantile of the posterior of F(t_end) at the reference profile.", "")

# 1. exploration of the set-up
ex <- do.call(c, lapply(c("explore1.rds", "explore2.rds", "explore3.rds", "explore4.rds",
                          "explore5.rds", "explore6.rds", "explore7.rds"),
                        function(f) lapply(rd(f), function(r) c(r, list(file = f)))))
if (length(ex)) {
  rows <- lapply(ex, function(r) {
    if (!is.null(r$error) || is.null(r$drop)) return(NULL)
    data.frame(set = r$set, ext = as.character(r$ext), time_max = r$time_max,
               nseg = r$nseg %||% 20, order = r$ord %||% 3,
               # the first run of stage 2 of explore-domain.R averaged the survival
               # over the wrong margin; its drops are left out
               drop = if (r$file == "explore2.rds") NA else r$drop,
               maxz = max(abs(r$ml$z)), Fq = r$Fend[[1]], Fmean = r$Fend_mean %||% NA,
               ess = r$ess_cure %||% NA)
  })
  df <- do.call(rbind, rows)
  # a set-up run twice keeps its last run
  df$key <- paste(df$ext, df$time_max, df$nseg, df$order)
  df <- df[!duplicated(paste(df$set, df$key), fromLast = TRUE), ]
  wide <- function(col) {
    w <- stats::reshape(df[c("key", "set", col)], idvar = "key", timevar = "set", direction = "wide")
    names(w) <- sub(paste0("^", col, "\\."), "", names(w))
    w
  }
  keys <- unique(df[c("key", "ext", "time_max", "nseg", "order")])
  out <- c(out, "## Set-up of the end of the domain", "",
           "The six data sets under candidate set-ups, 60 000 iterations x 4 chains per fit",
           "(explore-domain.R, stages 1 to 7). `ext`: end of the spline domain / last event time",
           "(`followup`: the longest follow-up, `followup:m`: m times it); `order`: of the penalty.",
           "Set-ups with no figure in a table are left out of it.", "")
  for (col in c("drop", "maxz", "Fq", "Fmean", "ess")) {
    w <- merge(keys, wide(col), by = "key")
    w <- w[order(w$order, w$nseg, w$time_max, w$ext), ]
    w$key <- NULL
    w <- w[rowSums(!is.na(w[setdiff(names(w), c("ext", "time_max", "nseg", "order"))])) > 0, ]
    title <- c(drop = "End-of-domain drop", maxz = "Agreement with Cox + Breslow (max |z|)",
               Fq = "F(t_end) at the reference profile, 2.5% quantile",
               Fmean = "F(t_end) at the reference profile, posterior mean",
               ess = "Bulk effective sample size of the cure probability at the reference profile")[[col]]
    out <- c(out, paste0("### ", title), "", md_table(w))
  }
}

# 2. real data, defaults against the earlier set-up
real <- rd("realdata.rds")
if (length(real)) {
  df <- do.call(rbind, lapply(real, function(r) if (is.null(r$error))
    data.frame(set = r$set, setup = r$setup, drop = r$drop,
               km_drop = r$km[1] - r$km[3], model_drop = r$Sbar[1] - r$Sbar[3],
               F_mean = r$Fend_mean, F_q2.5 = r$Fend[[1]], cure = r$cure_ref[[1]],
               cure_sd = r$cure_ref[[2]], rhat = r$rhat_cure, ess = r$ess_cure,
               maxz = max(abs(r$ml$z)), warning = length(r$warning) > 0)))
  df <- df[order(df$setup, df$set), ]
  out <- c(out, "## Real data at the default chain length: defaults against the earlier set-up", "",
           "`default`: domain to 1.05 x last event, time_max = 1, nseg = 20, first-order penalty;",
           "`earlier`: domain ending at the last event, time_max = 30, third-order penalty.",
           "`cure`, `cure_sd`, `rhat`, `ess`: the cure probability at the reference profile;",
           "`warning`: the follow-up warning fired (realdata.R).", "", md_table(df))
  ml <- do.call(rbind, lapply(real, function(r) if (is.null(r$error) && r$setup == "default")
    data.frame(set = r$set, r$ml)))
  out <- c(out, "### Agreement with maximum likelihood, per profile (defaults)", "",
           md_table(ml))
}

# 3. the follow-up rule on real data
fu_sets <- followup_sets()
fr <- rd("followup-real.rds")
fr_share <- if (length(fr)) vapply(fr, function(r) if (is.null(r$error)) r$share_last[["mean"]] else NA, 0)
if (length(fr)) names(fr_share) <- vapply(fr, `[[`, "", "set")
fdf <- do.call(rbind, lapply(names(fu_sets), function(nm) {
  e <- get(".ptcm_followup_evidence", ns)(fu_sets[[nm]][[1]], as.numeric(fu_sets[[nm]][[2]]))
  r <- get(".ptcm_followup_reasons", ns)(e)
  data.frame(set = nm, last_event = e$last_event, last_followup = e$last_followup,
             n_after = e$n_after, stretch = e$stretch, KM_plateau = e$plateau,
             data_rule = if (length(r)) "warns" else "passes")
}))
dfr <- rd("followup-real.rds")
if (length(dfr)) {
  fw_fit <- vapply(dfr, function(r) if (is.null(r$error)) length(r$warning) > 0 else NA, NA)
  names(fw_fit) <- vapply(dfr, `[[`, "", "set")
  fdf$default_fit <- ifelse(fw_fit[fdf$set], "warns", "passes")
}
afr <- rd("tmax001-followup-real.rds")
if (length(afr)) {
  aw <- vapply(afr, function(r) if (is.null(r$error)) length(r$warning) > 0 else NA, NA)
  names(aw) <- vapply(afr, `[[`, "", "set")
  fdf$tmax001_fit <- ifelse(aw[fdf$set], "warns", "passes")
}
out <- c(out, "## The follow-up rule on real data", "",
         "The warning fires when fewer than 10 observations are followed beyond the last event,",
         "or the longest follow-up exceeds the last event time by less than 10% of it, or the",
         "posterior mean of F(t_end) at the reference profile is below 0.9 (`data_rule`: the",
         "first two, from the data alone; `default_fit`: the whole rule on a default fit, followup-real.R;",
         "`tmax001_fit`: on a fit with time_max = 0.001, domain_end = 1.03, its F(t_end) part warning below 0.8).", "", md_table(fdf))

# 3b. real data with short-term covariates that differ from the long-term ones
dr_runs <- c(rd("distinct-real.rds"), rd("distinct-real-fu.rds"))
if (length(dr_runs)) {
  dmod <- c(melanoma = "ulcer + lthick; short ~ sex", colon = "rx + node4; short ~ obstruct",
            gbsg = "hormon + lnodes; short ~ size", rotterdam = "hormon + chemo + lnodes; short ~ age",
            nwtco = "unfav + stage; short ~ age", lung = "sex; short ~ ecog")
  ddf <- do.call(rbind, lapply(dr_runs, function(r) if (is.null(r$error))
    data.frame(set = r$set, model = dmod[[r$set]], time_max = r$time_max,
               domain_end = if (grepl("followup", r$setup)) "followup" else format(r$domain_end),
               drop = r$drop, F_mean = r$Fend, warning = length(r$warning) > 0,
               cure = r$cure[[1]], cure_sd = r$cure[[2]], max_rhat = r$rhat, min_ess = r$ess,
               F_last_5pct = r$F_last_rows[["5%"]], iterations = r$iterations,
               seconds = r$seconds)))
  ddf <- ddf[order(ddf$set, -ddf$time_max, ddf$domain_end), ]
  out <- c(out, "## Real data with short-term covariates that differ from the long-term ones", "",
           "A covariate of each set moved from the cure part to the short-term part (`model`: the cure part;",
           "the short-term part), fitted with the end of the domain anchored (`time_max = 1`) and left to the",
           "data (`time_max = 0.001`), run length by target, at most 1 000 000 iterations (distinct-real.R).",
           "`drop` as above; `F_mean`: posterior mean of F(t_end) at the reference profile; `max_rhat`,",
           "`min_ess`: over the coefficients and tau; `F_last_5pct`: 5% quantile over the rows of the",
           "posterior mean of F(last event | z_i).", "", md_table(ddf))
}

# 3c. the fall of the fitted curves after the last event
fa <- rd("fall-real.rds")
if (length(fa)) {
  fdt <- do.call(rbind, lapply(fa, function(r) if (!is.null(r$set))
    data.frame(set = r$set, covariates = c(none = "cure part only", same = "both parts (same terms)",
                                           distinct = "one moved to the short-term part")[[r$kind]],
               followup_warning = r$warned, mean = r$mean_fall, q50 = r$fall[[1]], q90 = r$fall[[2]],
               q95 = r$fall[[3]], max = r$fall[[5]],
               extrapolation_warning = !r$warned && r$fall[[3]] > 0.02)))
  fdt <- fdt[order(fdt$covariates, fdt$set), ]
  out <- c(out, "## The fall of the fitted curves after the last event", "",
           "Per row of the data, the posterior mean of S(last event) - S(t_end): after the last event",
           "the data have no events, so this fall is the model's. Default fits of the six sets with the",
           "covariates in the cure part only, in both parts, and with one moved to the short-term part",
           "(as in distinct-real.R); quantiles over the rows (fall-real.R). `extrapolation_warning`: the",
           "rule of corvane_extrapolation_warning, q95 above 0.02 where the follow-up check passes.", "",
           md_table(fdt, digits = 4))
}
fc <- Filter(function(r) is.null(r$error), rd("fall-cov.rds") %||% list())
if (length(fc)) {
  key <- vapply(fc, function(r) paste(r$n, r$cens), "")
  fct <- do.call(rbind, lapply(split(fc, key), function(g) {
    q <- vapply(g, function(r) r$fall[["95%"]], 0)
    w <- vapply(g, function(r) isTRUE(r$warned), NA)
    b0 <- vapply(g, function(r) r$cover[[1]], NA)
    ex <- !w & q > 0.02
    data.frame(cell = paste(g[[1]]$n, g[[1]]$cens), fits = length(g),
               `q95 5/50/95%` = paste(formatC(stats::quantile(q, c(0.05, 0.5, 0.95)), digits = 4, format = "f"), collapse = " / "),
               followup_warned = mean(w), extrapolation_warned = mean(ex),
               `b0 cov, neither` = mean(b0[!w & !ex]),
               `b0 cov, extrapolation` = if (any(ex)) mean(b0[ex]) else NA, check.names = FALSE)
  }))
  out <- c(out, "In simulation (the default fits of coverage.R, replicates 1-200): the 95% quantile over the",
           "rows of the fall, its quantiles over the replicates, the share of fits with each warning, and",
           "the intercept's coverage among the fits with neither and with the extrapolation warning.", "",
           md_table(fct))
}

# 4. coverage: the replicates of every coverage run, pooled by cell
# (coverage.rds: replicates 1-200 of the four cells; coverage-light300.rds:
# replicates 201-600 of n = 300, light censoring)
cov_runs <- function(files) {
  runs <- do.call(c, lapply(files, function(f) rd(f)))
  Filter(function(r) is.null(r$error), runs)
}
cov_table <- function(ok) {
  key <- vapply(ok, function(r) paste(r$n, r$cens), "")
  tabs <- lapply(split(ok, key), function(g) {
    cov <- do.call(rbind, lapply(g, function(r) c(r$cover, cure1 = r$cover_cure[[1]],
                                                  cure2 = r$cover_cure[[2]])))
    w <- vapply(g, function(r) isTRUE(r$warned), NA)
    all <- colMeans(cov)
    nowarn <- if (any(!w)) colMeans(cov[!w, , drop = FALSE]) else rep(NA, ncol(cov))
    tab <- data.frame(n = g[[1]]$n, censoring = g[[1]]$cens, fits = length(g),
                      warned = mean(w), among = c("all fits", "fits without warning"),
                      rbind(all, nowarn), check.names = FALSE)
    if (any(w)) tab else tab[1L, ]
  })
  df <- do.call(rbind, tabs)
  names(df) <- sub("beta\\[(.*)\\]", "b_\\1", sub("gamma\\[(.*)\\]", "g_\\1", names(df)))
  df
}
cv <- cov_runs(c("coverage.rds", "coverage-light300.rds", "coverage-light1000.rds"))
if (length(cv)) {
  out <- c(out, "## Calibration in simulation from the model, the defaults (time_max = 1, domain_end = 1.05)", "",
           "95% interval coverage of the true coefficients and of the true cure probability",
           "exp(-exp(x'beta)) of two profiles (cure1: x1 = 0, x2 = 0, z = 0; cure2: x1 = 1, x2 = 1, z = 1);",
           "`warned`: share of fits with the follow-up warning. Default fits (4 chains, run length",
           "by target, at most 100 000 iterations; coverage.R): replicates 1-200 of every cell,",
           "201-600 of n = 300 and 201-300 of n = 1000 with light censoring. With 200 replicates the Monte Carlo sd",
           "of a coverage near 95% is 1.5 points; with 600, 0.9 points.", "",
           md_table(cov_table(cv)))
  hr <- cov_runs(c("coverage-heavy1000.rds", "coverage-heavy300.rds"))
  if (length(hr))
    out <- c(out, "The heavy-censoring replicates fitted again (replicates 1-100 of n = 1000, 1-200 of",
             "n = 300; other seeds of the chains, the package as of the later runs):", "",
             md_table(cov_table(hr)))
}
heavy400 <- list("default-heavy.rds" = "the current package, the defaults",
                 "tmax001-heavy400.rds" = "time_max = 0.001, domain_end = 1.03")
for (hf in names(heavy400)) {
dh <- cov_runs(hf)
if (length(dh)) {
  key <- vapply(dh, function(r) paste(r$n, r$cens), "")
  tab <- do.call(rbind, lapply(split(dh, key), function(g) {
    w <- vapply(g, function(r) isTRUE(r$warned), NA)
    one <- function(sel, among) {
      cov <- do.call(rbind, lapply(g[sel], function(r) c(r$cover, cure1 = r$cover_cure[[1]],
        cure2 = r$cover_cure[[2]], S_tend1 = r$cover_tend[[1]], S_tend2 = r$cover_tend[[2]])))
      data.frame(n = g[[1]]$n, fits = sum(sel), warned = mean(w), among = among,
                 rbind(colMeans(cov)), check.names = FALSE)
    }
    if (any(w)) rbind(one(rep(TRUE, length(g)), "all fits"), one(!w, "fits without warning"))
    else one(rep(TRUE, length(g)), "all fits")
  }))
  names(tab) <- sub("beta\\[(.*)\\]", "b_\\1", sub("gamma\\[(.*)\\]", "g_\\1", names(tab)))
  b0 <- vapply(split(dh, key), function(g) mean(vapply(g, function(r) r$est[[1]], 0)) - sim_truth[[1]], 0)
  sbias <- vapply(split(dh, key), function(g) mean(vapply(g, function(r) r$est[["cure1"]] - r$surv_tend[[1]], 0)), 0)
  cbias <- vapply(split(dh, key), function(g) mean(vapply(g, function(r) r$est[["cure1"]], 0)) - sim_cure[[1]], 0)
  out <- c(out, paste0("### Heavy censoring, replicates 1-400, ", heavy400[[hf]]), "",
           if (hf == names(heavy400)[1L]) c(
           "Fits of replicates 1-400 of both heavy-censoring cells (coverage.R). Besides the",
           "coverage of exp(-exp(x'beta)) (cure1, cure2), `S_tend1`, `S_tend2`: coverage of the true",
           "population survival of the same profiles at the fit's t_end, exp(-lambda F(t_end | z)),",
           "which counts the susceptibles still to have their event after t_end as the model's",
           "estimand does.", "") else c("The same replicates and measures under this set-up.", ""),
           md_table(tab),
           paste0("Bias of the posterior mean: intercept ", paste(sprintf("%s %.3f", names(b0), b0), collapse = ", "),
                  "; cure1 against exp(-lambda) ", paste(sprintf("%s %+.4f", names(cbias), cbias), collapse = ", "),
                  ", against the survival at t_end ", paste(sprintf("%s %+.4f", names(sbias), sbias), collapse = ", "), "."), "")
}
}
# the same replicates refitted under another set-up: longer chains, and the
# spline domain to the end of follow-up
paired <- function(file, label, what) {
  ce <- cov_runs(file)
  if (!length(ce)) return(NULL)
  reps <- vapply(ce, `[[`, 0L, "rep")
  base <- Filter(function(r) r$n == ce[[1]]$n && r$cens == ce[[1]]$cens && r$rep %in% reps, cv)
  both <- rbind(cbind(run = "default", cov_table(base)), cbind(run = label, cov_table(ce)))
  both <- both[both$among == "all fits", ]
  both$among <- NULL
  est <- do.call(rbind, lapply(ce, function(r) r$est[seq_along(sim_truth)]))
  colnames(est) <- names(sim_truth)
  psd <- if (!is.null(ce[[1]]$psd)) colMeans(do.call(rbind, lapply(ce, `[[`, "psd")))
  c(sprintf("### Replicates %d-%d of n = %d, %s censoring, refitted with %s", min(reps),
            max(reps), ce[[1]]$n, ce[[1]]$cens, what), "",
    md_table(both),
    sprintf("Posterior means over these replicates (%s): mean - truth, their sd, and the mean posterior sd.", label), "",
    md_table(data.frame(quantity = names(sim_truth), truth = unname(sim_truth),
                        bias = colMeans(est) - sim_truth, sd = apply(est, 2, stats::sd),
                        mean_posterior_sd = if (is.null(psd)) NA else psd)))
}
out <- c(out,
  paired("coverage-ess2000.rds", "ess = 2000",
         "chains run to an effective sample size of 2000 instead of 400 (coverage.R, ESS = 2000)"),
  paired("coverage-followup-domain.rds", "domain to the end of follow-up",
         "the spline domain ending at the longest follow-up instead of 1.05 x the last event (coverage.R, EXT = followup)"))
# posterior sd against the spread of the posterior means over replicates
sdr <- list(default = "coverage-sd-default.rds", "domain to the end of follow-up" = "coverage-sd-followup.rds",
            "second-order penalty" = "coverage-sd-order2.rds",
            "grid of 1000 cells" = "coverage-sd-grid1000.rds", "time_max = 30" = "coverage-sd-tmax30.rds",
            "data with H0(t) = 2t (default fit)" = "coverage-sd-exp.rds")
sdt <- do.call(rbind, lapply(names(sdr), function(k) {
  g <- Filter(function(r) !is.null(r$psd), cov_runs(sdr[[k]]))
  if (!length(g)) return(NULL)
  est <- do.call(rbind, lapply(g, function(r) r$est[seq_along(sim_truth)]))
  psd <- do.call(rbind, lapply(g, `[[`, "psd"))
  cover <- do.call(rbind, lapply(g, `[[`, "cover"))
  data.frame(set_up = k, fits = length(g), quantity = names(sim_truth), coverage = colMeans(cover),
             bias = colMeans(est) - sim_truth, sd_of_means = apply(est, 2, stats::sd),
             mean_posterior_sd = colMeans(psd), ratio = colMeans(psd) / apply(est, 2, stats::sd))
}))
if (length(sdt))
  out <- c(out, "### Posterior sd against the spread of the estimates", "",
           "Replicates 1-200 of n = 300, light censoring, fitted under the default set-up and others",
           "(coverage.R with EXT, ORDER, NGRID, TIME_MAX): coverage, bias of the posterior mean, the sd of the posterior means over the",
           "replicates, the mean posterior sd, and their ratio (about 1 for calibrated intervals).",
           "The last set-up fits the default model to data simulated with a constant baseline hazard",
           "(H0(t) = 2t instead of t^1.5; coverage.R with CELLS = 300:light:exp).", "",
           md_table(sdt))
mlr <- rd("ml-reference.rds")
if (length(mlr))
  out <- c(out, "### Maximum likelihood of the true parametric model", "",
           "The same light-censoring replicates (1-600 of n = 300, 1-300 of n = 1000) fitted by maximum",
           "likelihood of the promotion time cure model with the true (Weibull) baseline: coverage of",
           "the 95% Wald intervals, bias, sd of the estimates, mean standard error and their ratio",
           "(ml-reference.R).", "", md_table(mlr))
lt <- cov_runs("coverage-light1000.rds")
if (length(lt)) {
  est <- do.call(rbind, lapply(lt, function(r) r$est[seq_along(sim_truth)]))
  out <- c(out, sprintf("Posterior means of the default fits, replicates %d-%d of n = 1000, light censoring: mean - truth and sd.",
                        min(vapply(lt, `[[`, 0L, "rep")), max(vapply(lt, `[[`, 0L, "rep"))), "",
           md_table(data.frame(quantity = names(sim_truth), truth = unname(sim_truth),
                               bias = colMeans(est) - sim_truth, sd = apply(est, 2, stats::sd))))
}

# the smaller time unit (a candidate default): real data, then calibration
new_real <- rd("tmax001-realdata.rds")
real_table <- function(real) do.call(rbind, lapply(real, function(r) if (is.null(r$error))
  data.frame(set = r$set, drop = r$drop, km_drop = r$km[1] - r$km[3],
             model_drop = r$Sbar[1] - r$Sbar[3], F_mean = r$Fend_mean, F_q2.5 = r$Fend[[1]],
             cure = r$cure_ref[[1]], cure_sd = r$cure_ref[[2]], rhat = r$rhat_cure,
             ess = r$ess_cure, maxz = max(abs(r$ml$z)), warning = length(r$warning) > 0,
             seconds = r$seconds %||% NA)))
if (length(new_real)) {
  out <- c(out, "## A smaller time unit: time_max = 0.001, domain_end = 1.03", "",
           "With `nseg = 20`, `penalty_order = 1` (measured as a candidate default, not taken; README.md, Conclusions).", "",
           "### Real data", "",
           "Fits with this set-up (run length by target, at most 300 000 iterations; realdata.R). `cure`,",
           "`cure_sd`, `rhat`, `ess`: the cure probability at the reference profile; `warning`: the",
           "follow-up warning fired; `seconds`: the whole fit.", "",
           md_table(real_table(new_real)),
           "Agreement with maximum likelihood (Cox + Breslow), per profile:", "",
           md_table(do.call(rbind, lapply(new_real, function(r) if (is.null(r$error))
             data.frame(set = r$set, r$ml)))))
}
ncv <- cov_runs(c("tmax001-coverage.rds", "tmax001-coverage-light300.rds", "tmax001-coverage-light1000.rds"))
if (length(ncv)) {
  reps <- function(n, cens) { r <- vapply(Filter(function(x) x$n == n && x$cens == cens, ncv), `[[`, 0L, "rep")
    if (length(r)) sprintf("%d-%d", min(r), max(r)) else "none" }
  out <- c(out, "### Calibration in simulation from the model", "",
           "As for the defaults above, fits with this set-up. Replicates: n = 300 light",
           paste0(reps(300, "light"), ", heavy ", reps(300, "heavy"), "; n = 1000 light ", reps(1000, "light"),
                  ", heavy ", reps(1000, "heavy"), "."),
           "",
           md_table(cov_table(ncv)))
}
# the heavy-censoring replicates under other set-ups of the end of the
# domain, against the same replicates under the default (coverage-rows.rds)
hv <- list("time_max = 1, domain_end = 1.05 (the defaults)" = "coverage-rows.rds",
           "domain to the longest follow-up" = "coverage-heavy-followup.rds",
           "domain to 1.5 x the longest follow-up" = "coverage-heavy-followup15.rds",
           "time_max = 0.01" = "coverage-heavy-tmax01.rds",
           "time_max = 0.003" = "coverage-heavy-tmax003.rds",
           "time_max = 0.001" = "coverage-heavy-tmax001.rds",
           "time_max = 0.001, domain_end = 1.03" = "tmax001-coverage.rds",
           "time_max = 0.001, domain to the longest follow-up" = "fu-heavy.rds")
hv_base <- Filter(function(r) r$cens == "heavy", cov_runs("coverage-rows.rds"))
hvt <- do.call(rbind, lapply(names(hv), function(k) {
  g <- Filter(function(r) r$cens == "heavy", cov_runs(hv[[k]]))
  if (!length(g)) return(NULL)
  do.call(rbind, lapply(split(g, vapply(g, `[[`, 0L, "n")), function(h) {
    reps <- vapply(h, `[[`, 0L, "rep")
    base <- Filter(function(r) r$n == h[[1]]$n && r$rep %in% reps, hv_base)
    b0 <- function(x) vapply(x, function(r) r$est[[1]], 0)
    cover <- do.call(rbind, lapply(h, function(r) c(r$cover, cure1 = r$cover_cure[[1]], cure2 = r$cover_cure[[2]])))
    w <- vapply(h, function(r) isTRUE(r$warned), NA)
    data.frame(set_up = k, n = h[[1]]$n, reps = sprintf("%d-%d", min(reps), max(reps)),
               fits = length(h), warned = mean(w), rbind(colMeans(cover)),
               b0_bias = mean(b0(h)) - sim_truth[[1]],
               b0_bias_default = if (length(base) == length(h)) mean(b0(base)) - sim_truth[[1]] else NA,
               seconds = stats::median(vapply(h, `[[`, 0, "seconds")), check.names = FALSE)
  }))
}))
if (length(hvt)) {
  names(hvt) <- sub("beta\\[(.*)\\]", "b_\\1", sub("gamma\\[(.*)\\]", "g_\\1", names(hvt)))
  out <- c(out, "## Heavy censoring under other set-ups of the end of the domain", "",
           "The heavy-censoring replicates (the first 100 or 200 of each cell) fitted under other set-ups",
           "(coverage.R with EXT and TIME_MAX): coverage over all fits, the share of fits with the",
           "follow-up warning, the bias of the intercept's posterior mean, the same replicates' bias under",
           "the defaults (coverage-rows.rds), and the median",
           "seconds of a fit (4 chains, run length by target; the machine's load varied between runs).", "",
           md_table(hvt))
}
fro <- c(lapply(rd("followup-rows.rds"), function(r) c(r, list(tm = "1"))),
         lapply(rd("tmax001-followup-rows.rds"), function(r) c(r, list(tm = "0.001"))))
cvr <- cov_runs("coverage-rows.rds")
if (length(fro) && length(cvr)) {
  rt <- do.call(rbind, lapply(fro, function(r) if (is.null(r$error))
    data.frame(set = r$set, time_max = r$tm, short_term = if (r$short) "same terms" else "none",
               rbind(r$F_last_rows), seconds = r$seconds,
               warning = length(r$warning) > 0, check.names = FALSE)))
  st <- do.call(rbind, lapply(split(cvr, vapply(cvr, function(r) paste(r$n, r$cens), "")), function(g) {
    q5 <- vapply(g, function(r) r$F_last_rows[["5%"]], 0)
    b0 <- vapply(g, function(r) r$cover[[1]], NA)
    thr <- 0.95
    data.frame(cell = paste(g[[1]]$n, g[[1]]$cens), fits = length(g),
               `5/50/95%` = paste(formatC(stats::quantile(q5, c(0.05, 0.5, 0.95)), digits = 3, format = "f"), collapse = " / "),
               `warns below 0.95` = mean(q5 < thr),
               `b0 cov, passed` = if (any(q5 >= thr)) mean(b0[q5 >= thr]) else NA,
               `b0 cov, warned` = if (any(q5 < thr)) mean(b0[q5 < thr]) else NA, check.names = FALSE)
  }))
  out <- c(out, "### Each row's share of promotion time before the last event",
           "", "A candidate for the follow-up rule that looks at the short-term covariates: per row of the",
           "data, the posterior mean of F(last event | z_i), the share of the row's susceptibles whose",
           "event the model puts before the last event (the rest it puts between the last event and",
           "t_end, where there are no data). Quantiles over the rows, on the real data sets with the",
           "covariates on the cure part only and on both parts (followup-real.R with `rows`; `time_max`: the set-up):", "", md_table(rt, digits = 4),
           "And over the rows of each replicate (coverage.R, the same replicates as the defaults' row of the table above):",
           "the 5% quantile over the rows, its quantiles over the replicates, and a rule that warns below 0.95.", "",
           md_table(st))
}

# candidate rules for the follow-up warning
fw <- rd("followup-rule.rds")
if (length(fw)) {
  stats_names <- c("n_after", "stretch", "mz_q", "expected", "km_span", "hazard_fall", "share_last")
  sim <- fw$sim[fw$sim$file %in% c("coverage.rds", "coverage-light300.rds", "coverage-light1000.rds"), ]
  heavy_refit <- fw$sim[fw$sim$file %in% c("coverage-heavy300.rds", "coverage-heavy1000.rds"), ]
  real <- fw$real
  real$share_last <- if (length(fr_share)) fr_share[real$set] else NA
  plateau <- c("melanoma", "colon", "rotterdam", "nwtco")
  qs <- function(x) if (all(is.na(x))) "" else
    paste(formatC(stats::quantile(x, c(0.05, 0.5, 0.95), na.rm = TRUE), digits = 3, format = "g"), collapse = " / ")
  cells <- split(sim, paste(sim$n, sim$cens))
  for (k in names(refit <- split(heavy_refit, paste(heavy_refit$n, heavy_refit$cens))))
    cells[[paste(k, "(refit)")]] <- refit[[k]]
  df <- do.call(rbind, lapply(stats_names, function(v) {
    thr <- min(real[[v]][real$set %in% plateau])
    do.call(rbind, lapply(names(cells), function(k) {
      g <- cells[[k]]
      x <- g[[v]]
      keep <- !is.na(x)
      if (!any(keep)) return(NULL)
      pass <- x[keep] >= thr
      b0 <- g[["beta[(Intercept)]"]][keep]
      data.frame(statistic = v, threshold = signif(thr, 3), cell = k, fits = sum(keep),
                 `5/50/95%` = qs(x), warns = mean(!pass),
                 `b0 cov, passed` = if (any(pass)) mean(b0[pass]) else NA,
                 `b0 cov, warned` = if (any(!pass)) mean(b0[!pass]) else NA,
                 check.names = FALSE)
    }))
  }))
  rd_tab <- real[c("set", stats_names)]
  out <- c(out, "## Candidate rules for the follow-up warning", "",
           "Statistics of the data's evidence of a plateau (larger: more evidence; followup_stats() in",
           "study-lib.R, followup-rule.R): `n_after`, observations followed beyond the last event;",
           "`stretch`, (longest follow-up - last event) / last event; `mz_q`, Maller and Zhou's q_n;",
           "`expected`, events expected after the last event had the hazard gone on at its level over",
           "the same length of time before it; `km_span`, longest follow-up over the time at which the",
           "Kaplan-Meier curve has made 95% of its fall; `hazard_fall`, the Nelson-Aalen hazard over the",
           "whole follow-up over that in its last fifth; and from the default fit, `share_last`, the",
           "posterior mean share of the susceptibles' promotion times that fall before the last event",
           "(rows of the data weighted by lambda_i; followup-real.R and coverage.R).", "",
           "On the real data sets:", "", md_table(rd_tab),
           "A rule that lets the four data sets with a plateau (melanoma, colon, rotterdam, nwtco) pass",
           "can warn at most below `threshold`, their smallest value. In every simulation cell:",
           "quantiles of the statistic, the share of fits such a rule would warn on, and the intercept's",
           "coverage among the fits it lets pass and among those it warns on (`(refit)`: replicates of",
           "the heavy-censoring cells fitted again to record `share_last`).", "",
           md_table(df))
}

# 5. posterior sd of the default fit against a long run (the defaults, then
# the previous set-up)
for (lrf in c("longrun2.rds", "tmax001-longrun.rds", "distinct-longrun.rds")) {
lr <- rd(lrf)
prev <- lrf == "tmax001-longrun.rds"   # the alternative set-up
dist <- lrf == "distinct-longrun.rds"  # short-term covariates that differ, under the smaller unit
if (length(lr)) {
  ok <- Filter(function(r) is.null(r$error), lr)
  rows <- lapply(unique(vapply(ok, `[[`, "", "set")), function(s) {
    g <- Filter(function(r) r$set == s, ok)
    long <- Filter(function(r) r$long, g)
    if (!length(long)) return(NULL)
    ref <- long[[1]]$sd
    def <- Filter(function(r) !r$long, g)
    ratios <- do.call(rbind, lapply(def, function(r) r$sd[names(ref)] / ref))
    data.frame(set = s, quantity = names(ref), long_run_sd = ref,
               ratio_min = apply(ratios, 2, min), ratio_mean = colMeans(ratios),
               ratio_max = apply(ratios, 2, max))
  })
  df <- do.call(rbind, rows)
  df <- df[df$quantity != "F(t_end)", ]
  out <- c(out, paste0("## Posterior sd of the default fit against a long run",
                       if (prev) ", time_max = 0.001, domain_end = 1.03" else "",
                       if (dist) ", short-term covariates that differ from the long-term ones, time_max = 0.001, domain_end = 1.03 (melanoma: ulcer + lthick, short ~ sex; colon: rx + node4, short ~ obstruct)" else ""), "",
           if (prev || dist) c("As above, under this set-up (longrun-sd.R).", "") else c(
           "Ratio of the posterior sd from default fits (eight seeds; run length by target,",
           "R-hat < 1.01 and bulk and tail ESS >= 400) to that of a long run (8 chains x 1 200 000",
           "iterations); target 0.95 to 1.05 (longrun-sd.R).", ""),
           md_table(df))
  # every figure of the posterior of F(t_end) and of the cure probability
  figs <- do.call(rbind, lapply(unique(vapply(ok, `[[`, "", "set")), function(s) {
    g <- Filter(function(r) r$set == s && !is.null(r$figures), ok)
    long <- Filter(function(r) r$long, g)
    if (!length(long)) return(NULL)
    def <- Filter(function(r) !r$long, g)
    do.call(rbind, lapply(c("cure", "F(t_end)"), function(q) {
      ref <- long[[1]]$figures[q, ]
      d <- do.call(rbind, lapply(def, function(r) r$figures[q, ]))
      data.frame(set = s, quantity = q, figure = names(ref), long_run = unname(ref),
                 default_min = apply(d, 2, min), default_max = apply(d, 2, max),
                 ratio_min = apply(d, 2, min) / ref, ratio_max = apply(d, 2, max) / ref)
    }))
  }))
  if (length(figs))
    out <- c(out, "### Every figure of the posterior of F(t_end) and of the cure probability", "",
             if (!prev && !dist) c(
             "At the reference profile: the long run's value, the range over the eight default fits and",
             "the range of their ratio to the long run's.", ""), md_table(figs, digits = 4))
  # default fits with chains run to ESS 1000, against the same long run
  e1 <- if (dist) list() else Filter(function(r) is.null(r$error),
               rd(if (prev) "tmax001-longrun-ess1000.rds" else "longrun-ess1000.rds") %||% list())
  if (length(e1)) {
    within <- function(def, long) {
      do.call(rbind, lapply(unique(vapply(def, `[[`, "", "set")), function(s) {
        ref <- Filter(function(r) r$long && r$set == s, ok)[[1]]$sd
        ref <- ref[names(ref) != "F(t_end)"]
        ratios <- do.call(rbind, lapply(Filter(function(r) r$set == s, def), function(r) r$sd[names(ref)] / ref))
        data.frame(set = s, ratios = length(ratios), min = min(ratios), max = max(ratios),
                   outside_5pct = sum(abs(ratios - 1) > 0.05),
                   seconds = mean(vapply(Filter(function(r) r$set == s, def), `[[`, 0, "seconds")))
      }))
    }
    cmp <- rbind(cbind(ess = 400, within(Filter(function(r) !r$long, ok))), cbind(ess = 1000, within(e1)))
    out <- c(out, "### Run length target and the sd of the default fit", "",
             "Ratios of every coefficient's, tau's and the cure probability's posterior sd to the long",
             "run's, over the eight default fits per data set, with the default target (ESS 400) and with",
             "ESS 1000 (longrun-sd.R with ESS = 1000); `seconds`: mean time of a fit.", "",
             md_table(cmp))
  }
}
}
writeLines(out, if (length(args) >= 3L) args[3L] else file.path(here, "results.md"))
