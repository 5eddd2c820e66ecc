# Default fits of the real relative-survival data sets, against the
# Pohar-Perme estimate of net survival by group (relsurv::rs.surv).
#   colrec: relsurv::colrec, 5971 colorectal cancer patients, ~ stage
#   rdata:  relsurv::rdata, 1040 patients, ~ agegr + sex (age in years)
# Usage: Rscript studies/relative-survival/realdata.R LIBDIR LABEL DATA [WORKERS]
# Writes runs/real-DATA-LABEL.rds (the diagnostics, the net survival).
args <- commandArgs(TRUE)
lib <- args[1]; label <- args[2]; which <- args[3]
workers <- if (length(args) > 3) as.integer(args[4]) else 4L
suppressMessages(library(Corvane, lib.loc = lib))
# (exploration of the rule: environment variables SPAN and BAND override
# the package's constants)
for (v in c("span", "band")) {
  val <- Sys.getenv(toupper(v))
  if (nzchar(val)) utils::assignInNamespace(paste0(".ptcm_excess_", v), as.numeric(val), "Corvane")
}
source("studies/relative-survival/study-lib.R")
future::plan(future::multicore, workers = workers)
yr <- 365.241
if (which == "colrec") {
  d <- rs_colrec()
  d$status <- d$stat
  d$year <- d$diag
  form <- Surv(time, status) ~ stage
  groups <- data.frame(stage = levels(d$stage))
  # (environment variable SHORT=1: stage in the short-term part too)
  short <- if (nzchar(Sys.getenv("SHORT"))) ~ stage
  d$group <- d$stage
} else {
  d <- relsurv::rdata
  d$status <- d$cens
  d$age <- d$age * yr
  d$sex <- factor(d$sex, 1:2, c("male", "female"))
  form <- Surv(time, status) ~ agegr + sex
  short <- NULL
  groups <- expand.grid(agegr = levels(d$agegr), sex = levels(d$sex))
  d$group <- interaction(d$agegr, d$sex, sep = "/")
}
t0 <- proc.time()[["elapsed"]]
warns <- character(0)
fit <- withCallingHandlers(
  ptcm(form, data = d, short = short, bhazard = relsurv::slopop,
       rmap = list(age = age, sex = sex, year = year), seed = 1, quiet = TRUE),
  warning = function(w) { warns <<- c(warns, conditionMessage(w)); invokeRestart("muffleWarning") })
secs <- proc.time()[["elapsed"]] - t0
dg <- rs_diagnose(fit, groups, secs)
dg$warnings <- warns
# Pohar-Perme net survival by group at 5, 8 and 10 years
net <- NULL
for (g in levels(droplevels(d$group))) {
  dd <- d[d$group == g, ]
  f <- relsurv::rs.surv(Surv(time, status) ~ 1, data = dd, ratetable = relsurv::slopop,
                        rmap = list(age = age, sex = sex, year = year), method = "pohar-perme")
  s <- summary(f, times = c(5, 8, 10) * yr, extend = TRUE)
  net <- rbind(net, data.frame(group = g, years = c(5, 8, 10), net = s$surv, lower = s$lower,
                               upper = s$upper))
}
dg$net <- net
dg$n <- nrow(d)
saveRDS(dg, sprintf("studies/relative-survival/runs/real-%s-%s.rds", which, label))
print(dg[c("seconds", "iter", "reason", "max_rhat", "min_bulk", "min_tail", "cure", "F_end",
           "fall95", "t_ref", "t_end", "last_death", "warnings")])
print(net)
