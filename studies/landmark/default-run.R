# One fit with ptcm()'s default run length of the age-scale design of
# simulate.R (entry U(40, 70), n = 2500, intercept only; cure from 0 is
# 0.30): how the run length and the convergence check meet an intercept that
# the data do not identify.
# Usage: Rscript studies/landmark/default-run.R [LIBDIR]
# Writes studies/landmark/runs/default-run.txt.
args <- commandArgs(TRUE)
lib <- if (length(args) >= 1) args[1] else ".lib"
suppressMessages({
  library(Corvane, lib.loc = lib)
  library(survival)
})
source("studies/landmark/age-data.R")
d <- landmark_age_data()
secs <- system.time(fit <- suppressWarnings(ptcm(Surv(entry, exit, status) ~ 1, data = d,
                                                 seed = 1, quiet = TRUE)))[["elapsed"]]
s <- suppressWarnings(summary(fit))
s0 <- suppressWarnings(summary(fit, landmark = 0))
a <- s$landmark
out <- c(sprintf("seconds: %.0f; iterations per chain: %d", secs, fit$sampler$iter),
         capture.output(print(s$cure_table[1, ])),
         sprintf("truth at the landmark %.2f: %.3f", a, exp(log(0.3) * exp(-(a / 60)^4))),
         "cure from time 0 (truth 0.300):", capture.output(print(s0$cure_table[1, ])),
         "intercept:", capture.output(print(s$long)))
dir.create("studies/landmark/runs", showWarnings = FALSE)
writeLines(out, "studies/landmark/runs/default-run.txt")
cat(out, sep = "\n")
