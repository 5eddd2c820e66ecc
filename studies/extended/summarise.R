# Summarises the coverage study (coverage.R) into
# tools/extended-study/results/coverage.md: per model, fit and parameter the
# coverage of the 95% credible intervals, the bias of the posterior mean and
# the mean interval width, with the Monte Carlo standard error of the
# coverage.  Usage: Rscript tools/extended-study/summarise.R
files <- Sys.glob("tools/extended-study/results/coverage-*.csv")
out <- c("# Coverage of the extended fits", "",
         "95% credible intervals over the replicates of `coverage.R` (n = 400, 2 chains of",
         "20000 iterations, 10000 warm-up, thin 10).  `extended`: the model with the",
         "extension; `ignored`: the plain right-censored fit of the same data (entry",
         "ignored, background deaths counted as events, events placed at the visit",
         "that found them).  `cure` is the cure probability at x = 0, exp(-exp(beta0)).",
         "MCSE: Monte Carlo standard error of the coverage.", "")
for (f in files) {
  d <- read.csv(f)
  model <- sub("coverage-(.*)\\.csv", "\\1", basename(f))
  ok <- !is.na(d$parameter)
  nfail <- length(unique(d$replicate[!ok]))
  d <- d[ok, ]
  d$covered <- d$lower <= d$truth & d$truth <= d$upper
  agg <- do.call(rbind, lapply(split(d, list(d$fit, d$parameter), drop = TRUE), function(s)
    data.frame(fit = s$fit[1], parameter = s$parameter[1], reps = nrow(s),
               coverage = mean(s$covered), mcse = sqrt(mean(s$covered) * (1 - mean(s$covered)) / nrow(s)),
               truth = s$truth[1], bias = mean(s$estimate) - s$truth[1],
               width = mean(s$upper - s$lower), rhat_max = max(s$rhat))))
  agg <- agg[order(agg$fit, agg$parameter), ]
  out <- c(out, sprintf("## %s (%d replicates%s)", model, max(agg$reps),
                        if (nfail) sprintf(", %d failed", nfail) else ""), "",
           "| fit | parameter | truth | coverage | MCSE | bias | mean width | max Rhat |",
           "|---|---|---|---|---|---|---|---|",
           sprintf("| %s | %s | %.3f | %.3f | %.3f | %+.3f | %.3f | %.3f |", agg$fit,
                   agg$parameter, agg$truth, agg$coverage, agg$mcse, agg$bias, agg$width,
                   agg$rhat_max), "")
}
writeLines(out, "tools/extended-study/results/coverage.md")
cat(out, sep = "\n")
