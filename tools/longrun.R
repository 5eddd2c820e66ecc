# Long and large runs of the sampler driver, outside CI: a 200 000-iteration
# chain and a 100 000-observation data set.  Each run must finish with
# finite chains and with memory that does not grow with the iterations.
#
# Usage: Rscript tools/longrun.R [LIBDIR] [--quick]
#   --quick: a tenth of the sizes, for a try-out of the script itself.
#
# Memory is watched in three ways:
#   * a sampler process outside R reads VmRSS of this process every 0.2 s
#     while a driver call runs (R is inside the call and cannot look);
#   * the peak resident size of each call (VmHWM, reset before the call
#     through /proc/self/clear_refs) against the bytes of its own arrays;
#   * twenty repeated calls of one size, VmRSS after each.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
args <- setdiff(args, "--quick")
lib <- if (length(args) >= 1 && nzchar(args[1])) args[1] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Corvane))

scale_down <- if (quick) 10 else 1

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}
reset_peak <- function() {
  # "5" resets the peak resident size of the process (Linux 4.0 and later)
  ok <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                 error = function(e) FALSE, warning = function(w) FALSE)
  invisible(ok)
}

# Data from a promotion time cure model: cure factor exp(x beta), a Weibull
# promotion time with short-term factor exp(z gamma), uniform censoring.
simulate <- function(n, seed) {
  set.seed(seed)
  x <- rnorm(n)
  z <- rbinom(n, 1, 0.5) - 0.5
  lambda <- exp(0.4 + 0.5 * x)
  nlat <- rpois(n, lambda)
  t_event <- rep(Inf, n)
  for (k in which(nlat > 0)) {
    t_event[k] <- min(rweibull(nlat[k], shape = 1.5, scale = exp(-0.5 * z[k])))
  }
  cens <- runif(n, 0, 3)
  time <- pmin(t_event, cens)
  status <- as.integer(t_event <= cens)
  list(time = time, status = status, X = x, Z = z)
}

# The data of a driver call, on the front end's internal time scale:
# time is divided by (last event time / 30), so the last event lies at the
# right end of the spline domain [0, 30]; the grid has ngrid cells.
time_max <- 30
setup <- function(dat, nseg = 20L, ngrid = 300L) {
  ncoef <- nseg + 3L
  u <- dat$time / (max(dat$time[dat$status == 1]) / time_max)
  gridstep <- time_max / ngrid
  K <- .C("penmat_", 3L, nseg, 2L, K = double(ncoef^2), PACKAGE = "Corvane")$K
  list(nseg = nseg, ncoef = ncoef, n = length(u), time = u, status = dat$status,
       X = dat$X, Z = dat$Z, nbeta = 1L, ngamma = 1L, xl = 0, xr = time_max, ngrid = ngrid,
       grid = (seq_len(ngrid) - 0.5) * gridstep, gridstep = gridstep,
       gridindex = as.integer(pmin(pmax(floor(u / gridstep + 0.5), 1), ngrid)),
       K = K, Sigma = as.vector(diag(0.05, ncoef - 1L)))
}

# One bare call of the driver.  Not through the package's call builder
# .ptcm_driver(): it reshapes the outputs into matrices after the call, an
# allocation that the watch below would count as growth inside the call.
drive <- function(d, niter, nadapt = 1000L) {
  niter <- as.integer(niter)
  .C("promtimerightcensoring_",
     degree = 3L, nseg = d$nseg, n = d$n, time = d$time, status = d$status,
     X = d$X, Z = d$Z, nbeta = 1L, ngamma = 1L, xl = d$xl, xr = d$xr, ngrid = d$ngrid,
     grid = d$grid, gridindex = d$gridindex, gridstep = d$gridstep, niter = niter,
     nadapt = as.integer(nadapt), nu = 1, delta0 = 1, delta_chain = double(niter + 1L),
     a_delta = 1e-4, b_delta = 1e-4, scale_theta = 0.2, scale_beta = 0.2,
     scale_gamma = 0.2, theta0 = c(rep(0, d$ncoef - 1L), 10), beta0 = 0, gamma0 = 0,
     sd_reg = 10, target = c(0.25, 0.3, 0.3), accept = integer(3L * niter),
     theta_chain = double(d$ncoef * niter), beta_chain = double(niter),
     gamma_chain = double(niter), Sigma = d$Sigma, tau0 = 1,
     tau_chain = double(niter + 1L), K = d$K, PACKAGE = "Corvane")
}

# Bytes of the arrays a call of niter iterations brings along (inputs and
# chains); .C copies every argument once on the way in.
call_bytes <- function(d, niter) {
  8 * (4 * d$n + 2 * d$ngrid + length(d$K) + length(d$Sigma) + d$ncoef) +
    4 * 2 * d$n + 8 * (d$ncoef + 2) * niter + 8 * 2 * (niter + 1) + 4 * 3 * niter
}

