# The follow-up evidence of extended data: real data sets (sets.R) and
# simulation, with and without a plateau, measured by the package's own
# functions (.ptcm_followup_evidence() and .ptcm_followup_reasons() of
# R/followup.R), with the variants of the rule that were weighed against it.
# Usage: Rscript studies/followup-extended/measure.R LIBDIR [REPS [CORES]]
# Writes studies/followup-extended/runs/measure.rds; report.R makes
# results.md from it.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[1L] else ".lib"
reps <- if (length(args) >= 2L) as.integer(args[2L]) else 200L
.libPaths(c(normalizePath(lib), .libPaths()))
suppressMessages(library(Corvane))
here <- "studies/followup-extended"
source(file.path(here, "sets.R"))
ns <- asNamespace("Corvane")
rule <- ns$.ptcm_followup_rule
alphas <- c(0.01, 0.05, 0.1, 0.2)

warned <- function(ev) length(ns$.ptcm_followup_reasons(ev)) > 0L

# One set's statistics: the evidence and warning of the rule, and the
# variants (background: other test levels; entry: only those at risk at the
# last event counted; interval: the last event at the Turnbull estimate's
# last mass instead of the largest right end).
measure <- function(s, pp = TRUE) {
  ev <- ns$.ptcm_followup_evidence(s$time, s$status, s$entry, s$left, s$rate)
  out <- data.frame(n = length(s$time), events = sum(s$status == 1) + sum(!is.na(s$left %||% NA)),
                    last_event = ev$last_event, domain_event = ev$domain_event,
                    last_followup = ev$last_followup, n_after = ev$n_after, stretch = ev$stretch,
                    estimate = ev$estimate, plateau = ev$plateau, warned = warned(ev))
  if (!is.null(s$entry)) {
    out$n_risk <- sum(s$entry < ev$last_event & s$time > ev$last_event)
    out$warned_risk <- warned(utils::modifyList(ev, list(n_after = out$n_risk)))
  }
  if (!is.null(s$left)) {
    out$last_mass <- ev$last_mass
    m <- ev$last_mass
    out$warned_mass <- warned(utils::modifyList(ev, list(
      last_event = m, n_after = sum(s$time > m & s$status == 0 & is.na(s$left)),
      stretch = (ev$last_followup - m) / m)))
  }
  if (!is.null(s$rate)) {
    out$observed <- ev$observed
    out$expected <- ev$expected
    for (a in alphas) {
      e <- ns$.ptcm_followup_evidence(s$time, s$status, s$entry, s$left, s$rate, alpha = a)
      out[[paste0("last_", a)]] <- e$last_event
      out[[paste0("warned_", a)]] <- warned(e)
    }
    if (pp) out$pohar_perme <- NA_real_
    if (pp && !is.null(s$pp) && ev$last_event > 0) {
      f <- suppressWarnings(relsurv::rs.surv(Surv(time, status) ~ 1, data = s$pp$data,
                                             ratetable = s$pp$ratetable, method = "pohar-perme",
                                             rmap = list(age = age, sex = sex, year = year)))
      out$pohar_perme <- summary(f, times = ev$last_event, extend = TRUE)$surv
    }
  }
  out
}
`%||%` <- function(a, b) if (is.null(a)) b else a
# rbind of data frames whose columns differ (missing ones NA)
rbind_fill <- function(dfs) {
  cols <- unique(unlist(lapply(dfs, names)))
  do.call(rbind, lapply(dfs, function(d) { d[setdiff(cols, names(d))] <- NA; d[cols] }))
}

real <- lapply(c("entry", "interval", "background"), function(kind) {
  ss <- study_sets(kind)
  do.call(rbind, lapply(names(ss), function(nm) {
    s <- ss[[nm]]
    cbind(kind = kind, set = nm, plateau_taken = s$plateau %||% NA, measure(s))
  }))
})
names(real) <- c("entry", "interval", "background")

# Simulation. Promotion time cure model: cured with probability `cure`, else
# Weibull(shape 1.5, scale 1) event times; administrative censoring
# U(cmin, cmax).  With a plateau: cure 0.3, censoring U(2, 6); without: no
# one cured, censoring U(0.5, 2) (follow-up ends while events go on), or
# no one cured and censoring U(2, 6) (everyone has the event: the estimate
# falls to 0).
event_times <- function(n, cure) {
  t <- stats::rweibull(n, 1.5, 1)
  t[stats::runif(n) < cure] <- Inf
  t
}
designs <- list(
  plateau = list(cure = 0.3, cmin = 2, cmax = 6),
  `no plateau, follow-up too short` = list(cure = 0, cmin = 0.5, cmax = 2),
  `no plateau, all have the event` = list(cure = 0, cmin = 2, cmax = 6))
sim_one <- function(kind, d, n) {
  if (kind == "entry") {
    t <- event_times(3 * n, d$cure); a <- stats::runif(3 * n, 0, 1)
    c <- a + stats::runif(3 * n, d$cmin, d$cmax)
    keep <- which(pmin(t, c) > a)[seq_len(n)]
    list(time = pmin(t, c)[keep], status = as.numeric(t <= c)[keep], entry = a[keep])
  } else if (kind == "interval") {
    t <- event_times(n, d$cure); c <- stats::runif(n, d$cmin, d$cmax)
    # visits every 0.5 (jittered) up to the censoring time
    left <- right <- rep(NA_real_, n)
    for (i in seq_len(n)) {
      v <- cumsum(stats::runif(ceiling(2 * c[i]) + 2, 0.3, 0.7))
      v <- v[v <= c[i]]
      j <- which(v >= t[i])[1L]
      if (!is.na(j)) { left[i] <- if (j == 1L) 0 else v[j - 1L]; right[i] <- v[j] }
      else left[i] <- if (length(v)) max(v) else 0
    }
    ic_set(left, right)
  } else {
    # relative survival: ages 50-80, Gompertz background 1e-4 exp(0.09 age)
    # per year; the excess (net) times as above
    age <- stats::runif(n, 50, 80)
    te <- event_times(n, d$cure)
    u <- stats::rexp(n)
    b <- 1e-4 * exp(0.09 * age)
    tb <- log1p(0.09 * u / b) / 0.09            # Gompertz background death
    c <- stats::runif(n, d$cmin, d$cmax)
    t <- pmin(te, tb)
    list(time = pmin(t, c), status = as.numeric(t <= c), entry = NULL, left = NULL,
         rate = 1e-4 * exp(0.09 * (age + pmin(t, c))))
  }
}
cores <- if (length(args) >= 3L) as.integer(args[3L]) else 4L
sim <- rbind_fill(lapply(c("entry", "interval", "background"), function(kind) {
  do.call(rbind, lapply(names(designs), function(dn) {
    do.call(rbind, lapply(c(300L, 1000L), function(n) {
      do.call(rbind, parallel::mclapply(seq_len(reps), mc.cores = cores, function(r) {
        set.seed(1e5 * match(kind, c("entry", "interval", "background")) + 1e4 * match(dn, names(designs)) + n + r)
        cbind(kind = kind, design = dn, n = n, rep = r,
              measure(sim_one(kind, designs[[dn]], n), pp = FALSE)[, -1L])
      }))
    }))
  }))
}))

dir.create(file.path(here, "runs"), showWarnings = FALSE)
saveRDS(list(real = real, sim = sim, rule = rule, alphas = alphas, reps = reps),
        file.path(here, "runs", "measure.rds"))
