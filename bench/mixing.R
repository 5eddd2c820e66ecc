# Effective draws per second of two or more builds on the same fits: each
# fit (same data, same seed) runs once with each build, in a child process
# of its own on a future multisession plan with 4 workers, one build after
# the other in the same run.  Per fit and build: iterations per chain, wall
# seconds of the ptcm() call, the smallest bulk ESS of summary()'s table
# (long-term, short-term and tau rows, and the cure probability) and the
# row it belongs to, effective draws per second, the ratio of each build to
# the first, and whether the posterior means agree with the first build's
# within Monte Carlo error (largest |difference| / combined MCSE, MCSE =
# posterior sd / sqrt(bulk ESS)).
# Usage: Rscript bench/mixing.R LIB_BASE LIB_NEW[,LIB_NEW2...] [CASES] [OUT]
#   CASES: comma-separated among registry_fixed, registry2_fixed, registry,
#   registry2, entry, continuous, continuous_default, continuous2_default,
#   sim500, lung, melanoma (default: all).  Writes OUT
#   (default bench/mixing.md).
args <- commandArgs(trailingOnly = TRUE)
source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))), "frames.R"))

sim_frame <- function(n) {
  set.seed(500L)
  x1 <- rbinom(n, 1, 0.5)
  x2 <- rnorm(n)
  z <- rnorm(n)
  N <- rpois(n, exp(0.3 + 0.8 * x1 - 0.6 * x2))
  Tev <- ifelse(N > 0, rexp(n, exp(0.5 * z) * pmax(N, 1)), Inf)
  cens <- runif(n, 3, 5)
  data.frame(time = pmin(Tev, cens), status = as.integer(Tev <= cens), x1, x2, z)
}

# The fits: a description for the table, the call, and how often each build
# runs it (the median wall time is reported; the draws are the same every
# time).
registry_fit <- function(seed) function()
  ptcm(Surv(days, status) ~ age + sex + stage + period, data = registry_frame(100000),
       short = ~ stage + age, seed = seed, quiet = TRUE)
registry_fixed <- function(seed) function()
  ptcm(Surv(days, status) ~ age + sex + stage + period, data = registry_frame(100000),
       short = ~ stage + age, seed = seed, quiet = TRUE, iter = 40000, warmup = 20000, thin = 5,
       control = ptcm_control(run_length = "fixed"))
continuous_default <- function(seed) function()
  ptcm(Surv(days, status) ~ age + sex + marker, data = continuous_frame(100000),
       short = ~ age + marker, seed = seed, quiet = TRUE)
cases <- list(
  registry_fixed = list(
    what = "the registry data, fixed 40000 iterations, warm-up 20000, thin 5 (seed 1)",
    fit = registry_fixed(1)),
  registry2_fixed = list(
    what = "the same with seed 2",
    fit = registry_fixed(2)),
  registry = list(
    what = "registry, 10^5 rows: ~ age + sex + stage + period, short = ~ stage + age (default fit, seed 1)",
    fit = registry_fit(1)),
  registry2 = list(
    what = "the same with seed 2",
    fit = registry_fit(2)),
  entry = list(
    what = paste("registry data, 2 x 10^4 rows, with delayed entry (half of the rows enter up",
                 "to a year after diagnosis; the extended engine), default fit"),
    fit = function() {
      dat <- registry_frame(20000)
      set.seed(3)
      dat$entry <- floor(pmin(dat$days - 1, runif(nrow(dat), 0, 365)) * (runif(nrow(dat)) < 0.5))
      ptcm(Surv(entry, days, status) ~ age + sex + stage + period, data = dat,
           short = ~ stage + age, seed = 1, quiet = TRUE)
    }),
  continuous = list(
    what = paste("continuous, 10^5 rows: ~ age + sex + marker, short = ~ age + marker",
                 "(fixed 14000 iterations, warm-up 7000, thin 10, one thread per chain)"),
    fit = function() ptcm(Surv(days, status) ~ age + sex + marker,
                          data = continuous_frame(100000), short = ~ age + marker,
                          seed = 1, quiet = TRUE, iter = 14000, warmup = 7000, thin = 10,
                          control = ptcm_control(run_length = "fixed", threads = 1))),
  continuous_default = list(
    what = "the continuous data, default fit (seed 1)",
    fit = continuous_default(1)),
  continuous2_default = list(
    what = "the same with seed 2",
    fit = continuous_default(2)),
  sim500 = list(
    what = "simulated, 500 rows: ~ x1 + x2, short = ~ z (default fit)",
    fit = function() ptcm(Surv(time, status) ~ x1 + x2, data = sim_frame(500), short = ~ z,
                          seed = 1, quiet = TRUE), reps = 3),
  lung = list(
    what = "survival::lung, 228 rows: ~ age + sex (default fit)",
    fit = function() ptcm(Surv(time, status == 2) ~ age + sex, data = survival::lung,
                          seed = 1, quiet = TRUE), reps = 3),
  melanoma = list(
    what = "boot::melanoma, 205 rows: ~ sex + ulcer + thickness, short = ~ ulcer (default fit)",
    fit = function() {
      mel <- boot::melanoma
      mel$years <- mel$time / 365.25
      ptcm(Surv(years, status == 1) ~ sex + ulcer + thickness, data = mel, short = ~ ulcer,
           seed = 1, quiet = TRUE)
    }, reps = 3))

