# The two benchmark workloads as driver inputs (see
# tests/native/reference_driver.R for rd_inputs).
#   W1: melanoma data, 205 observations, event = death from melanoma, time in
#       years, sex, ulcer and log(thickness) standardized in both parts,
#       20 segments, 300 grid cells.
#   W2: 20 000 simulated observations from a promotion time cure model, two
#       covariates in each part, 20 segments, 500 grid cells.

workload_w1 <- function(niter) {
  m <- boot::melanoma
  cov <- scale(cbind(sex = m$sex, ulcer = m$ulcer, logthick = log(m$thickness)))
  rd_inputs(m$time / 365.25, as.integer(m$status == 1), X = cov, Z = cov,
            nseg = 20L, ngrid = 300L, niter = niter, nadapt = niter %/% 2L)
}

workload_w2 <- function(niter, n = 20000L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20240917L)
  x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.4)
  z1 <- rnorm(n); z2 <- rbinom(n, 1, 0.5)
  lambda <- exp(0.3 + 0.5 * x1 - 0.4 * x2)
  N <- rpois(n, lambda)
  # promotion times: Weibull(shape 1.5, scale 2 exp(-(0.4 z1 + 0.3 z2) / 1.5))
  sc <- 2 * exp(-(0.4 * z1 + 0.3 * z2) / 1.5)
  Tev <- vapply(seq_len(n), function(i)
    if (N[i] == 0L) Inf else min(rweibull(N[i], 1.5, sc[i])), numeric(1))
  cens <- runif(n, 0, 8)
  time <- pmin(Tev, cens)
  status <- as.integer(Tev <= cens)
  X <- scale(cbind(x1, x2)); Z <- scale(cbind(z1, z2))
  rd_inputs(time, status, X = X, Z = Z, nseg = 20L, ngrid = 500L, niter = niter,
            nadapt = niter %/% 2L)
}

#   W3: registry-like, 1e6 simulated observations: age group (5), sex (2),
#       stage (4) and period of diagnosis (3) in the long-term part (120
#       distinct rows), stage and age group in the short-term part (20
#       rows); times in days, administrative censoring at the end of
#       follow-up (diagnoses spread over 10 years, 12 years of follow-up at
#       most) and some loss to follow-up; 20 segments, 300 grid cells.
#   W4: as W3 but with continuous covariates (age, a marker) beside sex in
#       both parts: no two rows alike.
workload_registry <- function(niter, n = 1000000L, continuous = FALSE) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20261224L)
  age <- sample(5L, n, TRUE, prob = c(0.1, 0.2, 0.3, 0.25, 0.15))
  sex <- sample(0:1, n, TRUE)
  stage <- sample(4L, n, TRUE, prob = c(0.35, 0.3, 0.2, 0.15))
  period <- sample(3L, n, TRUE)
  dummies <- function(f, k) vapply(2:k, function(j) as.numeric(f == j), numeric(n))
  if (continuous) {
    agec <- rnorm(n); marker <- rnorm(n)
    X <- cbind(agec, sex, marker)
    Z <- cbind(agec, sex, marker)
    eta_x <- -0.5 - 0.3 * agec - 0.2 * sex + 0.4 * marker
    eta_z <- 0.3 * agec + 0.2 * marker
  } else {
    X <- cbind(dummies(age, 5), sex, dummies(stage, 4), dummies(period, 3))
    Z <- cbind(dummies(stage, 4), dummies(age, 5))
    eta_x <- -1.3 + c(0, 0.1, 0.2, 0.35, 0.5)[age] - 0.1 * sex +
      c(0, 0.5, 1.1, 1.9)[stage] - c(0, 0.1, 0.2)[period]
    eta_z <- c(0, 0.2, 0.4, 0.7)[stage] + c(0, 0, 0.1, 0.2, 0.3)[age]
  }
  N <- rpois(n, exp(eta_x))
  # the earliest of N Weibull(1.2, 3 years) promotion times, on the scale of
  # the short-term part: Weibull(1.2, 3 exp(-eta_z / 1.2) N^(-1 / 1.2))
  Tev <- ifelse(N > 0, rweibull(n, 1.2, 3 * exp(-eta_z / 1.2) * pmax(N, 1)^(-1 / 1.2)), Inf)
  followup <- 12 - runif(n, 0, 10)
  lost <- rexp(n, 0.02)
  cens <- pmin(followup, lost)
  days <- pmax(1, ceiling(pmin(Tev, cens) * 365.25))
  status <- as.integer(Tev <= cens)
  rd_inputs(days / 365.25, status, X = X, Z = Z, nseg = 20L, ngrid = 300L, niter = niter,
            nadapt = niter %/% 2L, scales = c(0.05, 0.01, 0.01))
}

# Puts `lines` (starting with a blank line and the "## title" heading) into
# the results file in place of the section of that title, or at its end;
# the other sections stay as they are.
put_section <- function(lines, title, file = "bench/results.md") {
  old <- if (file.exists(file)) readLines(file) else character(0)
  at <- grep(paste0("^## ", title), old, fixed = FALSE)
  if (length(at)) {
    nxt <- grep("^## ", old)
    nxt <- nxt[nxt > at[1L]]
    tail <- if (length(nxt)) old[nxt[1L]:length(old)] else character(0)
    old <- c(old[seq_len(at[1L] - 1L)], tail)
  }
  while (length(old) && !nzchar(old[length(old)])) old <- old[-length(old)]
  writeLines(c(old, lines), file)
}

# The sections ("## " headings to the end) of the results file, which a
# script rewriting the head of the file keeps.
results_sections <- function(file = "bench/results.md") {
  old <- if (file.exists(file)) readLines(file) else character(0)
  at <- grep("^## ", old)
  if (length(at)) c("", old[at[1L]:length(old)]) else character(0)
}
