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
# cure probability exp(-exp(x' beta)) of two profiles cover the truth, does
# the follow-up warning fire, and the posterior of F(t_end | z) over the
# rows of the data (candidate evidence for the follow-up rule).
# The design and its data (`sim_truth`, `simulate`, `replicate_data`) are in
# study-lib.R.
# Usage: Rscript studies/cure/coverage.R LIBDIR OUT.rds NREP [ITER [CELLS [FIRST [CORES [ESS [EXT [ORDER [NGRID [TIME_MAX]]]]]]]]]
#   CELLS: comma-separated n:censoring cells (default all four; n:censoring:exp
#   for the constant baseline hazard of simulate()), FIRST: the
#   first replicate number (replicates FIRST .. FIRST + NREP - 1; the data of
#   a replicate depend only on its number and cell).  Each fit is also kept in
#   OUT.parts/ as it finishes; a run started again skips the fits found
#   there.  ESS: the effective sample size the chains run to
#   (ptcm_control(ess)), "default" the package's; EXT: the end of the spline
#   domain as in fit_setup() (a multiple of the last event time, or
#   "followup" for the longest follow-up, "followup:m" for m times it), "default" the package's; ORDER:
#   the order of the spline penalty, NGRID: the cells of the integration
#   grid, TIME_MAX: ptcm_control(time_max); "default" or left out: the
#   package's.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
nrep <- as.integer(args[3L])
iter <- if (length(args) >= 4L) as.integer(args[4L]) else 100000L
cells <- if (length(args) >= 5L) strsplit(args[5L], ",")[[1L]] else c("1000:light", "1000:heavy", "300:light", "300:heavy")
first <- if (length(args) >= 6L) as.integer(args[6L]) else 1L
cores <- if (length(args) >= 7L) as.integer(args[7L]) else 7L
ess <- if (length(args) >= 8L && args[8L] != "default") as.double(args[8L])
ext <- if (length(args) >= 9L) args[9L]   # end of the spline domain, as in fit_setup()
if (!is.null(ext) && ext == "default") ext <- NULL
if (!is.null(ext) && !startsWith(ext, "followup")) ext <- as.double(ext)
pord <- if (length(args) >= 10L && args[10L] != "default") as.integer(args[10L])   # penalty order
ngrid <- if (length(args) >= 11L && args[11L] != "default") as.integer(args[11L])  # integration grid
tmax <- if (length(args) >= 12L) as.double(args[12L])                             # time_max
cell <- do.call(rbind, lapply(strsplit(cells, ":"), function(p)
  data.frame(n = as.integer(p[1L]), cens = p[2L], baseline = if (length(p) > 2L) p[3L] else "weibull",
             stringsAsFactors = FALSE)))
