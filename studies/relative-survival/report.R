# The results tables of the relative-survival study from runs/: the real
# data sets (realdata.R, labels old and new) and the coverage runs
# (coverage.R).  Usage: Rscript studies/relative-survival/report.R [OUT]
args <- commandArgs(TRUE)
out_file <- if (length(args)) args[1] else "studies/relative-survival/results.md"
runs <- "studies/relative-survival/runs"
yr <- 365.241
f2 <- function(x) sprintf("%.2f", x)
f3 <- function(x) sprintf("%.3f", x)
lines <- c("# Relative survival: results", "",
  "Produced by `report.R` from the runs of `realdata.R` and `coverage.R` (see README.md).",
  "The rule of the reference time of the domain (the domain ends 5% after it), with",
  "X(T) = deaths after T minus the background deaths expected after T, E(T):",
  "`old` the last death of any cause (before this study); `span1` the first event time T",
  "with X(T) <= 0; `margin1` the first with X(T) <= -sqrt(E(T)); `span2` twice the first",
  "with X(T) <= 0; `new` twice the first with X(T) <= sqrt(E(T)) (the default now).  Each",
  "at most the last death.  Default fits, 4 chains, on forked workers (real data) or one",
  "process per replicate (simulation); the machine was shared with other work (load 10",
  "to 150 on 15 cores), so times are upper bounds.", "")
labels <- c("old", "span1", "margin1", "span2", "new")
real <- list(colrec = "relsurv::colrec (5971 patients, ~ stage)",
             rdata = "relsurv::rdata (1040 patients, ~ agegr + sex)")
lines <- c(lines, "## Convergence, domain and fall after the reference time", "",
  "| data | rule | time (s) | iterations | stopped | max R-hat | min bulk / tail ESS | reference time (years) | t_end (years) | last death (years) | F(t_end) | fall, 95% of rows |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|")
have <- list()
for (nm in names(real)) for (lab in labels) {
  p <- file.path(runs, sprintf("real-%s-%s.rds", nm, lab))
  if (!file.exists(p)) next
  x <- readRDS(p)
  have[[paste(nm, lab)]] <- x
  lines <- c(lines, sprintf("| %s | %s | %.0f | %d | %s | %s | %.0f / %.0f | %.1f | %.1f | %.1f | %s | %s |",
    nm, lab, x$seconds, as.integer(x$iter), x$reason, f3(x$max_rhat), x$min_bulk, x$min_tail,
    x$t_ref / yr, x$t_end / yr, x$last_death / yr, f3(x$F_end), f3(x$fall95)))
}
lines <- c(lines, "", "## Relative cure fraction by group against Pohar-Perme net survival", "",
  "Cure: posterior mean (95% interval).  Net survival: Pohar-Perme estimate (95% CI) of the group.", "")
for (nm in names(real)) {
  n <- have[[paste(nm, "new")]]
  if (is.null(n)) next
  labs <- labels[paste(nm, labels) %in% names(have)]
  lines <- c(lines, sprintf("### %s", real[[nm]]), "",
    paste0("| group | ", paste0("cure, ", labs, collapse = " | "), " | net survival 5 years | 8 years | 10 years |"),
    paste0("|---|", strrep("---|", length(labs) + 3)))
  cu <- n$cure
  grp <- if ("stage" %in% names(cu)) as.character(cu$stage) else paste(cu$agegr, cu$sex, sep = "/")
  for (i in seq_along(grp)) {
    cell <- function(x) if (is.null(x)) "" else sprintf("%s (%s-%s)", f2(x$cure$estimate[i]),
                                                         f2(x$cure$lower[i]), f2(x$cure$upper[i]))
    ns <- n$net[n$net$group == grp[i], ]
    net <- sprintf("%s (%s-%s)", f2(ns$net), f2(ns$lower), f2(pmin(ns$upper, 1)))
    cells <- vapply(labs, function(l) cell(have[[paste(nm, l)]]), "")
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", grp[i], paste(cells, collapse = " | "),
                              net[1], net[2], net[3]))
  }
  lines <- c(lines, "", if (length(n$warnings)) paste("Warnings of the new fit:", paste(unique(n$warnings), collapse = "; "))
                        else "Warnings of the new fit: none", "")
}
cov <- file.path(runs, paste0("coverage-", c(labels, paste0("early-", labels)), ".csv"))
cov <- cov[file.exists(cov)]
if (length(cov)) {
  lines <- c(lines, "## Simulation on survival::survexp.us (simulate.R)", "",
    "n = 1000 per replicate, two groups with relative cure 0.75 and 0.35, excess deaths",
    "within about 8 years, follow-up 8 to 28 years.  Coverage of the 95% interval of the",
    "cure fraction, its Monte Carlo error, bias and sd of the posterior means, share of",
    "fits converged (R-hat < 1.01 and ESS >= 400 for every reported quantity).",
    "`early-`: with deaths after surgery, 15% of the latent times within 30 days.", "",
    "| rule | group | replicates | coverage | MCSE | bias | sd | mean width | converged | median time (s) | reference time (years, median) | fall > 0.02 for 5% of rows (share of replicates) |",
    "|---|---|---|---|---|---|---|---|---|---|---|---|")
  for (p in cov) {
    x <- utils::read.csv(p)
    lab <- sub("^coverage-(.*)\\.csv$", "\\1", basename(p))
    for (g in unique(x$group)) {
      y <- x[x$group == g, ]
      cv <- mean(y$lower <= y$truth & y$truth <= y$upper)
      lines <- c(lines, sprintf("| %s | %s (%.2f) | %d | %s | %s | %+.3f | %s | %s | %s | %.1f | %.1f | %s |",
        lab, g, y$truth[1], nrow(y), f3(cv), f3(sqrt(cv * (1 - cv) / nrow(y))),
        mean(y$estimate - y$truth), f3(stats::sd(y$estimate)), f3(mean(y$upper - y$lower)),
        f2(mean(y$reason == "converged")), stats::median(y$seconds), stats::median(y$t_ref) / 365.25,
        f3(mean(y$fall95 > 0.02))))
    }
  }
  lines <- c(lines, "")
}
writeLines(lines, out_file)
cat(lines, sep = "\n")
