# ptcm(): the fit, stage by stage (settings, model frame, model description,
# sampler data, starting values, tuning, chains, fit object, checks).

#' Fit a Bayesian promotion time cure model
#'
#' Fits the promotion time cure model to right-censored survival data by
#' Markov chain Monte Carlo. The population survival of an individual with
#' long-term covariates `x` and short-term covariates `z` is
#' `S(t) = exp(-lambda F(t | z))` with `lambda = exp(x' beta)` and
#' `F(t | z) = 1 - exp(-H0(t) exp(z' gamma))`, where the log baseline hazard
#' `log h0` is a cubic P-spline on a domain that ends at `t_end`, a little
#' after the last event; the hazard is 0 after it. The cure probability of
#' a profile is the level at which its survival curve then stays,
#' `exp(-lambda F(t_end | z))` (see [predict.ptcm()]).
#'
#' @section Follow-up check:
#' The cure fraction is identified only when the data show the survival
#' curve levelling off. After sampling, the fit checks that at least 10
#' observations are followed beyond the last event, that the longest
#' follow-up exceeds the last event time by at least 10% of it, and that at
#' the reference profile the posterior mean of `F(t_end)` (the share of the
#' susceptibles whose event falls before `t_end`) is at least 0.9. When a
#' check fails it signals a warning of class `corvane_followup_warning` that
#' says why: the cure probabilities are then where the fitted curves stop,
#' an extrapolation. The thresholds separate data whose follow-up ends while
#' events still occur from data with a long plateau: lung cancer deaths in
#' [survival::lung] fail the check; melanoma, colon and breast cancer
#' recurrence data with long follow-up pass. The result is kept in
#' `fit$followup` and shown by `summary()`.
#'
#' The same check runs on extended data, each kind with its own evidence:
#' with delayed entry the Kaplan-Meier estimate
#' with risk sets counted from entry, and the observations that exit after
#' the last event; with interval censoring the last event is the largest
#' finite right end of an interval, the observations beyond it the
#' right-censored ones seen event-free after it, and the estimate Turnbull's;
#' with a background hazard the last event is the last excess event (the
#' first event after the latest time after which the deaths are
#' significantly more, at level 0.1, than the background rates explain),
#' and the estimate net survival (Pohar-Perme's with a ratetable).
#'
#' The fit also checks how far its survival curves fall between the last
#' event and `t_end`, where the data have no events: for every row of the
#' data (20000 rows evenly spaced over larger data), the posterior mean of
#' `S(last event) - S(t_end)`. With short-term covariates the promotion
#' time of a slow profile may not have run its course by the last event,
#' and the end of the domain, where every susceptible has had the event,
#' pushes the rest of it into that stretch, so that the curve drops there.
#' When the curves of 5% of the rows fall by more than 0.02 (and the
#' follow-up check above passes) the fit signals a warning of class
#' `corvane_extrapolation_warning`: those profiles' cure probabilities lie
#' below the level the follow-up shows.
#'
#' @section Model parts:
#' `formula` gives the long-term (cure) part; it always has an intercept,
#' which carries the baseline cure fraction. `short` gives the short-term
#' part, which acts on the promotion-time distribution; it has no intercept
#' (the baseline hazard plays that role). Factors, interactions and
#' transformations work as in [survival::coxph()]; its special terms
#' (`strata()`, `cluster()`, `tt()`, and the penalised `pspline()`,
#' `frailty()` and `ridge()`) are refused, with or without the `survival::`
#' prefix. A factor (or character or logical column) must take at least two
#' values in the rows used for the fit. A covariate may enter
#' both parts, but its two effects are then only weakly identified on small
#' data sets: the chains move slowly along a ridge of the posterior, which
#' shows as large R-hat and small effective sample sizes in the summary;
#' run longer chains in that case.
#'
#' The cure intercept is the slowest parameter in any case. A long period
#' without events at the end of follow-up can be explained either by cured
#' individuals or by a low late hazard of the susceptibles; the posterior
#' has a ridge along which a larger intercept (smaller cure fraction) goes
#' with a lower late baseline hazard, and the spline block, whose proposal
#' covariance is fixed during the kept iterations, moves along it slowly.
#' Check R-hat and the effective sample size of `beta[(Intercept)]` (and of
#' the late spline coefficients and `tau`) before interpreting the cure
#' fraction; more and longer chains help.
#'
#' @section Scaling:
#' Every covariate column is centred and scaled to standard deviation 1
#' inside, and time is rescaled so that the last event time becomes
#' `control$time_max` (1 by default); the spline domain is \[0,
#' `time_max * control$domain_end`\], ending 5% after the last event by
#' default (with a ratetable, the time the domain is measured from is
#' twice the end of the excess deaths, at most the last death); see [ptcm_control()] for what these settings mean and how they
#' were chosen. The model's hazard is 0 after the end of the domain
#' `t_end`, so the population survival of every profile stays at its cure
#' probability `exp(-lambda F(t_end | z))` from there on. All coefficients are reported on the user's
#' scale; the results do not depend on the unit of time beyond rounding.
#' The prior standard deviation `prior$sd` refers to the scaled covariates.
#'
#' @section Tuning:
#' Starting values come from the Kaplan-Meier estimate (the plateau gives
#' the cure intercept, a Weibull fit of the susceptibles' cumulative hazard
#' gives the spline). A few pilot runs in the current process (see
#' [ptcm_control()]) learn the proposal covariance of the spline block and
#' the scales of the three Metropolis blocks from their acceptance rates;
#' at the start of the warm-up of each chain the scales keep adapting. Each
#' chain starts from a different state of the last pilot run.
#'
#' From 20000 right-censored observations on (without delayed entry,
#' intervals or a background hazard), only the first pilot run is made, and
#' the proposal covariance of the spline block is the inverse of minus the
#' curvature of the log-posterior in the spline coefficients: after the pilot
#' run, and again at iterations 4000 and 10000 of the warm-up, at the mean
#' of the pooled draws of all chains, each time followed by 2000 iterations
#' in which the scales adapt. Draws of a short run miss the spread of the
#' late spline coefficients, which the penalty rather than the data holds.
#' The long-term and short-term blocks then move with proposal covariances
#' too, learnt at the same points as the inverse of minus the curvature of
#' the log-posterior in their coefficients: an intercept and the dummies of
#' a factor are strongly correlated, and independent steps in each
#' coefficient explore such a posterior slowly. Where both parts have
#' coefficients, the short-term step moves the long-term coefficients along
#' with the short-term ones, by their regression on them under the joint
#' curvature (one Metropolis step for both), and the long-term step moves
#' them given the short-term ones: a covariate in both parts makes its two
#' coefficients correlated, which steps in one block at a time explore
#' slowly. On the fast engine (rows that do not repeat) the spline step
#' moves the long-term intercept as well, by its regression on the spline
#' coefficients under the curvature, and the spline block's covariance is
#' then that of the spline coefficients with the intercept moving along:
#' the late spline coefficients and the intercept trade off (the hazard of
#' the susceptibles against the cure fraction). That engine keeps the
#' intercept out of its sums over the rows, so the move costs nothing.
#' On as many observations with delayed entry, intervals or a background
#' hazard, all pilot runs are made, and after each the long-term and
#' short-term blocks take their proposal covariances from a numerical
#' Hessian of the log-posterior (without the joint move).
#'
#' @section Chains, run length and progress:
#' Each chain runs as a sequence of short sampler calls (segments of about
#' half a second; at least 2000 iterations on large data whose covariate
#' rows repeat), each starting from the state, the random-number state and
#' the proposal scales where the one before stopped; after the adaptation
#' phase at the start of the warm-up the kernel is fixed, so the draws are
#' those of one long call. By default the chains are checked between
#' segments and stop as soon as every reported quantity (the coefficients,
#' the cure probability at the reference profile and `tau`) has R-hat below
#' 1.01 and bulk and tail effective sample sizes of at least 400; `iter` is
#' then the largest number of iterations per chain, and `warmup` the share
#' of the run that is discarded (see `run_length`, `rhat` and `ess` in
#' [ptcm_control()]; `run_length = "fixed"` runs `iter` iterations).
#' `fit$sampler$run` and the printed summary say how long the chains ran and
#' why they stopped.
#'
#' Progress is reported through the progressr package after every round
#' of segments: choose how it is shown with [progressr::handlers()] (for
#' example `progressr::handlers(global = TRUE)` once per session, or a call
#' wrapped in [progressr::with_progress()]); `quiet = TRUE` silences it and
#' the messages. Each update's message gives the iterations done and the
#' estimated time left; the bars of `progressr::handlers("progress")` and
#' `progressr::handlers("cli")` show it beside the bar. The plain text bar
#' (progressr's default) and the Tk and Windows bars show no message: with
#' those the same line is printed above the bar once the estimate is known,
#' then every 30 s or so while at least 10 s remain.
#'
#' Ctrl-C stops a fit within about a second under every plan, in the pilot
#' and in the chains, and the caller's random-number state is restored.
#' The second library's runs (the grouped, fast and extended engines) stop
#' inside a sampler call; Corvane's own driver cannot be interrupted, so the
#' session runs it in calls of at most about a second of work (the same
#' draws). Under a parallel plan the workers' segments stop too: Ctrl-C in
#' a terminal reaches the workers of multisession, cluster and multicore
#' plans, and the package signals its local workers still in a segment;
#' the segments are then collected, so no worker computes on and the next
#' fit starts at once. When the interrupt leaves the connection to a
#' worker in doubt (it came while a segment was being sent, or a segment
#' did not come back in time), the workers future started for a
#' multisession or cluster plan are ended and the same plan is set again,
#' so the next fit starts new workers (which takes a little longer); forked
#' workers of a multicore plan still in a segment then are ended. Workers
#' on other hosts finish their segment. A cluster made
#' by the caller and passed to `future::plan(future::cluster, workers = cl)`
#' is not restarted: if a fit then stops with a `corvane_worker_error`, make
#' the cluster again.
#'
#' @section Random numbers and reproducibility:
#' The segments are dispatched as futures, so any future plan (sequential,
#' the default; multisession; multicore; cluster; batchtools) runs them
#' unchanged; workers load the package from where the calling session
#' loaded it.
#' Every chain gets its own L'Ecuyer-CMRG stream of R's generator, derived
#' from `seed`; the pilot runs use R's generator seeded from `seed` too, and
#' the caller's random-number state is left as it was (when `seed = NULL`
#' one random integer is drawn from it to make the seed).
#'
#' The acceptance decisions use the library's own uniform generator, which
#' starts from the same fixed state whenever the library is loaded and
#' advances by three draws per iteration. The fit lays its segments out on
#' that stream: it begins where the calling process stands after the pilot
#' runs, and segment `k` of chain `c` takes the `3 * s` draws (`s` the
#' segment length) at position `3 * s * ((k - 1) * chains + c - 1)` from
#' there. Before every segment the process that runs it moves its stream
#' to that position by skipping draws of the stream (R's random-number
#' state is not touched); a worker already past it, because it served an earlier fit,
#' moves on to the same place in a later copy of the layout. So with the
#' same `seed`, data and settings a fit in a fresh R session is the same bit
#' for bit under every plan and number of workers; a second fit in the same
#' session starts later in the stream and gives a different, equally valid
#' sample. The position at which each chain began is kept in
#' `fit$sampler$offsets`.
#'
#' @section Relative survival, delayed entry and interval censoring:
#' With a background hazard \eqn{h^*}{h*} (`bhazard`) the population hazard
#' is \eqn{h^*(t) + \lambda f(t | z)}{h*(t) + lambda f(t | z)}: the model
#' describes the excess hazard over the background, and the cure
#' probability `exp(-lambda)` reported by [summary.ptcm()] and
#' [predict.ptcm()] is the relative (net) cure fraction; `predict(...,
#' allcause = TRUE)` gives all-cause survival with a ratetable's background.
#' An event contributes \eqn{\log(h^*(t) + \lambda f(t))}{log(h*(t) + lambda f(t))}
#' to the likelihood, every observation \eqn{-\lambda F(t)}{-lambda F(t)};
#' the background cumulative hazard does not depend on the parameters and
#' is left out. Delayed entry at \eqn{a} adds \eqn{\lambda F(a)}{lambda F(a)}
#' (the likelihood given survival to entry); an interval \eqn{(L, R]}
#' contributes \eqn{\log(e^{-\lambda F(L)} - e^{-\lambda F(R)})}{log(exp(-lambda F(L)) - exp(-lambda F(R)))}.
#' Such fits run a second sampler (library `CorvaneExt`) with the same
#' priors, blocks and draws; `plot()` compares with the Pohar-Perme estimate
#' (a ratetable and the relsurv package), the Kaplan-Meier estimate with
#' delayed entry, or Turnbull's estimate. [log_lik()], [loo()] and
#' [posterior_predict.ptcm()] cover these fits; [residuals.ptcm()] covers
#' delayed entry and ratetables, not intervals or background rates given
#' as a column; [fitted.ptcm()] covers right-censored fits without a
#' background hazard only.
#'
#' @param formula a formula `survival::Surv(time, status) ~ covariates` for
#'   the long-term part: right-censored data, times > 0, status 0/1 or
#'   logical. Delayed entry (left truncation) is written
#'   `Surv(entry, exit, status)` with 0 <= entry < exit; interval censoring
#'   `Surv(left, right, type = "interval2")`, where `left == right` is an
#'   exact event, `right = Inf` (or `NA`) a right-censored and `left = NA`
#'   (or 0) a left-censored observation. See the section Relative survival,
#'   delayed entry and interval censoring.
#' @param data a data frame holding the variables of both formulas.
#' @param short `NULL` or a one-sided formula `~ covariates` for the
#'   short-term part.
#' @param subset,na.action as in [stats::lm()]; rows dropped for missing
#'   values are dropped for both parts.
#' @param nseg number of spline segments of the log baseline hazard (1 to 100).
#' @param penalty_order order of the difference penalty of the spline
#'   coefficients (1 to `nseg` + 2).
#' @param ngrid number of cells of the integration grid of the cumulative
#'   hazard (10 to 100000).
#' @param prior the prior, see [ptcm_prior()].
#' @param chains number of chains (1 to 1000).
#' @param iter the largest number of iterations per chain, warm-up
#'   included (with `control$run_length = "fixed"`: the number). The limit
#'   is high because the cure intercept can mix slowly (see Model parts);
#'   most fits stop long before it. The fit prints its longest expected
#'   duration before sampling. Chains that end (at `iter`, or at a fixed
#'   length) before every reported quantity meets the convergence target
#'   give a warning of class `corvane_convergence_warning`, quiet or not,
#'   with the largest R-hat and smallest effective sample size reached.
#' @param warmup iterations discarded at the start of each chain (0 to
#'   `iter` - 1); a run stopped early by the convergence target discards the
#'   same share of its iterations.
#' @param thin keep every `thin`-th iteration after the warm-up; the
#'   defaults keep at most 8333 draws per chain.
#' @param seed `NULL` or a single whole number that fixes all random numbers
#'   of the fit in a fresh R session (see "Random numbers and
#'   reproducibility": a later fit in the same session continues the
#'   library's acceptance stream and gives a different, equally valid
#'   sample).
#' @param init `NULL` for automatic starting values, or a list with any of
#'   the elements `beta` (long-term coefficients including the intercept,
#'   user scale), `gamma` (short-term coefficients, user scale), `theta`
#'   (spline coefficients, internal scale, length `nseg` + 3; the last one
#'   is always 10), `tau` and `delta`, used as the start of the first pilot
#'   run and of every chain.
#' @param control tuning settings, see [ptcm_control()].
#' @param quiet `TRUE` silences the progress bar and messages.
#' @param bhazard `NULL`, or a background hazard for relative survival:
#'   either a column of `data` (or an expression in its columns) holding the
#'   expected (population) hazard rate of each observation at its exit time,
#'   in the units of the data's time, as maximum-likelihood relative
#'   survival fitters take it; or a `ratetable` such as
#'   [survival::survexp.us] or `relsurv::slopop`, with `rmap`. Rates must be
#'   finite, >= 0 and not missing.
#' @param rmap with a ratetable in `bhazard`: the mapping of its dimensions
#'   to the data, written `list(age = age_in_days, sex = sex, year =
#'   diagnosis_date)` as [survival::survexp()] takes it (age in days at the
#'   start of follow-up, the calendar date of the start, factors by level
#'   name or code). The follow-up times must then be in days. Ages all
#'   below 150 are refused as years, unless all are 0 or the mapping
#'   converts them (`age = age_years * 365.241`), and follow-up times all
#'   within 30 give a warning of class `corvane_units_warning`;
#'   `options(corvane.ratetable_days = TRUE)` says that such values are
#'   days (newborns, a short follow-up).
#' @param prior_only `TRUE` samples the prior instead of the posterior: the
#'   sampler runs without observations (the data still fix the covariates'
#'   scaling, the time unit and the spline domain), for prior predictive
#'   checks with [posterior_predict.ptcm()] and [predict.ptcm()]. The
#'   spline coefficients have a flat prior along the polynomials of degree
#'   below `penalty_order` that the difference penalty leaves unpenalised, so
#'   their chains, and the baseline hazard, wander without bound; a
#'   warning of class `corvane_prior_warning` says so. Methods that need
#'   observations ([log_lik()], [loo()], [residuals.ptcm()]) refuse such a
#'   fit.
#' @param weights `NULL`, or frequency weights of the rows: a column of
#'   `data` (or an expression in its columns), evaluated in the data as
#'   [survival::coxph()] does; finite, non-negative, one per row of `data`,
#'   not all 0. Each row's log-likelihood terms are multiplied by its
#'   weight, so whole weights give the posterior of the data with each row
#'   repeated that many times (a table of counts fits as its patients
#'   would). See the section Case weights.
#' @section Case weights:
#' A row of weight 0 is not data: it is dropped with the rows that `subset`
#' drops, so `n`, `nobs()` and every check count only rows of positive
#' weight. The covariates are centred and scaled by their weighted means
#' and standard deviations (those of the repeated rows), so that the
#' internal scale, and the prior `sd` on it, are those of the expanded data.
#' The end of the spline domain is the last event among the rows of
#' positive weight, as it would be for the expanded data. The follow-up
#' check, the starting values and the Kaplan-Meier overlays of `plot()`
#' count each row once, whatever its weight, and `n` is the number of rows,
#' not the sum of the weights (which `summary()` prints). A fit with
#' weights runs the second library (on the grouped engine where rows
#' repeat, with the weights of equal rows summed); its chains are those of
#' the weighted log-posterior, not those of a fit of the expanded rows bit
#' for bit. The weights are kept as `fit$weights`.
#' @return An object of class `ptcm`: the draws (`draws`, an array
#'   iterations x chains x parameters on the user's scale); the description
#'   of the model (`model`, of class `ptcm_model`: the terms, contrasts and
#'   factor levels of both parts, the centre and scale of every design
#'   column, the time scale, the spline domain, grid and penalty), from
#'   which `predict()`, `summary()` and `plot()` code new data as the fitting
#'   data were coded; the draws on the sampler's scale (`internal`); the
#'   acceptance rates (`accept`), the timing and the settings of the sampler
#'   (`sampler`); what the fit decided once, before its chains ran, and the
#'   methods read (`decided`: `t_end`, the end of the spline domain in the
#'   units of the data, after which every survival curve is flat;
#'   `landmark`, the default landmark of the cure probability (its `time`,
#'   0 without delayed entry); `profile`, the reference profile of `summary()`
#'   as a one-row model frame, and `reference`, its design rows on the
#'   sampler's scale); and the model frame (`frame`, also
#'   [stats::model.frame()]), response `y`, `n`, `nevent`, `na.action`,
#'   `call` and formulas of the fit.
#' @seealso [ptcm_prior()], [ptcm_control()]
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   fit <- ptcm(survival::Surv(years, death) ~ sex + ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 4000, thin = 10, seed = 1)
#'   fit$accept
#' }
#' @export
ptcm <- function(formula, data, short = NULL, subset, na.action, nseg = 20,
                 penalty_order = 1, ngrid = 300, prior = ptcm_prior(), chains = 4,
                 iter = 1000000, warmup = floor(iter / 2), thin = 60, seed = NULL,
                 init = NULL, control = ptcm_control(), quiet = FALSE, bhazard = NULL,
                 rmap = NULL, prior_only = FALSE, weights = NULL) {
  t_start <- proc.time()[["elapsed"]]
  mcall <- .ptcm_expand_call(match.call(), environment())
  settings <- .ptcm_check_settings(nseg, penalty_order, ngrid, prior, chains, iter,
                                   warmup, thin, seed, control, quiet, prior_only)
  .ptcm_check_numerics(settings$nseg, settings$penalty_order, settings$ngrid)
  # case weights and the rows of a power prior (R/weights.R)
  historical <- .subset2(settings$prior, "historical")
  wi <- NULL
  if (!is.null(mcall$weights) || !is.null(historical)) {
    data <- if (missing(data)) NULL else tryCatch(data, error = function(e)
      .ptcm_input_error(paste("could not be evaluated:", conditionMessage(e)), "data"))
    wi <- .ptcm_weighted_input(mcall, data, parent.frame(), historical, formula, short)
    input <- .ptcm_build_frame(formula, short, wi$data, na.action, wi$mcall, parent.frame(),
                               environment())
  } else input <- .ptcm_build_frame(formula, short, data, na.action, mcall, parent.frame(),
                                    environment())
  model <- .ptcm_describe(input, settings$nseg, settings$penalty_order, settings$ngrid,
                          settings$control)
  .ptcm_check_size(settings, model, input$n)
  # the run set-up: data, spline set-up, prior and how the calls run
  setup <- .ptcm_fit_setup(model, input$frame, input$ext$bhazard, settings$prior,
                         settings$control, settings$chains)
  model$extension <- .ptcm_extended_description(input, mcall)
  # what the fit decides once (t_end, landmark, reference profile): the run
  # length watches the cure there, and every method reads it from the fit
  decided <- .ptcm_decide(model, input$frame, input$y)
  # the stated prior on the sampler's scale (R/priors.R), in the set-up
  # and for the tuning
  settings$prior <- .ptcm_resolve_prior(settings$prior, model, decided)
  setup$prior <- settings$prior
  start <- .ptcm_start(setup, model, init)
  # Sampling the prior: the driver sees no observations.
  if (prior_only) setup <- .ptcm_without_observations(setup)
  start <- .ptcm_finite_start(setup, start, settings$prior, !is.null(init))
  # The grouped engine's distinct rows with their counts, made once: every
  # driver call of the fit (pilot runs, segments here and on workers) then
  # sets up on them alone, with the draws of all rows.
  if (!prior_only) setup <- .ptcm_collapse(setup)
  # the engine of every driver call of the fit, chosen once from the data,
  # and the thread count of the pilot runs, in this process before any chain
  engine <- .ptcm_engine(setup)
  setup$run$engine <- engine
  setup$run$pilot_threads <- .ptcm_pilot_threads(settings$control$threads, setup)

  # Random numbers: the pilot runs use R's generator seeded from `seed`, the
  # chains streams derived from it; the caller's state is restored afterwards.
  seed <- settings$seed
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  restore_rng <- .ptcm_save_rng()
  on.exit(restore_rng(), add = TRUE)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")

  seglen <- settings$control$segment %||% .ptcm_segment_length(setup)
  stages <- .ptcm_warmup_stages(setup$data$n, prior_only || .ptcm_is_extended(setup$data))
  tune <- .ptcm_tune(setup, start, settings$prior, settings$control, settings$chains,
                     min(seglen, .ptcm_call_length(setup)),
                     if (length(stages$at)) 1L else settings$control$pilot_runs,
                     curvature = length(stages$at) > 0L)
  job <- .ptcm_job(setup, settings, tune, if (!is.null(init)) start,
                   .ptcm_monitor(model, decided, .ptcm_call_data(setup)), seglen)
  job$stages <- stages$at
  job$stage_adapt <- stages$adapt
  if (!settings$quiet) .ptcm_announce(job, tune$per_iter)
  res <- .ptcm_dispatch(job, seed)
  run <- attr(res, "run")
  t_end <- proc.time()[["elapsed"]]
  job$warmup <- run$warmup
  fit <- .ptcm_assemble(res, job, model, input, list(
    call = mcall, seed = seed, control = settings$control, tune = tune,
    timing = list(pilot = tune$seconds, total = t_end - t_start)))
  fit$decided <- decided
  fit$sampler$iter <- run$iterations
  fit$sampler$run <- c(run[c("mode", "iterations", "cap", "warmup", "reason", "segment",
                             "seconds", "nonfinite")],
                       list(rhat = job$rhat, ess = job$ess,
                            checks = vapply(run$checks, `[[`, 0, "iter")))
  # the engine of the chains' driver calls (chosen from the data alone)
  fit$sampler$engine <- engine
  fit$sampler$run$engine <- engine
  if (engine == "grouped") fit$sampler$run$cells <- setup$rows$cells
  fit$sampler$chain_scales <- do.call(rbind, lapply(res, `[[`, "scales"))
  if (length(run$stages)) {
    fit$sampler$Sigma <- run$Sigma
    fit$sampler$run$stages <- run$stages
  }
  if (!settings$quiet) message("Sampling: ", .ptcm_run_text(fit$sampler$run),
                               .ptcm_engine_text(fit$sampler$run))
  fit$prior_only <- prior_only
  w <- stats::model.weights(input$frame)
  if (!is.null(w)) fit$weights <- w
  # what a power prior borrowed: the historical rows and their power
  if (!is.null(wi$historical)) fit$historical <- wi$historical
  # a failed or unconverged run says so here, quiet or not (R/ptcm-run.R)
  .ptcm_run_warning(fit)
  if (prior_only) .ptcm_prior_only_warning(settings$penalty_order)
  # Data whose follow-up does not show the curve levelling off leave the
  # cure fraction unidentified: say so (R/followup.R, every kind of data).
  if (!prior_only) {
    fit$followup <- .ptcm_followup_check(fit)
    if (length(fit$followup$reasons)) .ptcm_followup_warning(fit$followup$reasons)
    if (length(fit$followup$extrapolated))
      .ptcm_extrapolation_warning(fit$followup$extrapolated, length(fit$model$names$short) > 0L)
  }
  fit
}
