# Where the spline proposal covariance of large data comes from: the
# pilot runs alone (the sample covariance of their spline draws; one chain
# in the session, 5000 + 10000 + 20000 iterations), or the curvature of the
# log-posterior in the spline coefficients (.ptcm_curvature_sigma()) after
# the first pilot run and again at iterations 4000 and 10000 of the chains'
# warm-up, at the mean of the pooled draws of all chains, each followed by
# 2000 iterations of scale adaptation.  Registry-like data as in
# bench/fit-scale.R, 4 chains of ITER iterations (half warm-up) on 4
# multisession workers, fixed run length, so that both are compared on the
# same number of kept iterations.  Reports the iterations per effective
# draw (kept iterations of all chains over the bulk ESS) of the slowest
# parameter, of the late spline coefficients and of tau, and the largest
# R-hat.
# Usage: Rscript bench/warmup-covariance.R LIBDIR N [ITER]
# Appends rows to bench/warmup-covariance.md.
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))), "frames.R"))
lib <- normalizePath(if (length(args) >= 1) args[1] else ".lib")
n <- as.integer(if (length(args) >= 2) args[2] else 100000)
iter <- as.integer(if (length(args) >= 3) args[3] else 40000)
use_build(lib)
dat <- registry_frame(n)
plan(multisession, workers = 4)
ns <- asNamespace("Corvane")
default_stages <- ns$.ptcm_warmup_stages
tunings <- list(
  pilots = function(...) list(at = double(0), adapt = 0),
  curvature = function(n, other = FALSE) default_stages(n, other, large = 0))
rows <- character(0)
for (nm in names(tunings)) {
  assignInNamespace(".ptcm_warmup_stages", tunings[[nm]], "Corvane")
  t0 <- proc.time()[["elapsed"]]
  fit <- ptcm(Surv(days, status) ~ age + sex + stage + period, data = dat,
              short = ~ stage + age, seed = 1, quiet = TRUE, iter = iter,
              control = ptcm_control(run_length = "fixed"))
  total <- proc.time()[["elapsed"]] - t0
  dr <- posterior::as_draws_array(fit$draws)
  sm <- posterior::summarise_draws(dr, "rhat", "ess_bulk", "ess_tail")
  kept <- (iter - fit$sampler$warmup) * fit$sampler$chains
  per <- kept / sm$ess_bulk
  names(per) <- sm$variable
  late <- grep("^theta\\[(1[7-9]|2[0-2])\\]", sm$variable)
  rows <- c(rows, sprintf("| %d | %s | %d | %.0f | %.0f | %.0f | %s | %.0f-%.0f | %.0f | %.3f | %.0f |",
                          n, nm, iter, total, fit$timing$pilot, max(per, na.rm = TRUE), sm$variable[which.max(per)],
                          min(per[late]), max(per[late]), per[["tau"]],
                          max(sm$rhat, na.rm = TRUE), min(sm$ess_tail, na.rm = TRUE)))
  cat(rows[length(rows)], "\n")
}
assignInNamespace(".ptcm_warmup_stages", default_stages, "Corvane")
out <- "bench/warmup-covariance.md"
if (!file.exists(out))
  writeLines(c("# Spline proposal covariance on large data: pilot runs or warm-up of the chains",
               "",
               "Produced by `Rscript bench/warmup-covariance.R LIBDIR N [ITER]`: the registry-like data of bench/fit-scale.R, 4 chains of ITER iterations (half warm-up, thinned by 60) on 4 multisession workers, fixed run length. `pilots`: the sample covariance of the spline draws of the three pilot runs (5000, 10000, 20000 iterations, one chain in the session); `curvature`: minus the inverse Hessian of the log-posterior in the spline coefficients, after the first pilot run (5000 iterations) and again at iterations 4000 and 10000 of the chains at the mean of their pooled draws. Iterations per effective draw = kept iterations of all chains / bulk ESS (smaller is better); seconds of wall time.",
               "",
               "| n | covariance | iterations | total s | pilots s | slowest iter/ESS | slowest | theta[17..22] iter/ESS | tau iter/ESS | max R-hat | min tail ESS |",
               "|---|---|---|---|---|---|---|---|---|---|---|"), out)
cat(paste0(rows, "\n"), file = out, append = TRUE, sep = "")
plan(sequential)
