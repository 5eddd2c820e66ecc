# The one place where the sampler driver's 38-argument call is assembled.

# One call of the sampler driver.  `d` holds the data side (see
# .ptcm_driver_data()), the rest is the state and tuning of this run.
# Returns the outputs read back by name.  `routine` and `package` name
# another driver with the same 38 arguments (the tests' frozen reference);
# every driver draws its acceptance uniforms from this library's stream.
# `degree` and `outputs` serve the tests: a degree other than 3, and the six
# output arrays handed over as they are (prefilled, and longer than their
# extents, to show what a driver writes); with `outputs` the whole argument
# list comes back as .C returns it.  `threads`: the thread count for this
# call (for Corvane's driver CORVANE_NUM_THREADS, set for the call and put
# back after it; NULL leaves the environment as it is, and an extended run
# then takes one thread).
#
# Which engine runs is .ptcm_engine(d)'s choice, from the data alone; the
# value then carries it as `engine` ("exact", "grouped", "fast" or
# "extended"; not
# with `routine` or `outputs` given, which always call that routine).
# `blocks`: proposal covariances of the long-term and short-term blocks
# (list(beta, gamma), see .ptcm_ext_args()); only CorvaneExt's sampler takes
# them, so with `blocks` the exact engine runs there (the same sums in the
# same order as Corvane's driver).
.ptcm_driver <- function(d, niter, nadapt, theta0, beta0, gamma0, tau0, delta0,
                         scales, Sigma, target, prior,
                         routine = "promtimerightcensoring_", package = "Corvane",
                         degree = 3L, outputs = NULL, threads = d$threads, blocks = NULL) {
  # delayed entry, intervals or a background hazard: the extended sampler,
  # which takes the thread count as an argument; rows that repeat: the
  # grouped engine of the same library
  if (missing(routine) && is.null(outputs)) {
    engine <- .ptcm_engine(d)
    # the grouped engine on the collapsed rows where the caller made them
    if (engine == "grouped" && !is.null(d$collapsed)) d <- d$collapsed
    if (engine != "exact" || !is.null(blocks$beta) || !is.null(blocks$gamma))
      return(.ptcm_ext_driver(d, niter, nadapt, theta0, beta0, gamma0, tau0, delta0,
                              scales, Sigma, target, prior, threads = threads,
                              engine = if (engine %in% c("grouped", "fast")) engine,
                              blocks = blocks))
  }
  if (!is.null(threads)) {
    old <- Sys.getenv("CORVANE_NUM_THREADS", NA_character_)
    on.exit(if (is.na(old)) Sys.unsetenv("CORVANE_NUM_THREADS")
            else Sys.setenv(CORVANE_NUM_THREADS = old), add = TRUE)
    Sys.setenv(CORVANE_NUM_THREADS = as.integer(threads))
  }
  niter <- as.integer(niter)
  ncoef <- d$nseg + 3L
  raw <- !is.null(outputs)
  if (!raw)
    outputs <- list(delta_chain = double(niter + 1L), accept = integer(3L * niter),
                    theta_chain = double(ncoef * niter), beta_chain = double(d$nbeta * niter),
                    gamma_chain = double(d$ngamma * niter), tau_chain = double(niter + 1L))
  out <- .C(routine,
            degree = as.integer(degree),
            nseg = as.integer(d$nseg),
            n = as.integer(d$n),
            time = as.double(d$time),
            status = as.integer(d$status),
            X = as.double(d$X),
            Z = as.double(d$Z),
            nbeta = as.integer(d$nbeta),
            ngamma = as.integer(d$ngamma),
            xl = as.double(d$xl),
            xr = as.double(d$xr),
            ngrid = as.integer(d$ngrid),
            grid = as.double(d$grid),
            gridindex = as.integer(d$gridindex),
            gridstep = as.double(d$gridstep),
            niter = niter,
            nadapt = as.integer(nadapt),
            nu = as.double(prior$nu),
            delta0 = as.double(delta0),
            delta_chain = as.double(outputs$delta_chain),
            a_delta = as.double(prior$a_delta),
            b_delta = as.double(prior$b_delta),
            scale_theta = as.double(scales[[1L]]),
            scale_beta = as.double(scales[[2L]]),
            scale_gamma = as.double(scales[[3L]]),
            theta0 = as.double(theta0),
            beta0 = as.double(beta0),
            gamma0 = as.double(gamma0),
            sd_reg = as.double(prior$sd),
            target = as.double(target),
            accept = as.integer(outputs$accept),
            theta_chain = as.double(outputs$theta_chain),
            beta_chain = as.double(outputs$beta_chain),
            gamma_chain = as.double(outputs$gamma_chain),
            Sigma = as.double(Sigma),
            tau0 = as.double(tau0),
            tau_chain = as.double(outputs$tau_chain),
            K = as.double(d$K),
            NAOK = TRUE,
            PACKAGE = package)
  .ptcm_stream_advanced(niter)
  if (raw) return(out)
  res <- list(theta = matrix(out$theta_chain, ncoef, niter),
              beta = matrix(out$beta_chain, d$nbeta, niter),
              gamma = matrix(out$gamma_chain, d$ngamma, niter),
              tau = out$tau_chain,
              delta = out$delta_chain,
              accept = matrix(out$accept, 3L, niter))
  if (missing(routine)) res$engine <- "exact"
  res
}

