# Tuning settings of ptcm().

#' Tuning settings of the sampler
#'
#' Knobs of the automatic tuning done by [ptcm()]. The defaults suit most
#' data; change them only when the diagnostics ask for it.
#'
#' Before the chains run, [ptcm()] makes a few short pilot runs in the
#' current R process: starting from crude estimates, each pilot learns the
#' covariance of the spline coefficients (used as proposal covariance of the
#' spline block) and the proposal scales of the three Metropolis blocks from
#' the acceptance rates it observed. In the chains themselves the scales
#' keep adapting during the first segment of the warm-up (at most `nadapt`
#' - 1 iterations), then stay fixed.
#'
#' Each chain runs as a sequence of short sampler calls (segments of about
#' half a second, whose length follows from the size of the problem). By
#' default (`run_length = "target"`) the chains are checked between
#' segments and stop as soon as every reported quantity (the coefficients,
#' the cure probability at the reference profile of [summary.ptcm()], and
#' `tau`) has an R-hat below `rhat` and bulk and tail effective sample sizes
#' of at least `ess`; `iter` of [ptcm()] is then the largest number of
#' iterations per chain, and the warm-up is the same share of the run as
#' `warmup` is of `iter`. The checks come at fixed numbers of iterations
#' (the first once 10000 iterations and the adaptation phase are done, each
#' further one after at least 20% more iterations), so the run length is
#' reproducible. With `run_length = "fixed"` every chain runs `iter`
#' iterations.
#'
#' @param target target acceptance rates of the spline block, the long-term
#'   block and the short-term block, each in (0, 1).
#' @param pilot_iter number of iterations of the first pilot run (at least
#'   200); every further run is twice as long as the one before.
#' @param pilot_runs number of pilot runs (at least 1). Each run after the
#'   first starts where the one before ended and uses the proposal
#'   covariance and scales learnt by it.
#' @param nadapt iterations of each chain during which the proposal scales
#'   adapt (the driver adapts in iterations 6 to `nadapt` - 1); `NULL` means
#'   `warmup + 1`, that is, the whole warm-up. It may not exceed
#'   `warmup + 1`, so that the kept draws come from a fixed kernel.
#' @param eigen_floor smallest eigenvalue allowed in the learnt proposal
#'   covariance of the spline block, relative to its largest eigenvalue.
#' @param max_draws largest number of kept draws of all chains together
#'   (guards against running out of memory).
#' @param max_memory largest number of bytes a fit may allocate for its
#'   draws: the kept draws of all chains, the output of one sampler call
#'   (a segment of a chain or of a pilot run) and the spline draws a pilot
#'   run keeps for the proposal covariance.
#' @param run_length `"target"` (run until converged, at most `iter`
#'   iterations) or `"fixed"` (run `iter` iterations).
#' @param rhat,ess the convergence target of `run_length = "target"`: R-hat
#'   below `rhat` (in (1, 2)) and bulk and tail effective sample sizes of at
#'   least `ess` (at least 10) for every reported quantity.
#' @param segment `NULL` (automatic: about half a second of sampling) or the
#'   number of iterations of one sampler call of a chain (at least 100). An
#'   interrupt (Ctrl-C) takes effect at the end of the running segment.
#' @param time_max the last event time on the internal time scale:
#'   internally time is divided by (last event time / `time_max`). This
#'   fixes the unit in which the spline coefficients measure the log
#'   baseline hazard, and so what the fixed last spline coefficient (10)
#'   means: the log baseline hazard at the end of the domain is anchored
#'   near 10 per internal time unit. Fits are invariant to the unit of the
#'   data's times whatever `time_max` is. See Defaults.
#' @param domain_end where the spline domain ends, as a multiple of the last
#'   event time (at least 1): the domain is \[0, `domain_end` x last event
#'   time\]. The model's hazard is 0 after it, so every survival curve is
#'   flat from there on, at its cure probability. See Defaults.
#' @section Defaults of the end of the domain:
#' The defaults `time_max = 1`, `domain_end = 1.05` (with the
#' defaults `nseg = 20` and `penalty_order = 1` of [ptcm()]) were chosen by
#' the study in `tools/cure-study` of the source package (results in
#' `tools/cure-study/results.md`), on six real data sets and in simulation:
#' * Ending the domain at the last event puts the anchored last coefficient
#'   inside the data: in draws in which some susceptibles have not yet had
#'   their event, the hazard is forced up in the last segment and the
#'   fitted curves drop there (by 0.02 on melanoma and breast cancer
#'   recurrence data, more than the Kaplan-Meier curve), and `F(t_end)`
#'   stays poorly determined (2.5% quantile 0.25 to 0.6), which leaves the
#'   intercept on a ridge that the chains cross slowly.
#' * Ending it a little after the last event lets the anchor act beyond the
#'   data: `F(t_end)` is then 1 up to rounding in the posterior (the
#'   susceptibles have had their event within the model's horizon), the
#'   intercept is identified, and the fall of the curves after the last
#'   events stays within 0.01 of the Kaplan-Meier curve's. Ending it much
#'   later (at the end of follow-up, or 25% after the last event) adds the
#'   smoothed late hazard of the extension to the fall: the curves drop by
#'   0.02 to 0.07 after the last event on the same data.
#' * A first-order penalty (differences of neighbouring coefficients)
#'   carries the log hazard of the last events flat into the short
#'   extension, where the third-order one (the earlier default) bends it
#'   towards the anchor: on the study's data it halves the fall at the end
#'   (0.004 against 0.014 on melanoma, 0.009 against 0.014 on breast cancer
#'   recurrence) and brings the cure probabilities closer to the
#'   maximum-likelihood ones (Cox model with the Breslow baseline, when the
#'   covariates act on the cure part only: within 0.15 posterior sd on five
#'   data sets). The second-order penalty lies between the two.
#' * `time_max`: with a small unit (`time_max` 0.001 and below) the anchor
#'   is as low as the data's hazard and no longer determines `F(t_end)`;
#'   from `time_max` = 1 on it does; 30 (the earlier default) gives a
#'   slightly larger fall at the end and slightly worse agreement with
#'   maximum likelihood.
#' * 20 segments: 10 leave `F(t_end)` poorly determined on some data
#'   (nwtco, rotterdam), 30 change nothing else.
#' * In simulation from the model with these defaults, the 95% intervals of
#'   the coefficients and of the cure probability cover in 94.5% to 95.7%
#'   of the fits with light censoring (300 replicates at n = 1000, 600 at
#'   n = 300), except the short-term coefficient, 91.7% to 92.3%. That
#'   shortfall belongs to the simulated design: maximum likelihood of the
#'   true parametric model covers it in 92.5% to 93% on the same data, and
#'   neither longer chains, nor the end of the domain, the penalty order,
#'   the grid or `time_max` change it.
#'   With heavy censoring that ends soon after the last events (400
#'   replicates at n = 300 and at n = 1000) the intercept and the cure
#'   probability `exp(-lambda)` of the reference profile cover in only 89%
#'   to 91.5% (88% to 91% among the fits without the follow-up warning),
#'   that of a faster profile in 90.5% to 93.5%, the covariates'
#'   coefficients in 93% to 95%; the reference profile's cure probability
#'   covers its true survival at `t_end` in 95% to 96%.
#' * The follow-up warning cannot see that case: follow-up that ends while
#'   susceptibles with a slow promotion time are still having their events,
#'   but leaves a stretch after the last event that looks like a plateau.
#'   On such data the model takes the end of the curve for its plateau and
#'   the cure probability is too high. No statistic of the data's
#'   follow-up that was tried separates them from real data sets with a
#'   long plateau (melanoma, colon cancer and breast cancer recurrence), so
#'   the warning fires only where the follow-up after the last event is
#'   short or thin; a cure fraction is only as good as the follow-up.
#' * Why heavy censoring goes wrong, and what a smaller time unit changes:
#'   with `time_max = 1` the fixed last coefficient lies far above the
#'   data's log hazard, the hazard shoots up at the end of the domain and
#'   `F(t_end | z)` is 1 for every short-term profile, so the fit makes up
#'   for the susceptibles still to have their event with a smaller lambda
#'   (intercept bias -0.049 at n = 300, -0.039 at n = 1000). With
#'   `ptcm_control(time_max = 0.001, domain_end = 1.03)` the anchor lies
#'   near the data's hazard and `F(t_end | z)` is left to the data: on the
#'   same replicates the bias falls to -0.004 and -0.009, every coefficient
#'   covers in 93% to 97% with heavy censoring and the short-term
#'   coefficient in 93% to 93.8% with light censoring, and the six real
#'   data sets keep the end-of-domain drop (at most 0.009) and the
#'   agreement with maximum likelihood (0.13 sd). It is not the default
#'   because it leaves `F(t_end)` open wherever the data allow: with the
#'   same covariates in both parts the follow-up warning then fires on
#'   melanoma, colon, breast cancer recurrence and Wilms' tumour data (for
#'   the 5% of patients with the slowest short-term predictor the model
#'   puts 38% to 78% of the promotion time after the last event) and the
#'   fits take up to 14 times as long; registry-like data with short-term
#'   covariates take 125 s instead of 91 s at 10^5 rows and 568 s instead
#'   of 457 to 508 s at 10^6 rows. Nor is it the default where the
#'   short-term covariates differ from the long-term ones, as in the
#'   simulation: a free `F(t_end | z)` lets a short-term covariate shift the
#'   plateau, which the model otherwise reserves for the long-term part.
#'   With age as the short-term covariate of the Wilms' tumour and breast
#'   cancer recurrence data (long-term: histology and stage; hormonal
#'   treatment, chemotherapy and nodes), the posterior mean of `F(t_end)`
#'   at the reference profile falls to 0.58 and 0.81, the follow-up warning
#'   fires on both although their follow-up shows a long plateau, and the
#'   chains run to the limit of 10^6 iterations (7 minutes, against 15 and
#'   28 s with `time_max = 1`), on the Wilms' tumour data ending at R-hat
#'   1.47; on colon cancer data with obstruction as the
#'   short-term covariate the default run length gives the intercept's
#'   posterior sd only within 16% of a long run's. Ending the domain at the
#'   longest follow-up as well makes it worse (curves falling 0.02 to 0.06
#'   after the last event). Set `time_max = 0.001, domain_end = 1.03` for
#'   a model whose short-term covariates have no effect on the cure
#'   fraction when follow-up ends soon after the last events, and check
#'   the convergence and `F(t_end)` in [summary.ptcm()].
#' * The default fit's posterior sd of the coefficients, `tau` and the cure
#'   probability is within 6% of a long run's (95 in 100 within 5%), the
#'   Monte Carlo error of an sd from 400 effective draws; `ess = 1000`
#'   brings it within 4.5% at 1.5 times the time.
#' @param threads the number of threads each sampler call uses for its
#'   element-wise work (the exponentials and logarithms of the terms of the
#'   log-posterior); the chains are the same to the last bit for any number.
#'   `NULL` (the default) takes the available cores divided by the number of
#'   chains that run at the same time under the current future plan, at most
#'   4. Only data with many distinct terms (continuous covariates on at
#'   least some 16000 observations) use more than one thread.
#'   Passed to the library as the environment variable
#'   `CORVANE_NUM_THREADS` for the duration of each sampler call.
#' @return An object of class `ptcm_control`, a list of the settings.
#' @seealso [ptcm()]
#' @examples
#' ptcm_control(target = c(0.3, 0.3, 0.3))
#' @export
ptcm_control <- function(target = c(theta = 0.25, beta = 0.3, gamma = 0.3),
                         pilot_iter = 5000, pilot_runs = 3, nadapt = NULL,
                         eigen_floor = 1e-6, max_draws = 1e7, max_memory = 2e9,
                         time_max = 1, domain_end = 1.05, threads = NULL,
                         run_length = c("target", "fixed"), rhat = 1.01, ess = 400,
                         segment = NULL) {
  if (!is.numeric(target) || length(target) != 3L || anyNA(target) ||
      any(!is.finite(target)) || any(target <= 0 | target >= 1))
    .ptcm_input_error("must be three numbers strictly between 0 and 1 (spline, long-term and short-term block)",
                      "target")
  pilot_iter <- .ptcm_check_count(pilot_iter, "pilot_iter", min = 200, max = 1e5)
  pilot_runs <- .ptcm_check_count(pilot_runs, "pilot_runs", min = 1, max = 8)
  if (!is.null(nadapt)) nadapt <- .ptcm_check_count(nadapt, "nadapt", min = 0, max = .Machine$integer.max - 1)
  .ptcm_check_positive(eigen_floor, "eigen_floor")
  if (eigen_floor >= 1) .ptcm_input_error("must be below 1", "eigen_floor")
  .ptcm_check_positive(max_draws, "max_draws")
  .ptcm_check_positive(time_max, "time_max")
  .ptcm_check_positive(domain_end, "domain_end")
  if (domain_end < 1 || domain_end > 10)
    .ptcm_input_error(paste("must be between 1 and 10 (the domain ends at or after the last event), not",
                            .ptcm_show(domain_end)), "domain_end")
  .ptcm_check_positive(max_memory, "max_memory")
  if (!is.null(threads)) threads <- .ptcm_check_count(threads, "threads", min = 1, max = 256)
  if (!is.character(run_length) || length(run_length) < 1L ||
      !run_length[1L] %in% c("target", "fixed"))
    .ptcm_input_error("must be \"target\" or \"fixed\"", "run_length")
  run_length <- run_length[1L]
  .ptcm_check_positive(rhat, "rhat")
  if (rhat <= 1 || rhat >= 2) .ptcm_input_error("must lie between 1 and 2", "rhat")
  .ptcm_check_positive(ess, "ess")
  if (ess < 10) .ptcm_input_error("must be at least 10", "ess")
  if (!is.null(segment)) segment <- .ptcm_check_count(segment, "segment", min = 100, max = 1e7)
  structure(list(target = stats::setNames(as.double(target), c("theta", "beta", "gamma")),
                 pilot_iter = pilot_iter, pilot_runs = pilot_runs, nadapt = nadapt,
                 eigen_floor = as.double(eigen_floor), max_draws = as.double(max_draws),
                 max_memory = as.double(max_memory), time_max = as.double(time_max),
                 domain_end = as.double(domain_end), threads = threads,
                 run_length = run_length, rhat = as.double(rhat), ess = as.double(ess),
                 segment = segment),
            class = "ptcm_control")
}

#' @export
print.ptcm_control <- function(x, ...) {
  cat("Tuning settings of the sampler\n")
  cat(sprintf("  target acceptance: theta %.3g, beta %.3g, gamma %.3g\n",
              x$target[1], x$target[2], x$target[3]))
  cat(sprintf("  pilot runs: %d x %d iterations\n", x$pilot_runs, x$pilot_iter))
  cat(sprintf("  adaptation: %s\n", if (is.null(x$nadapt)) "during the warm-up"
                                    else paste(x$nadapt, "iterations")))
  if (identical(x$run_length, "fixed")) cat("  run length: fixed (iter iterations)\n")
  else cat(sprintf("  run length: until R-hat < %g and bulk and tail ESS >= %g, at most iter iterations\n",
                   x$rhat %||% 1.01, x$ess %||% 400))
  invisible(x)
}
