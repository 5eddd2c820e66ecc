# Summarises the coverage study (coverage.R) into
# studies/extended/results/coverage.md: per model, fit and parameter the
# coverage of the 95% credible intervals, the bias of the posterior mean and
# the mean interval width, with the Monte Carlo standard error of the
# coverage, the sd of the estimates over the replicates, the R-hat of the
# fits and their time.  Reads the run outputs studies/extended/runs/
# coverage-MODEL.csv.  Usage (from the repository root):
#   Rscript studies/extended/summarise.R
files <- Sys.glob("studies/extended/runs/coverage-*.csv")
out <- c("# Coverage of the extended fits", "",
         "95% credible intervals over the replicates of `coverage.R` (n = 400, 2 chains of",
         "20000 iterations, 10000 warm-up, thin 10).  `extended`: the model with the",
         "extension; `ignored`: the plain right-censored fit of the same data (entry",
         "ignored, background deaths counted as events, events placed at the visit",
         "that found them).  `cure` is the cure probability at x = 0, exp(-exp(beta0)).",
         "MCSE: Monte Carlo standard error of the coverage; sd: sd of the posterior means over",
         "the replicates; `Rhat > 1.05`: fits whose R-hat of the parameter exceeds 1.05.", "")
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
               sd = stats::sd(s$estimate), width = mean(s$upper - s$lower),
               rhat_max = max(s$rhat), rhat_over = sum(s$rhat > 1.05))))
  agg <- agg[order(agg$fit, agg$parameter), ]
  out <- c(out, sprintf("## %s (%d replicates%s)", model, max(agg$reps),
                        if (nfail) sprintf(", %d failed", nfail) else ""), "",
           "| fit | parameter | truth | coverage | MCSE | bias | sd | mean width | max Rhat | Rhat > 1.05 |",
           "|---|---|---|---|---|---|---|---|---|---|",
           sprintf("| %s | %s | %.3f | %.3f | %.3f | %+.3f | %.3f | %.3f | %.3f | %d |", agg$fit,
                   agg$parameter, agg$truth, agg$coverage, agg$mcse, agg$bias, agg$sd, agg$width,
                   agg$rhat_max, agg$rhat_over), "")
  sec <- d[!duplicated(paste(d$replicate, d$fit)), ]
  sec <- vapply(split(sec$seconds, sec$fit), stats::quantile, numeric(3), c(0.5, 0.9, 1))
  out <- c(out, paste0("Seconds per fit (median / 90% / largest; ", "wall time, many fits at a time on a shared machine): ",
                       paste(sprintf("%s %.1f / %.1f / %.1f", colnames(sec), sec[1, ], sec[2, ], sec[3, ]),
                             collapse = "; "), "."), "")
}
writeLines(out, "studies/extended/results/coverage.md")
cat(out, sep = "\n")