# Runs one call while a shell loop samples this process's VmRSS.
watched <- function(d, niter, label) {
  trace <- tempfile("rss-")
  stop_file <- tempfile("stop-")
  cmd <- sprintf(paste("while [ ! -e %s ]; do grep VmRSS /proc/%d/status |",
                       "tr -dc 0-9 >> %s; echo >> %s; sleep 0.2; done"),
                 stop_file, Sys.getpid(), trace, trace)
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
  Sys.sleep(0.3)
  gc()
  before <- status_kb("VmRSS")
  peak_reset <- reset_peak()
  t0 <- proc.time()[["elapsed"]]
  out <- drive(d, niter)
  elapsed <- proc.time()[["elapsed"]] - t0
  peak <- status_kb("VmHWM")
  file.create(stop_file)
  Sys.sleep(0.5)
  rss <- suppressWarnings(as.numeric(readLines(trace)))
  rss <- rss[is.finite(rss)]
  chains <- c(out$theta_chain, out$beta_chain, out$gamma_chain, out$tau_chain,
              out$delta_chain)
  res <- list(label = label, n = d$n, niter = niter, seconds = elapsed,
              rss_before_mb = before / 1024, peak_mb = peak / 1024,
              peak_rise_mb = (peak - before) / 1024, peak_reset = peak_reset,
              own_arrays_mb = call_bytes(d, niter) / 2^20,
              samples = length(rss),
              # from a quarter of the call on (R has set up the arrays by
              # then): flat unless the library holds on to memory
              in_call_growth_mb = if (length(rss) >= 8) {
                q <- ceiling(length(rss) / 4)
                (max(rss[q:length(rss)]) - rss[q]) / 1024
              } else NA,
              finite = all(is.finite(chains)),
              accept = rowMeans(matrix(out$accept, 3)),
              beta_mean = mean(out$beta_chain[-seq_len(niter %/% 2)]),
              gamma_mean = mean(out$gamma_chain[-seq_len(niter %/% 2)]))
  rm(out, chains)
  gc()
  res
}

report <- function(r) {
  cat(sprintf(paste0("%-28s n %7d  iter %7d  %7.1f s  RSS before %7.1f MB  peak %7.1f MB",
                     " (rise %6.1f MB, own arrays %6.1f MB)  in-call growth %s MB",
                     " (%d samples)  finite %s  accept %s  beta %.3f gamma %.3f\n"),
              r$label, r$n, r$niter, r$seconds, r$rss_before_mb, r$peak_mb,
              r$peak_rise_mb, r$own_arrays_mb,
              if (is.na(r$in_call_growth_mb)) "NA" else sprintf("%.1f", r$in_call_growth_mb),
              r$samples, r$finite, paste(sprintf("%.2f", r$accept), collapse = "/"),
              r$beta_mean, r$gamma_mean))
}

ok <- TRUE
small <- setup(simulate(1000, 1))
big <- setup(simulate(100000 / scale_down, 2))
long_iter <- 200000 / scale_down

runs <- list(
  watched(small, long_iter / 4, "chain, quarter length"),
  watched(small, long_iter, "chain, full length"),
  watched(big, 500 / scale_down, "large data, 500 iter"),
  watched(big, 2000 / scale_down, "large data, 2000 iter"))
for (r in runs) report(r)

# The peak of a call rises with its chains, which R holds up to three times
# (the vectors built for the call, the copies .C hands to the library, and
# the result list); that rise is R's.  The library's own share is what
# VmRSS does while the call runs: flat unless memory grows per iteration.
excess <- vapply(runs, function(r) r$peak_rise_mb - r$own_arrays_mb, 0)
cat(sprintf("peak rise beyond the call's arrays (R's copies): chain %.1f -> %.1f MB, large data %.1f -> %.1f MB\n",
            excess[1], excess[2], excess[3], excess[4]))
if (!all(vapply(runs, `[[`, TRUE, "finite"))) { cat("FAIL: non-finite chain values\n"); ok <- FALSE }
growth_in_call <- vapply(runs, function(r) r$in_call_growth_mb, 0)
if (any(growth_in_call > 4, na.rm = TRUE)) {
  cat("FAIL: resident size grows while a call runs\n"); ok <- FALSE
}

# Repeated calls: whatever a call allocates is gone after it.
rss <- numeric(20)
for (k in 1:20) {
  invisible(drive(small, 5000 / scale_down))
  gc()
  rss[k] <- status_kb("VmRSS") / 1024
}
cat(sprintf("20 calls of %d iterations: VmRSS %.1f MB after the 2nd, %.1f MB after the 20th\n",
            5000 / scale_down, rss[2], rss[20]))
if (rss[20] - rss[2] > 8) { cat("FAIL: memory grows from call to call\n"); ok <- FALSE }

# The same sizes through the front end: ptcm() with its pilot runs, one
# chain each, a finite summary at the end.
through_ptcm <- function(dat, iter, thin, label) {
  df <- data.frame(t = dat$time, s = dat$status, x = dat$X, z = dat$Z)
  gc()
  before <- status_kb("VmRSS")
  reset_peak()
  t0 <- proc.time()[["elapsed"]]
  fit <- ptcm(survival::Surv(t, s) ~ x, data = df, short = ~ z, chains = 1, iter = iter,
              thin = thin, seed = 1, quiet = TRUE)
  elapsed <- proc.time()[["elapsed"]] - t0
  peak <- status_kb("VmHWM")
  sm <- suppressWarnings(summary(fit))
  est <- c(unlist(sm$long[, 1:4]), unlist(sm$short[, 1:4]), unlist(sm$tau[, 1:4]),
           unlist(sm$cure))
  cat(sprintf("%-28s n %7d  iter %7d  %7.1f s  RSS before %7.1f MB  peak %7.1f MB  finite summary %s  beta[x] %.3f gamma[z] %.3f\n",
              label, nrow(df), iter, elapsed, before / 1024, peak / 1024, all(is.finite(est)),
              sm$long[2, 1], sm$short[1, 1]))
  all(is.finite(est))
}
if (exists("ptcm", mode = "function")) {
  if (!through_ptcm(simulate(1000, 1), long_iter, 10, "ptcm, long chain")) ok <- FALSE
  if (!through_ptcm(simulate(100000 / scale_down, 2), 4000 / scale_down, 1, "ptcm, large data"))
    ok <- FALSE
}

cat(sprintf("largest peak resident size of a driver call: %.1f MB\n",
            max(vapply(runs, `[[`, 0, "peak_mb"))))
cat(if (ok) "longrun: passed\n" else "longrun: FAILED\n")
quit(status = if (ok) 0 else 1)
