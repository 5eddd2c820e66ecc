# One fit of relsurv::colrec by stage under given settings, for the
# exploration of the domain end of relative-survival fits.
# Usage: Rscript studies/relative-survival/explore.R LIBDIR TAG CENSOR_YEARS NSEG ORDER WORKERS [CONTROL-EXPR]
# CENSOR_YEARS: administrative censoring of the follow-up (Inf: none).
args <- commandArgs(TRUE)
lib <- args[1]; tag <- args[2]; cens <- as.numeric(args[3]); nseg <- as.integer(args[4])
ord <- as.integer(args[5]); workers <- as.integer(args[6])
ctl <- if (length(args) > 6) args[7] else "ptcm_control()"
suppressMessages(library(Corvane, lib.loc = lib))
source("studies/relative-survival/study-lib.R")
future::plan(future::multicore, workers = workers)
d <- rs_colrec()
cut <- cens * 365.241
d$stat[d$time > cut] <- 0L
d$time <- pmin(d$time, cut)
t0 <- proc.time()[["elapsed"]]
fit <- ptcm(Surv(time, stat) ~ stage, data = d, bhazard = slopop, nseg = nseg, penalty_order = ord,
            rmap = list(age = age, sex = sex, year = diag), seed = 1, quiet = TRUE,
            control = eval(parse(text = ctl)))
secs <- proc.time()[["elapsed"]] - t0
saveRDS(fit, sprintf("studies/relative-survival/runs/colrec-%s.rds", tag))
dg <- rs_diagnose(fit, data.frame(stage = levels(d$stage)), secs)
print(dg[setdiff(names(dg), "conv")]); print(dg$conv)
