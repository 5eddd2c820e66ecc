# What the large-fit benchmarks (bench/fit-scale.R, bench/targets.R,
# bench/mixing.R, bench/warmup-covariance.R) share: loading the build under
# test, so that the fit's workers load it too; the peak memory of this
# process; and the simulated data sets, drawn the same way by each:
# registry-like rows (age group, sex, stage, period; times in days up to 12
# years) and rows with continuous covariates (age and a marker, no two rows
# alike).

`%||%` <- function(a, b) if (is.null(a)) b else a

# Corvane from the library tree `lib`, ahead of any other, in this process
# and (through R_LIBS) in the workers it starts; with future and survival.
use_build <- function(lib) {
  .libPaths(c(lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  suppressPackageStartupMessages({
    library(Corvane)
    library(future)
    library(survival)
  })
}

# A field of /proc/self/status in kB ("VmHWM": the peak resident size).
kb <- function(field) {
  v <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", v))
}

registry_frame <- function(n) {
  set.seed(20261224L)
  age <- factor(sample(5L, n, TRUE, prob = c(0.1, 0.2, 0.3, 0.25, 0.15)),
                labels = c("<50", "50-59", "60-69", "70-79", "80+"))
  sex <- factor(sample(c("f", "m"), n, TRUE))
  stage <- factor(sample(4L, n, TRUE, prob = c(0.35, 0.3, 0.2, 0.15)), labels = paste0("S", 1:4))
  period <- factor(sample(3L, n, TRUE), labels = c("P1", "P2", "P3"))
  eta_x <- -1.3 + c(0, 0.1, 0.2, 0.35, 0.5)[age] - 0.1 * (sex == "m") +
    c(0, 0.5, 1.1, 1.9)[stage] - c(0, 0.1, 0.2)[period]
  eta_z <- c(0, 0.2, 0.4, 0.7)[stage] + c(0, 0, 0.1, 0.2, 0.3)[age]
  N <- rpois(n, exp(eta_x))
  Tev <- ifelse(N > 0, rweibull(n, 1.2, 3 * exp(-eta_z / 1.2) * pmax(N, 1)^(-1 / 1.2)), Inf)
  cens <- pmin(12 - runif(n, 0, 10), rexp(n, 0.02))
  days <- pmax(1, ceiling(pmin(Tev, cens) * 365.25))
  data.frame(days = days, status = as.integer(Tev <= cens), age, sex, stage, period)
}

continuous_frame <- function(n) {
  set.seed(20261224L)
  age <- rnorm(n, 65, 10)
  sex <- factor(sample(c("f", "m"), n, TRUE))
  marker <- rnorm(n)
  eta_x <- -0.5 + 0.03 * (age - 65) - 0.2 * (sex == "m") + 0.4 * marker
  eta_z <- 0.02 * (age - 65) + 0.2 * marker
  N <- rpois(n, exp(eta_x))
  Tev <- ifelse(N > 0, rweibull(n, 1.2, 3 * exp(-eta_z / 1.2) * pmax(N, 1)^(-1 / 1.2)), Inf)
  cens <- pmin(12 - runif(n, 0, 10), rexp(n, 0.02))
  days <- pmax(1, ceiling(pmin(Tev, cens) * 365.25))
  data.frame(days = days, status = as.integer(Tev <= cens), age, sex, marker)
}
