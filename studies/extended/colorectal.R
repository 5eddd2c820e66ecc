# The relative cure fraction of the colorectal cancer data of relsurv (rdata,
# 1040 patients, times in days, background mortality from slopop) by age
# group and sex: the Bayesian fit of ptcm() with the ratetable against the
# maximum-likelihood non-mixture fits of colorectal-ml.R.  The Bayesian
# model's curves level off where its spline domain ends, just after the last
# event; the reference that shares this assumption is the Weibull truncated
# at the last event, the plain Weibull is shown for contrast.  Also reports the
# follow-up check of the data.
# Usage: Rscript studies/extended/colorectal.R [LIBDIR]
# Writes studies/extended/results/colorectal.md.
args <- commandArgs(TRUE)
lib <- if (length(args)) args[1] else ".lib"
suppressMessages({library(Corvane, lib.loc = lib); library(survival)})
source("studies/extended/colorectal-ml.R")
d <- colorectal_data()
t0 <- proc.time()[["elapsed"]]
warns <- character(0)
fit <- withCallingHandlers(
  ptcm(Surv(time, cens) ~ agegr + sex, data = d, bhazard = slopop,
       rmap = list(age = age * 365.241, sex = sex, year = year),
       chains = 4, iter = 100000, thin = 20, seed = 2024, quiet = TRUE),
  warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") })
secs <- proc.time()[["elapsed"]] - t0
prof <- expand.grid(agegr = levels(d$agegr), sex = levels(d$sex))
bayes <- predict(fit, newdata = prof, type = "cure")
ml_w <- ml_nonmixture(d, truncated = FALSE)
ml_t <- ml_nonmixture(d, truncated = TRUE)
ns <- asNamespace("Corvane")
ev <- ns$.ptcm_followup_evidence(d$time, d$cens)
reasons <- ns$.ptcm_followup_reasons(ev)
s <- summary(fit)
rhat <- max(s$long$Rhat, na.rm = TRUE)
fmt <- function(e, l, u) sprintf("%.2f (%.2f-%.2f)", e, l, u)
tab <- data.frame(
  age = prof$agegr, sex = prof$sex,
  bayes = fmt(bayes$estimate, bayes$lower, bayes$upper),
  ml_truncated = fmt(ml_t$profiles$cure, ml_t$profiles$lower, ml_t$profiles$upper),
  ml_weibull = fmt(ml_w$profiles$cure, ml_w$profiles$lower, ml_w$profiles$upper))
out <- c("# Relative cure fraction of the colorectal cancer data (relsurv::rdata)", "",
  "Promotion time cure model of the excess hazard over the Slovenian population",
  "(relsurv::slopop), cure part ~ age group + sex, no short-term covariates.",
  sprintf("Bayesian: ptcm(), 4 chains of at most 100000 iterations (thin 20, run until converged), %.0f s; max R-hat of the", secs),
  sprintf("long-term coefficients %.3f.  Maximum likelihood (optim, Wald intervals):", rhat),
  "a Weibull promotion-time distribution truncated at the last event (the",
  "assumption of the Bayesian model: the curves level off where the spline domain ends, just after it), and",
  "the untruncated Weibull.",
  sprintf("Log-likelihood: truncated Weibull %.1f, Weibull %.1f.", ml_t$loglik, ml_w$loglik), "",
  "| age group | sex | Bayesian (95% CrI) | ML, truncated Weibull (95% CI) | ML, Weibull (95% CI) |",
  "|---|---|---|---|---|",
  sprintf("| %s | %s | %s | %s | %s |", tab$age, tab$sex, tab$bayes, tab$ml_truncated, tab$ml_weibull),
  "", "Follow-up check of the data:",
  sprintf("last event at day %d, longest follow-up day %d, %d patients followed beyond the last event (stretch %.1f%%).",
          as.integer(ev$last_event), as.integer(ev$last_followup), ev$n_after, 100 * ev$stretch),
  if (length(reasons)) paste("The check reports:", paste(reasons, collapse = "; "))
  else "The check passes: the data show follow-up beyond the last event.",
  "", "Warnings of the fit:", if (length(warns)) paste("-", unique(warns)) else "none")
dir.create("studies/extended/results", showWarnings = FALSE)
writeLines(out, "studies/extended/results/colorectal.md")
cat(out, sep = "\n")
