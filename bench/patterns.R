# Scale by patterns, not rows: the per-iteration time of the exact engine
# (Corvane's driver, sums over the observations in their order) and of the
# grouped engine (CorvaneExt with counted sums over the cells and event
# levels) on registry-like data of 10^6 and 10^7 rows drawn from the same
# patterns (age group, sex, stage, period in the long-term part, stage and
# age group in the short-term part, times in days), in the same run.
# Seconds per iteration leave the set-up out: (t(k2) - t(k1)) / (k2 - k1)
# from two bare driver calls of k1 and k2 iterations, medians of `rounds`.
# Usage: Rscript bench/patterns.R LIBDIR [N1 N2 [ROUNDS]]
# Writes bench/patterns.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else ".lib")
sizes <- if (length(args) >= 3) as.numeric(args[2:3]) else c(1e6, 1e7)
rounds <- if (length(args) >= 4) as.integer(args[4]) else 3L
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Corvane))
ns <- asNamespace("Corvane")
wall <- function() proc.time()[["elapsed"]]

source("bench/patterns-data.R")

# One bare driver call of `niter` iterations on engine `engine` from a fixed
# state; the wall seconds.
call_seconds <- function(d, engine, niter) {
  ncoef <- d$model$nseg + 3L
  d$run$engine <- if (engine == "collapsed") "grouped" else engine
  if (engine != "collapsed") d$rows <- NULL  # all rows
  K <- matrix(d$model$K, ncoef)
  Sigma <- solve(K + diag(ncoef))[-ncoef, -ncoef] * 0.5
  set.seed(7)
  t0 <- wall()
  ns$.ptcm_driver(d, niter, 0L, c(rep(0, ncoef - 1L), 10), rep(0, d$data$nbeta),
                  rep(0, d$data$ngamma), 1, 1, c(0.05, 0.01, 0.01), Sigma, c(0.25, 0.3, 0.3),
                  list(nu = 2, a_delta = 1, b_delta = 1e-4, sd = 10))
  wall() - t0
}

# Seconds per iteration and of the set-up of a call (the copies of the
# arguments, levels, cells and bases).
per_iteration <- function(d, engine, k) {
  t <- vapply(k, function(kk) call_seconds(d, engine, kk), 0)
  it <- (t[2] - t[1]) / (k[2] - k[1])
  c(iter = it, setup = t[1] - k[1] * it)
}

res <- list()
for (n in sizes) {
  cat(sprintf("n = %.0f: data ...\n", n))
  d <- registry_data(n)
  gc()
  # the grouped engine also on the distinct rows with their counts, made
  # once (as once per fit)
  t0 <- wall()
  d <- ns$.ptcm_collapse(c(d, engine = "grouped"))
  collapse_s <- wall() - t0
  d$run$engine <- NULL
  nrow_c <- d$rows$n
  for (engine in c("exact", "grouped", "collapsed")) {
    # iterations of about a second's work on each engine
    k <- if (engine == "exact") c(5, 5 + round(1e9 / n)) else c(100, 6100)
    s <- replicate(rounds, per_iteration(d, engine, k))
    cat(sprintf("  %-7s %.3g s/iter (%s), set-up %.3g s\n", engine, median(s["iter", ]),
                paste(formatC(s["iter", ], format = "g", digits = 3), collapse = ", "),
                median(s["setup", ])))
    res[[length(res) + 1L]] <- data.frame(n = n, events = d$data$events, cells = d$data$cells,
                                          event_terms = d$data$event_terms, engine = engine,
                                          collapse = collapse_s, distinct = nrow_c,
                                          s_iter = median(s["iter", ]),
                                          setup = median(s["setup", ]))
  }
  rm(d)
  gc()
}
res <- do.call(rbind, res)
r <- function(engine) res$s_iter[res$engine == engine]
ex <- r("exact")
gr <- r("grouped")
co <- r("collapsed")
su <- function(engine) res$setup[res$engine == engine]
fmt <- function(x) formatC(x * 1000, format = "f", digits = 3)
lines <- c(
  "# Per-iteration cost by patterns, not rows",
  "",
  sprintf("Produced by `Rscript bench/patterns.R LIBDIR %.0f %.0f %d` (%s, %d cores, load %s at the start). Registry-like data drawn from the same 120 long-term patterns (age group, sex, stage, period; the 20 short-term rows, stage and age group, follow from them), times in days up to 12 years, 20 spline segments, 300 grid points. Milliseconds per iteration with the set-up left out ((t(k2) - t(k1)) / (k2 - k1) from two bare driver calls on one thread), medians of %d rounds, both engines on the same data in the same run.",
          sizes[1], sizes[2], rounds, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          parallel::detectCores(), sprintf("%.1f", as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])), rounds),
  "",
  "| rows | events | (long-term row, grid position) cells | (event day, short-term row) terms | exact ms/iter | grouped ms/iter | exact / grouped | exact set-up s | grouped set-up s |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %.0f | %d | %d | %d | %s | %s | %.0fx | %.2f | %.2f |", sizes,
          res$events[res$engine == "exact"], res$cells[res$engine == "exact"],
          res$event_terms[res$engine == "exact"], fmt(ex), fmt(gr), ex / gr,
          su("exact"), su("grouped")),
  "",
  sprintf("Ten times the rows: the exact engine costs %.2f times as much per iteration, the grouped engine %.2f times.",
          ex[2] / ex[1], gr[2] / gr[1]),
  "",
  "The grouped engine on the collapsed data (.ptcm_collapse(): the distinct rows of time, status, grid position and both covariate rows, with their counts as weights; the same draws to the last bit), collapsed once:",
  "",
  "| rows | distinct rows | collapse s (once) | ms/iter | set-up s per call |",
  "|---|---|---|---|---|",
  sprintf("| %.0f | %d | %.2f | %s | %.3f |", sizes, res$distinct[res$engine == "collapsed"],
          res$collapse[res$engine == "collapsed"], fmt(co), su("collapsed")),
  "",
  "The exact engine forms every term once per level but sums over the observations in their order (three sums over the rows and three over the events per iteration); the grouped engine sums over the distinct (long-term row, grid position and short-term row) cells weighted by their row counts and over the event levels weighted by their status totals, counted once at set-up, so what grows with the rows is the set-up alone.")
writeLines(lines, "bench/patterns.md")
writeLines(lines)
