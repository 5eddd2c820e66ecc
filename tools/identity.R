# The draws of small fixed-length fits of every kind of data: right-censored
# with covariates in both parts, delayed entry, interval censoring, a
# background-rate column and a ratetable.  Each fit runs ptcm() end to end
# (starting values, pilot runs, tuning, chains in segments), so the draws
# depend on every native call the front end makes.
#
# Usage: Rscript tools/identity.R LIBDIR OUT.rds
#        Rscript tools/identity.R --compare A.rds B.rds
# The first form writes the draws of the installed package in LIBDIR; the
# second compares two such files bit for bit and exits 1 on any difference.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[1] == "--compare") {
  a <- readRDS(args[2]); b <- readRDS(args[3])
  ok <- TRUE
  for (k in union(names(a), names(b))) {
    same <- identical(a[[k]], b[[k]])
    cat(sprintf("%-12s %s\n", k, if (same) "identical" else "DIFFERENT"))
    ok <- ok && same
  }
  quit(status = if (ok) 0L else 1L)
}
stopifnot(length(args) == 2L)
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressPackageStartupMessages(library(Corvane))

identity_data <- function(n = 80, seed = 7) {
  set.seed(seed)
  x1 <- rbinom(n, 1, 0.5); x2 <- rnorm(n); z <- rnorm(n)
  lambda <- exp(0.3 + 0.8 * x1 - 0.6 * x2)
  k <- rpois(n, lambda)
  latent <- vapply(seq_len(n), function(i) if (k[i] == 0) Inf else min(rexp(k[i], exp(0.5 * z[i]))), 0)
  cens <- runif(n, 3, 5)
  d <- data.frame(time = pmin(latent, cens), status = as.integer(latent <= cens),
                  x1 = x1, x2 = x2, z = z)
  d$entry <- round(d$time * runif(n, 0, 0.6), 3)
  d$left <- ifelse(d$status == 1, d$time * runif(n, 0.5, 0.95), d$time)
  d$right <- ifelse(d$status == 1, d$time, NA)
  d$rate <- rexp(n, 50)
  d$age <- round(runif(n, 40, 80)) * 365.25
  d$sex <- sample(c("male", "female"), n, replace = TRUE)
  d$year <- as.Date("2000-01-01") + round(runif(n, 0, 3000))
  d
}
d <- identity_data()
ctl <- ptcm_control(pilot_iter = 300, pilot_runs = 2, run_length = "fixed")
keep <- function(f) list(draws = unclass(f$draws), tuning = f$tuning)
quietly <- function(expr) keep(suppressWarnings(expr))
out <- list(
  right = quietly(ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ z,
                       iter = 400, thin = 1, chains = 2, seed = 11, quiet = TRUE, control = ctl)),
  entry = quietly(ptcm(survival::Surv(entry, time, status) ~ x1, data = d, short = ~ z,
                       iter = 400, thin = 1, chains = 2, seed = 11, quiet = TRUE, control = ctl)),
  interval = quietly(ptcm(survival::Surv(left, right, type = "interval2") ~ x1, data = d,
                          short = ~ z, iter = 400, thin = 1, chains = 2, seed = 11,
                          quiet = TRUE, control = ctl)),
  bhazard = quietly(ptcm(survival::Surv(time, status) ~ x1, data = d, bhazard = rate,
                         iter = 400, thin = 1, chains = 2, seed = 11, quiet = TRUE,
                         control = ctl)),
  ratetable = quietly(ptcm(survival::Surv(time * 365.25, status) ~ x1, data = d,
                           bhazard = survival::survexp.us,
                           rmap = list(age = age, sex = sex, year = year),
                           iter = 400, thin = 1, chains = 2, seed = 11, quiet = TRUE,
                           control = ctl)))
saveRDS(out, args[2])
cat("wrote", args[2], "\n")
