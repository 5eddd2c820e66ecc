# Coverage of the relative cure fraction on registry-like data simulated on
# survival::survexp.us (simulate.R): default fits, one per replicate.
# Usage: Rscript studies/relative-survival/coverage.R LIBDIR LABEL REPS CORES [N]
# Writes runs/coverage-LABEL.csv, one row per replicate and group.
args <- commandArgs(TRUE)
lib <- args[1]; label <- args[2]; reps <- as.integer(args[3]); cores <- as.integer(args[4])
n <- if (length(args) > 4) as.integer(args[5]) else 1000L
# (exploration: follow-up cut at CENSOR years, Inf for none)
cens <- if (length(args) > 5) as.numeric(args[6]) * 365.25 else Inf
# the share of early latent times (simulate.R), environment variable EARLY
early <- as.numeric(Sys.getenv("EARLY", "0"))
suppressMessages(library(Corvane, lib.loc = lib))
# (exploration of the rule: environment variables SPAN and BAND override
# the package's constants)
for (v in c("span", "band")) {
  val <- Sys.getenv(toupper(v))
  if (nzchar(val)) utils::assignInNamespace(paste0(".ptcm_excess_", v), as.numeric(val), "Corvane")
}
source("studies/relative-survival/study-lib.R")
source("studies/relative-survival/simulate.R")
cure <- c(a = 0.75, b = 0.35)
one <- function(r) {
  set.seed(1000 + r)
  d <- rs_simulate(n, cure, early = early)
  d$status[d$time > cens] <- 0L
  d$time <- pmin(d$time, cens)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(ptcm(Surv(time, status) ~ group, data = d, bhazard = survexp.us,
                               rmap = list(age = age, sex = sex, year = diag), seed = r,
                               quiet = TRUE))
  secs <- proc.time()[["elapsed"]] - t0
  dg <- rs_diagnose(fit, data.frame(group = names(cure)), secs)
  data.frame(rep = r, group = names(cure), truth = unname(cure), estimate = dg$cure$estimate,
             lower = dg$cure$lower, upper = dg$cure$upper, max_rhat = dg$max_rhat,
             min_bulk = dg$min_bulk, min_tail = dg$min_tail, iter = dg$iter,
             reason = dg$reason, seconds = secs, F_end = dg$F_end, fall95 = dg$fall95,
             t_ref = dg$t_ref, t_end = dg$t_end, last_death = dg$last_death)
}
# replicates FROM to FROM + REPS - 1 (environment variable FROM, default 1)
from <- as.integer(Sys.getenv("FROM", "1"))
res <- parallel::mclapply(from - 1L + seq_len(reps), function(r) tryCatch(one(r), error = function(e)
  data.frame(rep = r, group = NA, error = conditionMessage(e))), mc.cores = cores,
  mc.preschedule = FALSE)
ok <- vapply(res, function(x) is.null(x$error), NA)
if (any(!ok)) print(do.call(rbind, res[!ok]))
out <- do.call(rbind, res[ok])
write.csv(out, sprintf("studies/relative-survival/runs/coverage-%s.csv", label), row.names = FALSE)
# (the file is written before the message, so that it is complete when the message is there)
cat(sprintf("%d replicates (%d failed)\n", sum(ok), sum(!ok)))
