# Maximum-likelihood references for the relative cure fraction of the
# colorectal cancer data of relsurv (rdata, Slovenian population tables
# slopop): a promotion time (non-mixture) cure model for the excess hazard,
# population hazard h*(t) + lambda f(t), lambda = exp(x' beta) with age group
# and sex, fitted with optim.  Two promotion-time distributions: a Weibull,
# and the same Weibull truncated at the last event time, so that F reaches 1
# there -- the assumption about the end of the domain that the Bayesian fit
# makes (its spline domain ends at the last event).
# Sourced by colorectal.R; run on its own it prints both fits.
suppressMessages({library(survival); library(relsurv)})
data(rdata, package = "relsurv")
data(slopop, package = "relsurv")

colorectal_data <- function() {
  d <- rdata
  d$sex <- factor(d$sex, 1:2, c("male", "female"))
  # background hazard per day at each exit time
  d$rate <- asNamespace("Corvane")$.ptcm_rt_hazard(
    slopop, list(age = rdata$age * 365.241, sex = rdata$sex, year = rdata$year), rdata$time)
  d
}

# Fits the model by maximum likelihood; `truncated` cuts the Weibull at the
# last event time.  Returns the estimates, the log-likelihood and the
# relative cure fraction of every age group x sex profile with Wald 95%
# intervals (delta method on the log scale of lambda).
ml_nonmixture <- function(d, truncated = TRUE) {
  X <- model.matrix(~ agegr + sex, d)
  t <- d$time / 365.241  # years
  ev <- d$cens
  tmax <- max(t[ev == 1])
  nll <- function(p) {
    beta <- p[seq_len(ncol(X))]
    k <- exp(p[ncol(X) + 1])
    s <- exp(p[ncol(X) + 2])
    lam <- exp(drop(X %*% beta))
    Fw <- pweibull(t, k, s)
    fw <- dweibull(t, k, s)
    if (truncated) {
      Fm <- pweibull(tmax, k, s)
      Fw <- ifelse(t < tmax, Fw / Fm, 1)
      fw <- ifelse(t <= tmax, fw / Fm, 0)
    }
    hstar <- d$rate * 365.241  # per year
    -sum(ev * log(hstar + lam * fw) - lam * Fw)
  }
  start <- c(log(-log(0.5)), rep(0, ncol(X) - 1), log(1), log(2))
  fit <- optim(start, nll, control = list(maxit = 5000))
  fit <- optim(fit$par, nll, method = "BFGS", hessian = TRUE, control = list(maxit = 1000))
  V <- solve(fit$hessian)
  prof <- expand.grid(agegr = levels(d$agegr), sex = levels(d$sex))
  Xp <- model.matrix(~ agegr + sex, cbind(prof, time = 1, cens = 1))
  b <- fit$par[seq_len(ncol(X))]
  eta <- drop(Xp %*% b)
  se <- sqrt(rowSums((Xp %*% V[seq_len(ncol(X)), seq_len(ncol(X))]) * Xp))
  cure <- function(e) exp(-exp(e))
  prof$cure <- cure(eta)
  prof$lower <- cure(eta + 1.96 * se)
  prof$upper <- cure(eta - 1.96 * se)
  list(par = fit$par, loglik = -fit$value, convergence = fit$convergence,
       profiles = prof, tmax_years = tmax)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  suppressMessages(library(Corvane, lib.loc = if (length(args)) args[1] else ".lib"))
  d <- colorectal_data()
  for (tr in c(FALSE, TRUE)) {
    f <- ml_nonmixture(d, truncated = tr)
    cat(if (tr) "Weibull truncated at the last event" else "Weibull", ": loglik",
        format(f$loglik, digits = 7), "\n")
    print(f$profiles, digits = 3)
  }
}
