# Simulation study of the extended fits: coverage of the 95% credible
# intervals of the cure probability and the coefficients, and the bias of
# ignoring the extension (fitting the plain right-censored model), in three
# models:
#   entry       delayed entry (left truncation): entry ~ U(0, 1.5); only
#               patients still event-free at entry are observed.  Ignored:
#               Surv(exit, status), as if followed from time 0.
#   background  relative survival: ages 50-80, both sexes, diagnosed
#               1995-2005, background deaths from the Slovenian population
#               life table (relsurv::slopop), times in days.  Ignored: the
#               all-cause deaths fitted without the background hazard.
#   interval    interval censoring at 3 to 6 visits on (0, 5]: the event is
#               known to lie between two visits.  Ignored: the event placed
#               at the visit that found it (right-end imputation).
# Data: n = 400 kept observations; long-term part beta = (0.2, 0.7) on
# (1, x), x ~ Bernoulli(0.5), so the cure probability at x = 0 is
# exp(-exp(0.2)) = 0.294; short-term part gamma = 0.5 on z ~ N(0, 1);
# promotion times Weibull(shape 1.5, scale 1 year); administrative
# censoring U(1, 5) years (entry, interval: the last visit).
# Usage: Rscript studies/extended/coverage.R MODEL [REPS] [CORES] [LIBDIR]
# Writes studies/extended/runs/coverage-MODEL.csv (one row per
# replicate, fit and parameter).
args <- commandArgs(TRUE)
model <- if (length(args) >= 1) args[1] else "entry"
reps <- if (length(args) >= 2) as.integer(args[2]) else 200L
cores <- if (length(args) >= 3) as.integer(args[3]) else 15L
lib <- if (length(args) >= 4) args[4] else ".lib"
suppressMessages({
  library(Corvane, lib.loc = lib)
  library(survival)
  library(parallel)
})
data(slopop, package = "relsurv")
source("studies/extended/visits.R")

truth <- c("beta[(Intercept)]" = 0.2, "beta[x]" = 0.7, "gamma[z]" = 0.5)
truth_cure <- exp(-exp(truth[["beta[(Intercept)]"]]))
fit_settings <- list(chains = 2, iter = 20000, warmup = 10000, thin = 10)

# Promotion time cure model draws in years: cured with probability
# exp(-lambda), else F(t | z) = 1 - exp(-t^1.5 exp(z gamma)) inverted at
# the susceptible's quantile.
draw_times <- function(n) {
  x <- rbinom(n, 1, 0.5)
  z <- rnorm(n)
  lam <- exp(truth[[1]] + truth[[2]] * x)
  u <- runif(n)
  cured <- u < exp(-lam)
  Fq <- -log(pmax(u, exp(-lam))) / lam  # F at the event time
  H <- -log1p(-pmin(Fq, 1 - 1e-15))
  t <- (H / exp(truth[[3]] * z))^(1 / 1.5)
  t[cured] <- Inf
  data.frame(x = x, z = z, t = t)
}

# Background death times from slopop, year by year of follow-up.
background_times <- function(age_days, sex, year, horizon_years = 15) {
  n <- length(age_days)
  tdeath <- rep(Inf, n)
  for (k in 0:(horizon_years - 1)) {
    alive <- is.infinite(tdeath)
    if (!any(alive)) break
    h <- asNamespace("Corvane")$.ptcm_rt_hazard(
      slopop, list(age = age_days[alive], sex = sex[alive], year = year[alive]),
      rep(k * 365.241 + 182, sum(alive))) * 365.241  # per year, mid-year
    e <- rexp(sum(alive), h)
    die <- e < 1
    idx <- which(alive)[die]
    tdeath[idx] <- k + e[die]
  }
  tdeath
}

