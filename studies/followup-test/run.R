# How often each test of sufficient follow-up, and the follow-up rule of
# ptcm() today, warn on promotion time cure data whose follow-up is
# sufficient, borderline or insufficient.
#
# Usage (from the repository root, against an installed Corvane):
#   Rscript studies/followup-test/run.R LIB [--quick] [REPS] [CORES]
# Full run: 200 replicates per design, nboot 199, 6 cores.  --quick: 20
# replicates, n = 100 and 300, nboot 99 (seconds).  Writes
# runs/shares.rds and results.md beside this script.
here <- "studies/followup-test"
source(file.path(here, "sim-lib.R"))
# quick, lib, reps, cores and nboot
list2env(study_options(commandArgs(trailingOnly = TRUE)), environment())

followup <- c(sufficient = 8, borderline = 3, insufficient = 1.5)
sizes <- if (quick) c(100L, 300L) else c(100L, 300L, 1000L, 5000L)
designs <- expand.grid(n = sizes, followup = names(followup), covariate = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)

# One replicate: does each test warn (sufficient follow-up not shown, in
# any group with the covariate), and does today's rule (on all the data, as
# ptcm() checks it)?
one <- function(seed, n, cmax, covariate) {
  set.seed(seed)
  d <- sim_ptcm(n, cmax = cmax, covariate = covariate)
  f <- if (covariate) Surv(time, status) ~ group else Surv(time, status) ~ 1
  r <- followup_test(f, data = d, nboot = nboot)$table
  ev <- Corvane:::.ptcm_followup_evidence(d$time, d$status)
  c(practical = any(r$decision[r$method == "practical"] == "not shown"),
    maller_zhou = any(r$decision[r$method == "maller_zhou"] == "not shown"),
    rule = length(Corvane:::.ptcm_followup_reasons(ev)) > 0)
}

t0 <- proc.time()[["elapsed"]]
rows <- lapply(seq_len(nrow(designs)), function(i) {
  g <- designs[i, ]
  w <- parallel::mclapply(seq_len(reps), function(s) one(1000L * i + s, g$n, followup[[g$followup]],
                                                         g$covariate),
                          mc.cores = cores)
  w <- do.call(rbind, w)
  cbind(g, reps = reps, tail_A = tail_after(followup[[g$followup]]),
        tail_B = if (g$covariate) tail_after(followup[[g$followup]], cure = 0.25, scale = 1.5) else NA,
        as.data.frame(t(colMeans(w))))
})
shares <- do.call(rbind, rows)
elapsed <- proc.time()[["elapsed"]] - t0
dir.create(file.path(here, "runs"), showWarnings = FALSE)
saveRDS(list(shares = shares, reps = reps, nboot = nboot, elapsed = elapsed),
         file.path(here, "runs", "shares.rds"))

pct <- function(x) sprintf("%.1f", 100 * x)
tab <- c("| follow-up | 1 - F_u(tau) (A; B) | covariate | n | practical | Maller-Zhou | today's rule |",
         "|---|---|---|---:|---:|---:|---:|")
for (i in seq_len(nrow(shares))) {
  s <- shares[i, ]
  tail <- if (s$covariate) sprintf("%.2g; %.2g", s$tail_A, s$tail_B) else sprintf("%.2g", s$tail_A)
  tab <- c(tab, sprintf("| %s (cmax %s) | %s | %s | %d | %s | %s | %s |", s$followup,
                        format(followup[[s$followup]]), tail, if (s$covariate) "2 groups" else "none",
                        s$n, pct(s$practical), pct(s$maller_zhou), pct(s$rule)))
}
cmd <- paste(c("Rscript studies/followup-test/run.R", lib, if (quick) "--quick", reps, cores), collapse = " ")
md <- c("# Tests of sufficient follow-up: how often they warn", "",
        "Written by `run.R`; see [README.md](README.md) for the designs.", "",
        sprintf("Command: `%s` (%d replicates per design, nboot %d, %.0f s on %d cores).",
                cmd, reps, nboot, elapsed, cores), "",
        "Share of data sets (%) that warn: the test does not find the follow-up sufficient",
        "at level 0.05 (with the covariate: in at least one group), or today's rule of",
        "`ptcm()` (10 followed beyond the last event, a stretch of 10%) trips on all the data.",
        "Defaults of `followup_test()`: epsilon 0.05, quantile 0.5.", "", tab)
writeLines(md, file.path(here, if (quick) "runs/results-quick.md" else "results.md"))
cat(md, sep = "\n")
