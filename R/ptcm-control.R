# Tuning settings of ptcm().

#' Tuning settings of the sampler
#'
#' Knobs of the automatic tuning and of the run length of [ptcm()]. The
#' defaults suit most data; change them only when the diagnostics ask for
#' it. Each argument below states its default and why it is the default.
#'
#' Before the chains run, [ptcm()] makes a few short pilot runs in the
#' current R process: starting from crude estimates, each pilot learns the
#' covariance of the spline coefficients (used as proposal covariance of the
#' spline block) and the proposal scales of the three Metropolis blocks from
#' the acceptance rates it observed. In the chains themselves the scales
#' keep adapting at the start of the warm-up (within the first segment and
#' the first `nadapt` - 1 iterations), then stay fixed.
#'
#' Each chain runs as a sequence of short sampler calls (segments). By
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
#'   block and the short-term block, each in (0, 1). Default 0.25, 0.3 and
#'   0.3: random-walk Metropolis proposals explore the posterior fastest
#'   when about a quarter to a third of them are accepted, the lower end
#'   for the spline block, which moves many coefficients at once.
#' @param pilot_iter number of iterations of the first pilot run (at least
#'   200); every further run is twice as long as the one before. Default
#'   5000: enough draws for a first estimate of the spline block's
#'   covariance, and short beside the chains.
#' @param pilot_runs number of pilot runs (at least 1). Each run after the
#'   first starts where the one before ended and uses the proposal
#'   covariance and scales learnt by it. Default 3: the first run starts
#'   from crude estimates and a crude proposal, the second from a proposal
#'   learnt near the posterior, and the third confirms it, so the chains
#'   start with a proposal that fits. On large right-censored data only the
#'   first run is made and the chains learn the proposal from the curvature
#'   of the posterior instead (see the Tuning section of [ptcm()]).
#' @param nadapt iterations of each chain during which the proposal scales
#'   may adapt (the driver adapts in iterations 6 to `nadapt` - 1). It may
#'   not exceed `warmup + 1`, so that the kept draws come from a fixed
#'   kernel. Default `NULL`, that is `warmup + 1`: the adaptation may use
#'   the whole warm-up, and every kept draw comes after it.
#' @param eigen_floor smallest eigenvalue allowed in the learnt proposal
#'   covariance of the spline block (and, on large data, of the long-term
#'   and short-term blocks), relative to its largest eigenvalue.
#'   Default `1e-6`: it keeps the proposal covariance invertible when the
#'   pilot draws hardly move in some direction, and leaves the directions
#'   the draws explored as they were learnt.
#' @param max_draws largest number of kept draws of all chains together.
#'   Default `1e7`: far more than any summary needs (the defaults of
#'   [ptcm()] keep at most 8333 draws per chain), yet a mistyped `thin` or
#'   `iter` stops with an error before sampling instead of filling the
#'   memory.
#' @param max_memory largest number of bytes a fit may allocate for its
#'   draws: the kept draws of all chains, the output of one sampler call
#'   (a segment of a chain or of a pilot run) and the spline draws a pilot
#'   run keeps for the proposal covariance. Default `2e9` (2 GB): what an
#'   ordinary machine can spare; a fit that would need more stops before
#'   sampling with an error that says how much it needs.
#' @param run_length `"target"` (run until converged, at most `iter`
#'   iterations) or `"fixed"` (run `iter` iterations). Default `"target"`:
#'   a fit then runs as long as its posterior needs, short where the chains
#'   mix fast and long where the cure intercept mixes slowly, and every
#'   reported quantity has converged when it stops. With delayed entry whose
#'   risk set fills only at a landmark above 0 (see "Delayed entry" in
#'   [summary.ptcm()]) the cure probability waited on is that of a person
#'   alive at the landmark, and the long-term intercept, which the data do
#'   not identify, is not waited on (it is reported as not identified).
#' @param rhat,ess the convergence target of `run_length = "target"`: R-hat
#'   below `rhat` (in (1, 2)) and bulk and tail effective sample sizes of at
#'   least `ess` (at least 10) for every reported quantity; the convergence
#'   warnings of [ptcm()] and [summary.ptcm()] use the same target. Defaults 1.01
#'   and 400, the usual thresholds for trusting MCMC output: below 1.01
#'   the chains agree with each other, and 400 effective draws give a
#'   posterior mean to about a twentieth of the posterior sd and stable
#'   limits of the 95% intervals.
#' @param segment `NULL` or the number of iterations of one sampler call of
#'   a chain (at least 100). Default `NULL`, about half a second of
#'   sampling (at least 2000 iterations on large data whose covariate rows
#'   repeat): the convergence checks, progress updates and interrupts come
#'   often, while the cost of starting a call stays small beside its work.
#' @param ... no other arguments: an unknown setting is an error naming it.
#' @param time_max the last event time on the internal time scale:
#'   internally time is divided by (last event time / `time_max`). This
#'   fixes the unit in which the spline coefficients measure the log
#'   baseline hazard, and so what the fixed last spline coefficient (10)
#'   means: the log baseline hazard at the end of the domain is anchored
#'   near 10 per internal time unit. Fits are invariant to the unit of the
#'   data's times whatever `time_max` is. Default 1: the anchor then lies
#'   far above the data's hazard, so the hazard rises at the end of the
#'   domain, every susceptible has had the event by `t_end`, `F(t_end)` is
#'   1 and the cure fraction is identified. With a small unit (`time_max`
#'   0.001 and below) the anchor is as low as the data's hazard and
#'   `F(t_end)` is left to the data; see the section on the spline domain.
#' @param domain_end where the spline domain ends, as a multiple of the last
#'   event time (at least 1): the domain is \[0, `domain_end` x last event
#'   time\]. The model's hazard is 0 after it, so every survival curve is
#'   flat from there on, at its cure probability. Default 1.05, 5% after
#'   the last event: the anchored last coefficient then acts just beyond
#'   the data, so the fitted curves do not drop within the data and
#'   `F(t_end)` is determined. Ending the domain at the last event forces
#'   the hazard up in its last segment, among the last events; ending it
#'   much later adds the smoothed late hazard of the extension to the fall
#'   of the curves after the last event.
#'
#'   With a ratetable in `bhazard` of [ptcm()] the deaths of every cause
#'   are events, and they go on to the end of the follow-up, long after the
#'   excess hazard has died out; there the time the domain is measured from
#'   is twice the end of the excess deaths (at most the last event) instead
#'   of the last event. The end of the excess deaths is the earliest event
#'   time after which the deaths exceed those the ratetable expects by no
#'   more than one standard deviation of the expected count (each
#'   patient's background rate growing exponentially from the start of the
#'   follow-up to the exit); some excess deaths still follow it, and twice
#'   that time leaves room for them, where a domain ending just after it
#'   makes the cure fractions too high. Deaths after the end
#'   of the domain have the background hazard alone. A domain measured from
#'   the last death would reach far beyond the excess deaths: it leaves
#'   `F(t_end)` open, so that the chains mix slowly and the curves fall
#'   after the last excess deaths. A background given
#'   as a column of rates keeps the last event, since one rate per patient
#'   does not show how it grows.
#' @param threads the number of threads each sampler call uses for its
#'   element-wise work (the exponentials and logarithms of the terms of the
#'   log-posterior, and on the fast engine of continuous covariates the sums
#'   over the observations too), at most the number of cores the process
#'   may run on; the chains are the same to the last bit for any number.
#'   Only data with many distinct terms (continuous covariates on at least
#'   some 16000 observations) use more than one thread. Passed to the
#'   library as an argument of each sampler call (the environment is left
#'   as it is; the exact engine then runs in the second library, with the
#'   same sums in the same order, where the data are large enough for
#'   threads). Default `NULL`:
#'   the available cores divided by the number of chains that run at the
#'   same time under the current future plan, at most 4, so that the
#'   chains' threads do not compete for cores, and because beyond 4 the
#'   exact engine's sums, which stay on one thread, leave little to gain
#'   (the fast engine gains more from more threads: ask for them here).
#'   On the fast engine the pilot runs, which run in the session before any
#'   chain starts, then take all available cores (at most 16).
#' @section The spline domain and the follow-up:
#' The defaults `time_max = 1` and `domain_end = 1.05` work together with
#' the defaults `nseg = 20` and `penalty_order = 1` of [ptcm()]. The
#' first-order penalty (differences of neighbouring coefficients) carries
#' the log hazard of the last events flat into the short extension after
#' them, where higher orders bend it towards the anchor and make the curves
#' fall more at the end. With fewer than 20 segments `F(t_end)` is poorly
#' determined on some data; more segments change little else.
#'
#' When follow-up ends while susceptibles with a slow promotion time are
#' still having their events, but leaves a stretch after the last event
#' that looks like a plateau, the model takes the end of the curve for its
#' plateau and the cure probability is too high; with `time_max = 1` the
#' fit makes up for the susceptibles still to have their event with a
#' smaller `lambda`. The follow-up warning of [ptcm()] cannot see that case:
#' it fires only where the follow-up after the last event is short or thin.
#' A cure fraction is only as good as the follow-up.
#'
#' `ptcm_control(time_max = 0.001, domain_end = 1.03)` leaves `F(t_end | z)`
#' to the data, which largely removes that bias when the short-term covariates have
#' no effect on the cure fraction. It is not the default because it leaves
#' `F(t_end)` open wherever the data allow: with the same covariates in both
#' parts the follow-up warning then fires on data with a long plateau, a
#' short-term covariate can shift the plateau, which the model otherwise
#' reserves for the long-term part, and the chains take much longer to
#' converge. Use it for such a model when follow-up ends soon after the
#' last events, and check the convergence and `F(t_end)` in
#' [summary.ptcm()].
#' @return An object of class `ptcm_control`, a list of the settings.
#' @seealso [ptcm()]
#' @examples
#' ptcm_control()
#' ptcm_control(target = c(0.3, 0.3, 0.3))
#' @export
ptcm_control <- function(target = c(theta = 0.25, beta = 0.3, gamma = 0.3),
                         pilot_iter = 5000, pilot_runs = 3, nadapt = NULL,
                         eigen_floor = 1e-6, max_draws = 1e7, max_memory = 2e9,
                         time_max = 1, domain_end = 1.05, threads = NULL,
                         run_length = c("target", "fixed"), rhat = 1.01, ess = 400,
                         segment = NULL, ...) {
  # a misspelt setting is an input error naming it, not R's "unused argument"
  .ptcm_no_dots(...)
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
