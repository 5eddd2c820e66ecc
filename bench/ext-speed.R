# Processor time per iteration of the extended sampler (CorvaneExt) against
# the right-censored sampler (Corvane) on the same data, measured in one run.
#
# Data: the three models of studies/extended/coverage.R (long-term
# covariate x ~ Bernoulli(0.5), short-term z ~ N(0, 1), Weibull promotion
# times):
#   entry       delayed entry, entry ~ U(0, 1.5), censoring U(1.5, 5)
#   background  relative survival with rates from relsurv::slopop at the exit
#               time (ages 50-80, diagnosed 1995-2005), times in days
#   interval    3 to 6 visits on (0, 5], the event between two visits
# and three with a categorical short-term part (z in four groups), as in
# registries and trials: "registry", the background model with 20 000 rows;
# "registry-entry", delayed entry with entry and exit times in whole months;
# "visits", interval censoring at visits every half year (a fixed schedule).  The right-censored sampler gets the
# same data without the extension: exit times and status; for intervals the
# event at the visit that found it (the right end).
#
# Each case: a short ptcm() fit gives the model, the tuned scales and
# covariance and a state of its chain; then, in each of 15 rounds, both
# samplers run the same number of iterations from that state with the same
# seed on one thread, twice each, in the order right-censored, extended,
# extended, right-censored.  Reported: medians over the rounds of the
# processor time per iteration and of the per-round ratio.
# Usage: Rscript bench/ext-speed.R [LIBDIR [OUT]]   (writes OUT, by default
# bench/ext-speed.md)
args <- commandArgs(TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("CORVANE_LIB", ".lib")
out_file <- if (length(args) >= 2) args[2] else "bench/ext-speed.md"
suppressMessages({
  library(Corvane, lib.loc = lib)
  library(survival)
})
ns <- asNamespace("Corvane")
source("studies/extended/visits.R")
data(slopop, package = "relsurv")

draw_times <- function(n, zgroups = 0) {
  x <- rbinom(n, 1, 0.5)
  z <- if (zgroups > 0) sample(seq(-1, 1, length.out = zgroups), n, TRUE) else rnorm(n)
  lam <- exp(0.2 + 0.7 * x)
  u <- runif(n)
  Fq <- -log(pmax(u, exp(-lam))) / lam
  t <- (-log1p(-pmin(Fq, 1 - 1e-15)) / exp(0.5 * z))^(1 / 1.5)
  t[u < exp(-lam)] <- Inf
  data.frame(x = x, z = z, t = t)
}

simulate <- function(model, n) {
  if (model %in% c("entry", "registry-entry")) {
    d <- draw_times(3 * n, zgroups = if (model == "registry-entry") 4 else 0)
    d$entry <- runif(3 * n, 0, 1.5)
    cens <- runif(3 * n, 1.5, 5)
    d$exit <- pmin(d$t, cens)
    d$status <- as.integer(d$t <= cens)
    d <- d[d$t > d$entry, ][seq_len(n), ]
    if (model == "registry-entry") {
      d$entry <- floor(d$entry * 12) / 12
      d$exit <- pmax(ceiling(d$exit * 12) / 12, d$entry + 1 / 12)
    }
    return(d)
  }
  if (model == "visits") {
    d <- draw_times(n, zgroups = 4)
    v <- seq(0.5, 5, by = 0.5)
    j <- findInterval(d$t, v, left.open = TRUE) + 1L   # the visit that finds the event
    d$left <- ifelse(j <= length(v), c(0, v)[j], 5)
    d$right <- ifelse(j <= length(v), v[pmin(j, length(v))], NA)
    return(d)
  }
  if (model %in% c("background", "registry")) {
    d <- draw_times(n, zgroups = if (model == "registry") 4 else 0)
    d$age <- runif(n, 50, 80) * 365.241
    d$sex <- sample(1:2, n, replace = TRUE)
    d$year <- as.Date("1995-01-01") + runif(n, 0, 11 * 365.241)
    # background deaths at the rate of the diagnosis year (enough for timing)
    h0 <- ns$.ptcm_rt_hazard(slopop, list(age = d$age, sex = d$sex, year = d$year),
                                    rep(182, n)) * 365.241
    tt <- pmin(d$t, rexp(n, h0))
    cens <- runif(n, 1, 5)
    d$time <- pmin(tt, cens) * 365.241
    d$status <- as.integer(tt <= cens)
    d$rate <- ns$.ptcm_rt_hazard(slopop, list(age = d$age, sex = d$sex, year = d$year),
                                        d$time)
    return(d)
  }
  d <- draw_times(n)
  iv <- visit_intervals(d$t)
  d$left <- iv$left
  d$right <- iv$right
  d
}

formula_of <- function(model)
  switch(model, entry = , "registry-entry" = Surv(entry, exit, status) ~ x,
         interval = , visits = Surv(left, right, type = "interval2") ~ x,
         Surv(time, status) ~ x)

# The sampler data of a case, extended and right-censored, and the state and
# tuning to run from.
prepare <- function(model, n, seed) {
  set.seed(seed)
  d <- simulate(model, n)
  bh <- if (model %in% c("background", "registry")) d$rate
  fit <- suppressWarnings(if (is.null(bh))
    ptcm(formula_of(model), data = d, short = ~ z, chains = 1, iter = 4000, warmup = 2000,
         thin = 10, seed = seed, quiet = TRUE)
  else
    ptcm(formula_of(model), data = d, short = ~ z, bhazard = rate, chains = 1, iter = 4000,
         warmup = 2000, thin = 10, seed = seed, quiet = TRUE))
  ext <- ns$.ptcm_sampler_data(fit$model, fit$frame, bh)
  ext$threads <- 1L
  rc <- ext
  if (!is.null(rc$leftindex)) rc$status <- pmax(rc$status, as.integer(rc$leftindex >= 0))
  rc$entryindex <- rc$leftindex <- rc$bhazard <- NULL
  int <- fit$internal
  k <- nrow(int$theta)
  list(ext = ext, rc = rc, n = n, nevent = sum(rc$status),
       state = list(theta = int$theta[k, ], beta = int$beta[k, ], gamma = int$gamma[k, ],
                    tau = int$tau[k], delta = int$delta[k]),
       scales = fit$sampler$scales, Sigma = fit$sampler$Sigma,
       target = fit$sampler$targets, prior = fit$sampler$prior)
}

cpu <- function() {
  p <- proc.time()
  p[["user.self"]] + p[["sys.self"]]
}

run_once <- function(cs, d, niter) {
  s <- cs$state
  set.seed(99)
  t0 <- cpu()
  out <- ns$.ptcm_driver(d, niter, 0L, s$theta, s$beta, s$gamma, s$tau, s$delta,
                         cs$scales, cs$Sigma, cs$target, cs$prior)
  sec <- cpu() - t0
  list(sec = sec, accept = rowMeans(matrix(out$accept, 3)))
}

cases <- list(list("entry", 400L), list("entry", 4000L),
              list("background", 400L), list("background", 4000L),
              list("interval", 400L), list("interval", 4000L),
              list("registry", 20000L), list("registry-entry", 20000L),
              list("visits", 4000L))
rounds <- 15L
rows <- list()
for (ci in seq_along(cases)) {
  model <- cases[[ci]][[1]]
  n <- cases[[ci]][[2]]
  cs <- prepare(model, n, seed = ci)
  # about 0.15 s of the right-censored sampler per run; a round runs the
  # right-censored, the extended, the extended and the right-censored
  # sampler, so that a load on the machine that changes steadily over the
  # round weighs on both alike
  probe <- run_once(cs, cs$rc, 200L)$sec / 200
  niter <- as.integer(min(20000, max(200, 0.15 / max(probe, 1e-7))))
  t_rc <- t_ext <- ratio <- double(rounds)
  for (r in seq_len(rounds)) {
    a1 <- run_once(cs, cs$rc, niter)
    b1 <- run_once(cs, cs$ext, niter)
    b <- run_once(cs, cs$ext, niter)
    a2 <- run_once(cs, cs$rc, niter)
    t_rc[r] <- (a1$sec + a2$sec) / (2 * niter)
    t_ext[r] <- (b1$sec + b$sec) / (2 * niter)
    ratio[r] <- t_ext[r] / t_rc[r]
  }
  rows[[ci]] <- data.frame(model = model, n = n, events = cs$nevent, niter = niter,
                           us_rc = 1e6 * median(t_rc), us_ext = 1e6 * median(t_ext),
                           ratio = median(ratio), ratio_min = min(ratio),
                           ratio_max = max(ratio),
                           accept_ext = paste(sprintf("%.2f", b$accept), collapse = "/"))
  print(rows[[ci]], digits = 3)
}
tab <- do.call(rbind, rows)
load <- tryCatch(readLines("/proc/loadavg")[1], error = function(e) "unknown")
out <- c("# Speed of the extended sampler",
         "",
         sprintf("Processor microseconds per iteration on one thread, medians over %d rounds;", rounds),
         "`ratio` = extended / right-censored sampler on the same data, median of",
         "the per-round ratios (range in brackets).  The right-censored sampler",
         "sees the same rows without the extension (intervals as events at their",
         "right end).  Written by `Rscript bench/ext-speed.R`.",
         "",
         "| data | n | events (right-censored) | right-censored | extended | ratio | extended acceptance |",
         "|---|---|---|---|---|---|---|",
         sprintf("| %s | %d | %d | %.1f | %.1f | %.2f (%.2f-%.2f) | %s |", tab$model, tab$n,
                 tab$events, tab$us_rc, tab$us_ext, tab$ratio, tab$ratio_min, tab$ratio_max,
                 tab$accept_ext),
         "",
         sprintf("Machine load average at the end: %s.", load))
writeLines(out, out_file)