simulate <- function(model, n = 400) {
  if (model == "entry") {
    out <- NULL
    while (is.null(out) || nrow(out) < n) {
      d <- draw_times(2 * n)
      d$entry <- runif(2 * n, 0, 1.5)
      d$cens <- runif(2 * n, 1.5, 5)
      d$exit <- pmin(d$t, d$cens)
      d$status <- as.integer(d$t <= d$cens)
      d <- d[d$t > d$entry, ]
      out <- rbind(out, d)
    }
    return(out[seq_len(n), ])
  }
  d <- draw_times(n)
  if (model == "background") {
    d$age <- runif(n, 50, 80) * 365.241
    d$sex <- sample(1:2, n, replace = TRUE)
    d$year <- as.Date("1995-01-01") + runif(n, 0, 11 * 365.241)
    tb <- background_times(d$age, d$sex, d$year)
    cens <- runif(n, 1, 5)
    tt <- pmin(d$t, tb)
    d$time <- pmin(tt, cens) * 365.241  # days
    d$status <- as.integer(tt <= cens)
    return(d)
  }
  # interval: k visits on (0, 5]
  iv <- visit_intervals(d$t)
  d$left <- iv$left
  d$right <- iv$right
  d$imputed <- ifelse(is.na(d$right), d$left, d$right)
  d$status <- as.integer(!is.na(d$right))
  d
}

fit_one <- function(formula, d, seed, ...) {
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(suppressWarnings(do.call(ptcm, c(list(formula, data = d, short = ~ z,
                                                        seed = seed, quiet = TRUE, ...),
                                                   fit_settings))),
                  error = function(e) e)
  if (inherits(fit, "error")) return(data.frame(parameter = NA, estimate = NA, lower = NA,
                                                upper = NA, rhat = NA,
                                                error = conditionMessage(fit), seconds = NA))
  dr <- fit$draws
  par <- c(names(truth), "cure")
  vals <- lapply(par, function(p) {
    v <- if (p == "cure") exp(-exp(dr[, , "beta[(Intercept)]"])) else dr[, , p]
    c(mean(v), quantile(v, c(0.025, 0.975)), posterior::rhat(v))
  })
  v <- do.call(rbind, vals)
  data.frame(parameter = par, estimate = v[, 1], lower = v[, 2], upper = v[, 3],
             rhat = v[, 4], error = NA_character_,
             seconds = proc.time()[["elapsed"]] - t0)
}

one_replicate <- function(r) {
  set.seed(1000 + r)
  d <- simulate(model)
  fits <- switch(model,
    entry = list(
      extended = fit_one(Surv(entry, exit, status) ~ x, d, r),
      ignored = fit_one(Surv(exit, status) ~ x, d, r)),
    background = list(
      extended = fit_one(Surv(time, status) ~ x, d, r, bhazard = slopop,
                         rmap = quote(list(age = age, sex = sex, year = year))),
      ignored = fit_one(Surv(time, status) ~ x, d, r)),
    interval = list(
      extended = fit_one(Surv(left, right, type = "interval2") ~ x, d, r),
      ignored = fit_one(Surv(imputed, status) ~ x, d, r)))
  do.call(rbind, lapply(names(fits), function(f) cbind(replicate = r, fit = f, fits[[f]])))
}

t0 <- proc.time()[["elapsed"]]
res <- mclapply(seq_len(reps), function(r) tryCatch(one_replicate(r), error = function(e)
  data.frame(replicate = r, fit = NA, parameter = NA, estimate = NA, lower = NA, upper = NA,
             rhat = NA, error = conditionMessage(e), seconds = NA)),
  mc.cores = cores, mc.preschedule = FALSE)
res <- do.call(rbind, res)
res$truth <- ifelse(res$parameter == "cure", truth_cure, truth[res$parameter])
dir.create("studies/extended/runs", showWarnings = FALSE, recursive = TRUE)
write.csv(res, sprintf("studies/extended/runs/coverage-%s.csv", model), row.names = FALSE)
cat(sprintf("%s: %d replicates in %.0f s\n", model, reps, proc.time()[["elapsed"]] - t0))