# ---- child: one fit with one build ------------------------------------------
if (length(args) >= 1 && args[1] == "--child") {
  lib <- args[2]
  case <- args[3]
  out <- args[4]
  use_build(lib)
  plan(multisession, workers = 4)
  invisible(future.apply::future_lapply(1:4, function(i) Sys.getpid()))  # workers up
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(cases[[case]]$fit())
  wall <- proc.time()[["elapsed"]] - t0
  s <- summary(fit)
  tab <- do.call(rbind, lapply(c("long", "short", "tau"), function(k) {
    x <- s[[k]]
    if (is.data.frame(x) && nrow(x)) {
      rownames(x) <- paste(k, rownames(x), sep = ":")
      x[, c("Estimate", "Est.Error", "Bulk_ESS")]
    }
  }))
  tab <- rbind(tab, s$cure_table[1L, c("Estimate", "Est.Error", "Bulk_ESS")])
  # the bulk ESS of every sampled quantity (the spline coefficients too)
  dr <- fit$draws
  all_ess <- vapply(seq_len(dim(dr)[3L]), function(v)
    posterior::ess_bulk(matrix(dr[, , v], dim(dr)[1L])), 0)
  names(all_ess) <- dimnames(dr)[[3L]]
  saveRDS(list(iter = fit$sampler$iter, wall = wall, tab = tab, all_ess = all_ess,
               engine = fit$sampler$engine,
               accept = colMeans(fit$accept)),
          out)
  plan(sequential)
  quit(save = "no")
}

libs <- normalizePath(c(args[1], strsplit(args[2], ",")[[1]]))
nlib <- length(libs)
pick <- if (length(args) >= 3 && nzchar(args[3])) strsplit(args[3], ",")[[1]] else names(cases)
outfile <- if (length(args) >= 4) args[4] else "bench/mixing.md"
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
run_child <- function(lib, case) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"), c(self, "--child", lib, case, out))
  if (status != 0 || !file.exists(out)) stop("the fit ", case, " failed with ", lib)
  readRDS(out)
}
load_start <- readLines("/proc/loadavg")
started <- format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")
rows <- character(0)
slow <- character(0)
for (case in pick) {
  # the builds take turns, so that a change of the machine's load falls on all
  runs <- lapply(seq_len(cases[[case]]$reps %||% 1L), function(i) lapply(libs, run_child, case = case))
  r <- runs[[1L]]
  for (k in seq_len(nlib)) r[[k]]$wall <- stats::median(vapply(runs, function(x) x[[k]]$wall, 0))
  ess <- vapply(r, function(x) min(x$tab$Bulk_ESS), 0)
  low <- vapply(r, function(x) rownames(x$tab)[which.min(x$tab$Bulk_ESS)], "")
  rate <- ess / vapply(r, `[[`, 0, "wall")
  a <- r[[1]]$tab
  for (k in seq_len(nlib)) {
    z <- NA_real_
    if (k > 1L) {
      b <- r[[k]]$tab[rownames(a), ]
      mcse <- sqrt(a$Est.Error^2 / a$Bulk_ESS + b$Est.Error^2 / b$Bulk_ESS)
      zs <- abs(a$Estimate - b$Estimate) / mcse
      z <- max(zs)
      if (nzchar(Sys.getenv("MIXING_DETAIL"))) print(cbind(a, new = b, z = zs))
    }
    rows <- c(rows, sprintf("| %s | %s | %s | %d | %.1f | %.0f | %s | %.1f | %s | %s |",
                            case, basename(libs[k]), r[[k]]$engine, as.integer(r[[k]]$iter),
                            r[[k]]$wall, ess[k], low[k], rate[k],
                            if (k > 1) sprintf("%.2f", rate[k] / rate[1]) else "",
                            if (k > 1) sprintf("%.2f", z) else ""))
    e <- sort(r[[k]]$all_ess)[1:4]
    tb <- r[[k]]$tab
    slow <- c(slow, sprintf("- %s, %s: %s; summary rows: %s", case, basename(libs[k]),
                            paste(sprintf("%s %.0f", names(e), e), collapse = ", "),
                            paste(sprintf("%s %.0f", rownames(tb), tb$Bulk_ESS),
                                  collapse = ", ")))
    cat(rows[length(rows)], "\n", sep = "")
  }
}
load_end <- readLines("/proc/loadavg")
md <- c("# Effective draws per second: independent, curvature-shaped and joint block proposals",
        "",
        sprintf("Produced by `Rscript bench/mixing.R %s` on %s (15 cores shared with other work; load average at the start `%s`, at the end `%s`).",
                paste(args, collapse = " "), started, load_start, load_end),
        "Each fit runs once per build (small fits three times, the builds taking turns; the median wall time is reported), in its own child process on a future multisession plan with 4 workers, same data and seed. `iterations`: per chain; `wall s`: the ptcm() call; `min bulk ESS`: smallest bulk ESS of summary()'s long-term, short-term and tau rows and the cure probability, `slowest`: its row; `ESS/s`: their ratio; `ratio`: against the first build; `max |z|`: the largest difference of posterior means from the first build over the combined Monte Carlo error (sd / sqrt(bulk ESS) of each).",
        "",
        "Fits:", "", paste0("- ", pick, ": ", vapply(cases[pick], `[[`, "", "what")), "",
        "| fit | build | engine | iterations | wall s | min bulk ESS | slowest | ESS/s | ratio | max abs z |",
        "|---|---|---|---|---|---|---|---|---|---|", rows, "",
        "The four smallest bulk ESS over all sampled quantities (spline coefficients included), and the bulk ESS of every row of the summary:", "",
        slow)
writeLines(md, outfile)
