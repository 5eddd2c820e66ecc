# Calibration of the default fit in simulation from the model.
#
# Covariates in both parts: the cure part has x1 ~ N(0, 1) and x2 ~
# Bernoulli(0.5), lambda = exp(0.2 + 0.5 x1 - 0.5 x2); the short-term part
# has z ~ N(0, 1) with gamma = 0.5; the promotion time has the Weibull
# cumulative hazard H0(t) = t^1.5.  Population survival exp(-lambda F(t | z)).
# Censoring:
#   light: uniform on (4, 8), well after the last events (F(4 | z = 0) = 1 - e^-8);
#   heavy: uniform on (0, 2.5), ending soon after the last events
#          (F(2.5 | z = 0) = 0.98).
# For every replicate: does the 95% interval of each coefficient and of the
# cure probability exp(-exp(x' beta)) of two profiles cover the truth, and
# does the follow-up warning fire.
# Usage: Rscript tools/cure-study/coverage.R LIBDIR OUT.rds NREP [ITER]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
nrep <- as.integer(args[3L])
iter <- if (length(args) >= 4L) as.integer(args[4L]) else 300000L
truth <- c("beta[(Intercept)]" = 0.2, "beta[x1]" = 0.5, "beta[x2]" = -0.5, "gamma[z]" = 0.5)
profiles <- data.frame(x1 = c(0, 1), x2 = c(0, 1), z = c(0, 1))
true_cure <- exp(-exp(truth[1] + truth[2] * profiles$x1 + truth[3] * profiles$x2))

simulate <- function(n, cens) {
  x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.5); z <- rnorm(n)
  lambda <- exp(truth[1] + truth[2] * x1 + truth[3] * x2)
  u <- runif(n)
  cured <- u <= exp(-lambda)
  # event time of the susceptibles: exp(-lambda F(t)) = u, F = 1 - exp(-t^1.5 e^{z gamma})
  Fu <- pmin(-log(u) / lambda, 1 - 1e-12)
  t_ev <- ifelse(cured, Inf, (-log1p(-Fu) / exp(truth[4] * z))^(1 / 1.5))
  C <- if (cens == "light") runif(n, 4, 8) else runif(n, 0, 2.5)
  data.frame(time = pmin(t_ev, C), status = as.integer(t_ev <= C), x1 = x1, x2 = x2, z = z)
}

jobs <- expand.grid(rep = seq_len(nrep), n = c(300L, 1000L), cens = c("light", "heavy"),
                    stringsAsFactors = FALSE)
jobs <- jobs[order(-jobs$n), ]
res <- mclapply(seq_len(nrow(jobs)), function(j) {
  jb <- jobs[j, ]
  set.seed(1000 * jb$rep + jb$n + if (jb$cens == "light") 0 else 7)
  d <- simulate(jb$n, jb$cens)
  t0 <- proc.time()[["elapsed"]]
  out <- tryCatch({
    warned <- FALSE
    fit <- withCallingHandlers(
      fit_setup(d, ~ x1 + x2, short = ~ z, iter = iter, thin = max(1L, iter %/% 5000L),
                chains = 4, seed = j),
      corvane_followup_warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") },
      corvane_convergence_warning = function(w) invokeRestart("muffleWarning"))
    dr <- fit$draws
    cover <- vapply(names(truth), function(v) {
      q <- stats::quantile(dr[, , v], c(0.025, 0.975))
      q[[1]] <= truth[[v]] && truth[[v]] <= q[[2]]
    }, NA)
    des <- fit_design(fit, profiles)
    cd <- get(".ptcm_cure_draws", ns)(fit, des$X, des$Z)
    qc <- apply(cd$cure, 1L, stats::quantile, c(0.025, 0.975))
    cover_cure <- qc[1, ] <= true_cure & true_cure <= qc[2, ]
    ev <- get(".ptcm_followup_evidence", ns)(d$time, d$status)
    ref <- get(".ptcm_cure_draws", ns)(fit, matrix(c(1, 0, 0), 1L), matrix(0, 1L, 1L))
    reasons <- get(".ptcm_followup_reasons", ns)(ev, ref$promotion)
    list(cover = cover, cover_cure = cover_cure,
         est = c(apply(dr[, , names(truth)], 2L, mean), cure = apply(cd$cure, 1L, mean)),
         warned = warned || length(reasons) > 0L, reasons = reasons,
         Fend = mean(ref$promotion), n_after = ev$n_after, stretch = ev$stretch,
         rhat = max(apply(dr[, , names(truth)], 2L, posterior::rhat)),
         seconds = proc.time()[["elapsed"]] - t0)
  }, error = function(e) list(error = conditionMessage(e)))
  c(as.list(jb), out)
}, mc.cores = 15, mc.preschedule = FALSE)
saveRDS(res, args[2L])
