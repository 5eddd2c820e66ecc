# How often the tests of sufficient follow-up and today's rule warn on the
# data of run.R turned into another kind (sim-lib.R, as_kind()): delayed
# entry, a background hazard given as rates, interval censoring by visits.
#
# Usage (from the repository root, against an installed Corvane):
#   Rscript studies/followup-test/kinds.R LIB [--quick] [REPS] [CORES]
# Full run: 200 replicates per design, n = 300, nboot 199, 6
# cores; --quick: 20 replicates, n = 300, nboot 99.  Writes
# runs/kinds.rds and results-kinds.md beside this script.
here <- "studies/followup-test"
source(file.path(here, "sim-lib.R"))
# quick, lib, reps, cores and nboot
list2env(study_options(commandArgs(trailingOnly = TRUE)), environment())

followup <- c(sufficient = 8, borderline = 3, insufficient = 1.5)
designs <- expand.grid(n = 300L, followup = names(followup),
                       kind = c("entry", "background", "interval"), stringsAsFactors = FALSE)

one <- function(seed, n, cmax, kind) {
  set.seed(seed)
  k <- as_kind(sim_ptcm(n, cmax = cmax), kind)
  r <- if (isTRUE(k$bhazard)) followup_test(k$formula, data = k$data, bhazard = rate, nboot = nboot)$table
       else followup_test(k$formula, data = k$data, nboot = nboot)$table
  ev <- do.call(Corvane:::.ptcm_followup_evidence, k$evidence)
  c(practical = r$decision[r$method == "practical"] == "not shown",
    maller_zhou = r$decision[r$method == "maller_zhou"] == "not shown",
    rule = length(Corvane:::.ptcm_followup_reasons(ev)) > 0)
}

t0 <- proc.time()[["elapsed"]]
rows <- lapply(seq_len(nrow(designs)), function(i) {
  g <- designs[i, ]
  w <- parallel::mclapply(seq_len(reps), function(s) one(5000L + 1000L * i + s, g$n,
                                                         followup[[g$followup]], g$kind),
                          mc.cores = cores)
  cbind(g, reps = reps, tail = tail_after(followup[[g$followup]]),
        as.data.frame(t(colMeans(do.call(rbind, w)))))
})
shares <- do.call(rbind, rows)
elapsed <- proc.time()[["elapsed"]] - t0
dir.create(file.path(here, "runs"), showWarnings = FALSE)
saveRDS(list(shares = shares, reps = reps, nboot = nboot, elapsed = elapsed),
        file.path(here, "runs", "kinds.rds"))

pct <- function(x) if (is.na(x)) "-" else sprintf("%.1f", 100 * x)
tab <- c("| kind | follow-up | 1 - F_u(cmax) | n | practical | Maller-Zhou | today's rule |",
         "|---|---|---|---:|---:|---:|---:|")
for (i in seq_len(nrow(shares))) {
  s <- shares[i, ]
  tab <- c(tab, sprintf("| %s | %s (cmax %s) | %.2g | %d | %s | %s | %s |", s$kind, s$followup,
                        format(followup[[s$followup]]), s$tail, s$n, pct(s$practical),
                        if (s$kind == "interval") "n/a" else pct(s$maller_zhou), pct(s$rule)))
}
cmd <- paste(c("Rscript studies/followup-test/kinds.R", lib, if (quick) "--quick", reps, cores),
             collapse = " ")
md <- c("# Tests of sufficient follow-up on delayed entry, background hazard and interval data", "",
        "Written by `kinds.R`; see [README.md](README.md) for the designs.", "",
        sprintf("Command: `%s` (%d replicates per design, nboot %d, %.0f s on %d cores).",
                cmd, reps, nboot, elapsed, cores), "",
        "Share of data sets (%) that warn, as in [results.md](results.md); Maller and Zhou's",
        "test is not available on intervals (n/a: it always gives NA, counted as not shown).", "",
        tab)
writeLines(md, file.path(here, if (quick) "runs/results-kinds-quick.md" else "results-kinds.md"))
cat(md, sep = "\n")