# The engine of the driver calls on the data side `d`, from the data alone
# (never from timings, so a fit's draws are the same under every plan and
# on every machine):
#   "extended"  delayed entry, intervals or a background hazard: CorvaneExt,
#               sums over the observations in their order;
#   "grouped"   rows that repeat (d$repeats, see .ptcm_rows_repeat()):
#               CorvaneExt with counted sums, each term once per distinct
#               (long-term row, grid position, short-term row) cell or event
#               term, weighted by how often it occurs.  An iteration then
#               costs about the same at 10^6 and 10^7 rows of the same
#               patterns (bench/patterns.md); the log-posterior differs from
#               the ordered sums by rounding only (tested to 1e-12
#               relative), so the draws are those of the same chain, not the
#               same bits;
#   "fast"      rows that do not repeat, at least .ptcm_fast_rows of them:
#               CorvaneExt's fast engine (src/model/fastrows.h), the log
#               terms from the linear predictors, exp four or eight at a
#               time, and sums in fixed blocks that the threads share.  Its
#               log-posterior is the exact one to rounding (tested to 1e-12
#               relative) and its draws do not depend on the thread count;
#               on one thread an iteration takes less than half the time of
#               the exact engine's up to 10^5 rows, 0.84 of it at 10^6, where
#               memory bounds both, and the threads share all of its work
#               (bench/continuous.md);
#   "exact"     otherwise: Corvane's driver, sums in the order of the
#               observations.
# d$engine, when set, picks "exact", "grouped" or "fast" for right-censored
# data (benchmarks and tests).
.ptcm_engine <- function(d) {
  if (.ptcm_is_extended(d)) return("extended")
  if (!is.null(d$engine)) return(match.arg(d$engine, c("exact", "grouped", "fast")))
  if (isTRUE(d$repeats)) return("grouped")
  if (d$n >= .ptcm_fast_rows) "fast" else "exact"
}

# The fewest rows on which the fast engine runs by default.  It is faster
# per iteration at every size measured, from 1000 rows on (about twice the
# exact engine's speed on one thread; bench/continuous.md), but below 10^4
# rows an iteration takes a quarter of a millisecond or less on either
# engine, so a fit would save seconds at most: there the exact engine,
# Corvane's own driver, keeps its chains to the last bit.  The same bound
# as that of .ptcm_rows_repeat(), so that the front end tells the grouped
# and the fast engine apart on the same data.
.ptcm_fast_rows <- 10000L

# The data side `d` with d$collapsed: the distinct rows of (time, status,
# grid position, long-term row, short-term row) in the order of their first
# occurrence, each with its count as d$collapsed$weights.  The grouped
# engine then runs on them (.ptcm_driver() takes d$collapsed), with the
# draws of a run on all rows to the last bit, and a set-up that depends on
# the distinct rows only: worth making once per fit on large data.  Rows
# are told apart by bit pattern, as the engine's levels are.  `d` as it is
# when the engine is not the grouped one.
.ptcm_collapse <- function(d) {
  if (.ptcm_engine(d) != "grouped" || d$n == 0L) return(d)
  n <- d$n
  rows <- .ptcm_ext_collapse(d)
  first <- rows$first
  w <- rows$weights
  cols <- function(M, p)
    as.double(M[rep(first, p) + rep(seq_len(p) - 1, each = length(first)) * n])
  c_d <- d[setdiff(names(d), c("collapsed", "repeats"))]
  c_d$n <- length(first)
  c_d$time <- d$time[first]
  c_d$status <- d$status[first]
  c_d$gridindex <- d$gridindex[first]
  c_d$X <- cols(d$X, d$nbeta)
  c_d$Z <- cols(d$Z, d$ngamma)
  c_d$weights <- as.double(w)
  c_d$engine <- "grouped"
  # the sizes an iteration of the grouped engine costs by (R/segments.R):
  # the distinct (grid position, long-term row, short-term row) cells and
  # the distinct (event time, short-term row) terms
  c_d$cells <- .ptcm_count_distinct(c(list(c_d$gridindex), .ptcm_columns(c_d$X, c_d$nbeta),
                                      .ptcm_columns(c_d$Z, c_d$ngamma)))
  ev <- c_d$status == 1L
  c_d$terms <- if (any(ev))
    .ptcm_count_distinct(c(list(c_d$time[ev]), lapply(.ptcm_columns(c_d$Z, c_d$ngamma),
                                                      `[`, ev))) else 0L
  d$collapsed <- c_d
  d
}