jobs <- merge(data.frame(rep = first - 1L + seq_len(nrep)), cell)
jobs <- jobs[order(-jobs$n, jobs$rep), ]
parts <- paste0(args[2L], ".parts")
dir.create(parts, showWarnings = FALSE, recursive = TRUE)
res <- mclapply(seq_len(nrow(jobs)), function(j) {
  jb <- jobs[j, ]
  part <- file.path(parts, sprintf("%d-%s-%04d.rds", jb$n, jb$cens, jb$rep))
  if (file.exists(part)) return(readRDS(part))   # a resumed run keeps its finished fits
  d <- replicate_data(jb$rep, jb$n, jb$cens, jb$baseline)
  t0 <- proc.time()[["elapsed"]]
  out <- tryCatch({
    warned <- FALSE
    fit <- withCallingHandlers(
      fit_setup(d, ~ x1 + x2, short = ~ z, iter = iter, thin = max(1L, iter %/% 5000L),
                chains = 4, seed = 1000 * jb$rep + jb$n, ess = ess, ext = ext,
                penalty_order = pord, ngrid = ngrid, time_max = tmax),
      corvane_followup_warning = function(w) { warned <<- TRUE; invokeRestart("muffleWarning") },
      corvane_convergence_warning = function(w) invokeRestart("muffleWarning"))
    dr <- fit$draws
    cover <- vapply(names(sim_truth), function(v) {
      q <- stats::quantile(dr[, , v], c(0.025, 0.975))
      q[[1]] <= sim_truth[[v]] && sim_truth[[v]] <= q[[2]]
    }, NA)
    des <- fit_design(fit, sim_profiles)
    cd <- get(".ptcm_cure_draws", ns)(fit, des$X, des$Z)
    qc <- apply(cd$cure, 1L, stats::quantile, c(0.025, 0.975))
    cover_cure <- qc[1, ] <= sim_cure & sim_cure <= qc[2, ]
    # the true population survival of the two profiles at t_end, where the
    # model's curves level off: exp(-lambda F(t_end | z)), with the pending
    # susceptibles counted as cured as the model counts them
    tend <- get(".ptcm_t_end", ns)(fit)
    H0 <- if (jb$baseline == "exp") 2 * tend else tend^1.5
    surv_tend <- sim_cure^(1 - exp(-H0 * exp(sim_truth[[4]] * sim_profiles$z)))
    cover_tend <- qc[1, ] <= surv_tend & surv_tend <= qc[2, ]
    ev <- get(".ptcm_followup_evidence", ns)(d$time, d$status)
    ref <- get(".ptcm_cure_draws", ns)(fit, matrix(c(1, 0, 0), 1L), matrix(0, 1L, 1L))
    # F(t_end | z_i) over the rows of the data: per draw the share of the
    # expected susceptibles (weights lambda_i) whose event falls before t_end
    dd <- fit_design(fit, d)
    cr <- get(".ptcm_cure_draws", ns)(fit, dd$X, dd$Z)
    lam <- exp(dd$X %*% t(get(".ptcm_posterior", ns)(fit)$beta))
    share <- colSums(lam * cr$promotion) / colSums(lam)
    Fi <- rowMeans(cr$promotion)
    # the same at the last event time, and the share of H0(t_end) that the
    # model puts after the last event (where the data have no events)
    tl <- ev$last_event
    pl <- get(".ptcm_quantity_draws", ns)(fit, dd$X, dd$Z, "promotion", times = tl)[, , 1L]
    share_last <- rowSums(t(lam) * pl) / colSums(lam)
    # per row, the posterior mean of F(last event | z_i): how much of each
    # row's promotion time the model puts before the last event
    Fl <- colMeans(pl)
    sp <- fit$model$spline
    C <- get(".ptcm_grid_cumhaz", ns)(fit, get(".ptcm_draw_set", ns)(fit)$theta)
    il <- get(".ptcm_index", ns)(tl / fit$model$time$scale, sp$gridstep, sp$ngrid)
    after <- 1 - C[il, ] / C[nrow(C), ]
    # how far the fitted curves fall after the last event, over the rows
    fall <- if (exists(".ptcm_fall_after_last", ns, inherits = FALSE))
      stats::quantile(get(".ptcm_fall_after_last", ns)(fit, tl), c(0.5, 0.9, 0.95, 0.99, 1))
    list(cover = cover, cover_cure = cover_cure, cure_q = qc, t_end = tend, fall = fall,
         surv_tend = surv_tend, cover_tend = cover_tend,
         est = c(apply(dr[, , names(sim_truth)], 3L, mean), cure = apply(cd$cure, 1L, mean)),
         psd = apply(dr[, , names(sim_truth)], 3L, stats::sd),
         warned = warned, Fend = mean(ref$promotion),
         Fend_q = stats::quantile(ref$promotion, c(0.025, 0.5)),
         share = c(mean = mean(share), stats::quantile(share, c(0.025, 0.5))),
         share_last = c(mean = mean(share_last), stats::quantile(share_last, c(0.025, 0.5))),
         H_after = c(mean = mean(after), stats::quantile(after, c(0.5, 0.975))),
         Fi = c(min = min(Fi), stats::quantile(Fi, c(0.01, 0.05, 0.1)),
                event_min = min(Fi[d$status == 1])),
         F_last_rows = c(min = min(Fl), stats::quantile(Fl, c(0.01, 0.05, 0.1, 0.5))),
         n_after = ev$n_after, stretch = ev$stretch,
         rhat = max(apply(dr[, , names(sim_truth)], 3L, posterior::rhat)),
         seconds = proc.time()[["elapsed"]] - t0)
  }, error = function(e) list(error = conditionMessage(e)))
  r <- c(as.list(jb), out)
  saveRDS(r, part)
  r
}, mc.cores = cores, mc.preschedule = FALSE)
saveRDS(res, args[2L])
