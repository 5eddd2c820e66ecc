# The options of the study's scripts: LIB [--quick] [REPS] [CORES]; loads
# Corvane from LIB and survival.  Full runs: 200 replicates, nboot 199, 6
# cores; --quick: 20 replicates, nboot 99.
study_options <- function(args) {
  quick <- "--quick" %in% args
  args <- setdiff(args, "--quick")
  lib <- if (length(args) >= 1L) args[1L] else ".lib"
  .libPaths(c(normalizePath(lib), .libPaths()))
  suppressPackageStartupMessages({library(Corvane); library(survival)})
  list(quick = quick, lib = lib,
       reps = if (length(args) >= 2L) as.integer(args[2L]) else if (quick) 20L else 200L,
       cores = if (length(args) >= 3L) as.integer(args[3L]) else 6L,
       nboot = if (quick) 99L else 199L)
}

# Simulated data of the follow-up-test study: the promotion time cure model
# S(t) = exp(-theta F(t)), cure exp(-theta), with a Weibull promotion time
# F(t) = 1 - exp(-(t / scale)^shape), censoring uniform on (0, cmax).  With a
# covariate, group B has a cure of `cure_b` and a promotion time slower by
# `slow_b` (scale times slow_b).
sim_ptcm <- function(n, cure = 0.4, shape = 1.2, scale = 1, cmax = 8,
                     covariate = FALSE, cure_b = 0.25, slow_b = 1.5) {
  g <- if (covariate) sample(c("A", "B"), n, replace = TRUE) else rep("A", n)
  cu <- ifelse(g == "B", cure_b, cure)
  sc <- ifelse(g == "B", scale * slow_b, scale)
  theta <- -log(cu)
  # the uncured's time: F_u(t) = (1 - exp(-theta F(t))) / (1 - exp(-theta))
  u <- runif(n)
  cured <- runif(n) < cu
  Ft <- -log(1 - u * (1 - cu)) / theta
  t <- sc * (-log(1 - Ft))^(1 / shape)
  t[cured] <- Inf
  c <- runif(n, 0, cmax)
  data.frame(time = pmin(t, c), status = as.integer(t <= c), group = g)
}

# The share of the uncured's events after time `tau` in group A (B):
# 1 - F_u(tau).
tail_after <- function(tau, cure = 0.4, shape = 1.2, scale = 1) {
  theta <- -log(cure)
  F <- 1 - exp(-(tau / scale)^shape)
  1 - (1 - exp(-theta * F)) / (1 - cure)
}

# The data of sim_ptcm() as another kind:
#   entry: left-truncated at an entry time uniform on (0, 1) (rows with an
#     exit before entry are not seen);
#   background: deaths from other causes at `rate` (per unit of time) are
#     added, and the rate is given as a column;
#   interval: events seen at visits every `every` (jittered by a quarter of
#     it), as (last visit before, first visit after]; censored rows at
#     their last visit.
# Returns list(data, formula, bhazard, evidence = the arguments of
# .ptcm_followup_evidence()).
as_kind <- function(d, kind, rate = 0.05, every = 0.25) {
  n <- nrow(d)
  if (kind == "entry") {
    d$entry <- runif(n, 0, 1)
    d <- d[d$time > d$entry, ]
    return(list(data = d, formula = survival::Surv(entry, time, status) ~ 1,
                evidence = list(d$time, d$status, entry = d$entry)))
  }
  if (kind == "background") {
    tb <- rexp(n, rate)
    d$status <- as.integer(d$status == 1 | tb < d$time)
    d$time <- pmin(d$time, tb)
    d$rate <- rate
    return(list(data = d, formula = survival::Surv(time, status) ~ 1, bhazard = TRUE,
                evidence = list(d$time, d$status, rate = d$rate)))
  }
  if (kind == "interval") {
    off <- runif(n, -every / 4, every / 4)
    L <- R <- rep(NA_real_, n)
    k <- floor((d$time - off) / every)
    last <- pmax(k * every + off, 0)
    ev <- d$status == 1
    L[ev] <- last[ev]
    R[ev] <- last[ev] + every
    L[!ev] <- last[!ev]
    keep <- !( !ev & L <= 0)
    d$L <- L; d$R <- R
    d <- d[keep, ]
    left <- ifelse(is.na(d$R), NA, d$L)
    return(list(data = d, formula = survival::Surv(L, R, type = "interval2") ~ 1,
                evidence = list(ifelse(is.na(d$R), d$L, d$R), rep(0, nrow(d)), left = left)))
  }
  list(data = d, formula = survival::Surv(time, status) ~ 1,
       evidence = list(d$time, d$status))
}
