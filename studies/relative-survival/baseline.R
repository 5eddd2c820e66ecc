# The default fit of relsurv::colrec by stage, kept in runs/ for diagnosis.
# Usage: Rscript studies/relative-survival/baseline.R LIBDIR [TAG] [CONTROL-EXPR]
args <- commandArgs(TRUE)
lib <- args[1]; tag <- if (length(args) > 1) args[2] else "default"
ctl <- if (length(args) > 2) args[3] else "ptcm_control()"
suppressMessages(library(Corvane, lib.loc = lib))
source("studies/relative-survival/study-lib.R")
future::plan(future::multicore, workers = 4)
d <- rs_colrec()
t0 <- proc.time()[["elapsed"]]
fit <- ptcm(Surv(time, stat) ~ stage, data = d, bhazard = slopop,
            rmap = list(age = age, sex = sex, year = diag), seed = 1, quiet = TRUE,
            control = eval(parse(text = ctl)))
secs <- proc.time()[["elapsed"]] - t0
saveRDS(fit, sprintf("studies/relative-survival/runs/colrec-%s.rds", tag))
dg <- rs_diagnose(fit, data.frame(stage = levels(d$stage)), secs)
print(dg[setdiff(names(dg), "conv")]); print(dg$conv)