# The columns of the column-major vector M with p columns, as a list.
.ptcm_columns <- function(M, p) {
  n <- if (p > 0L) length(M) %/% p else 0L
  lapply(seq_len(p), function(j) M[(j - 1) * n + seq_len(n)])
}

# The number of distinct rows of the columns in `cols` (a list of vectors
# of one length), told apart by value.
.ptcm_count_distinct <- function(cols) {
  key <- integer(length(cols[[1L]]))
  for (col in cols) {
    code <- match(col, unique(col))
    k <- as.double(key) * (max(code, 0L) + 1) + code
    key <- match(k, unique(k))
  }
  length(unique(key))
}


# The thread count of a fit's driver calls: the user's `threads`, or as many
# threads as there are cores for each chain that runs at the same time (the
# future plan's workers, at most `chains`), at most 4: beyond that the sums,
# which stay on one thread, leave little to gain (bench/results.md,
# "Registry-sized data").  The fast engine, whose sums the threads share,
# keeps gaining beyond 4 on an idle machine (bench/continuous.md), but the
# default leaves the other cores to other work; `threads` asks for more.
# The library starts threads only for many
# distinct terms (continuous covariates on many observations), so small and
# registry-like data run on one thread anyway.
.ptcm_threads <- function(threads, chains) {
  if (!is.null(threads)) return(as.integer(threads))
  cores <- tryCatch(future::availableCores(), error = function(e) 1L)
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  parallel <- max(1L, min(as.integer(chains), as.integer(workers)))
  as.integer(max(1L, min(4L, as.integer(cores) %/% parallel)))
}

# The thread count of the pilot runs, which run in this process before any
# chain does: on the fast engine, whose sums the threads share and whose
# draws are the same for every thread count, as many threads as there are
# cores, at most 16 (the threads scale nearly linearly there,
# bench/fast-passes.md); elsewhere, and when the user set `threads`, the
# chains' count (d$threads).
.ptcm_pilot_threads <- function(threads, d) {
  if (!is.null(threads) || .ptcm_engine(d) != "fast") return(d$threads)
  cores <- tryCatch(future::availableCores(), error = function(e) 1L)
  as.integer(max(d$threads %||% 1L, min(16L, as.integer(cores))))
}

# ---- building blocks and evaluations for the front end ---------------------
# (interface used by the rest of R/; the bodies are the only place that
# knows how the libraries are called)

# Cubic B-spline basis at `x` (one row per point) on [xl, xr] with `nseg`
# segments: a length(x) x (nseg + 3) matrix.
.ptcm_basis <- function(x, xl, xr, nseg) {
  x <- as.double(x)
  ncol <- as.integer(nseg) + 3L
  out <- .C("cubicbsplines_", x, as.integer(length(x)), as.double(xl), as.double(xr),
            as.integer(nseg), B = double(length(x) * ncol), PACKAGE = "Corvane")$B
  matrix(out, nrow = length(x), ncol = ncol)
}

# Difference penalty of order `order` for nseg + 3 cubic spline coefficients.
.ptcm_penmat <- function(nseg, order) {
  ncoef <- as.integer(nseg) + 3L
  out <- .C("penmat_", degree = 3L, nseg = as.integer(nseg), d = as.integer(order),
            K = double(ncoef * ncoef), PACKAGE = "Corvane")
  matrix(out$K, ncoef, ncoef)
}

# Sample covariance of the rows of Y (variables in rows, draws in columns).
.ptcm_covariance <- function(Y) {
  m <- nrow(Y)
  out <- .C("covariance_", nvar = as.integer(m), nsamp = as.integer(ncol(Y)),
            Y = as.double(Y), V = double(m * m), NAOK = TRUE, PACKAGE = "Corvane")
  matrix(out$V, m, m)
}

# The log-posterior of the state (theta, beta, gamma, tau) for the data
# side `d`, of any kind of data; draws no random number.
.ptcm_native_logpost <- function(d, theta, beta, gamma, tau, prior) {
  .ptcm_ext_logpost(d, theta, beta, gamma, tau, prior)
}

# Advances the library's own uniform stream by `count` draws (a multiple of
# 3), leaving R's generator as it was.  The caller keeps the count.
.ptcm_native_skip_uniforms <- function(count) {
  count <- as.double(count)
  if (is.na(count) || count <= 0) return(invisible(0))
  .ptcm_ext_skip_uniforms(count)
  invisible(count)
}
