# How a fit's terms are summed and on how many threads, decided once per
# fit from the data alone: the engine, the collapse of repeated rows for
# the grouped engine, and the thread counts of the chains and the pilot
# runs.  Each function takes a run set-up (R/run-setup.R), or the
# data side of a library call as a plain list.

# The engine of the driver calls of a run set-up, from the data alone
# (never from timings, so a fit's draws are the same under every plan and
# on every machine):
#   "extended"  delayed entry, intervals or a background hazard: CorvaneExt,
#               sums over the observations in their order;
#   "grouped"   rows that repeat (run$repeats, see .ptcm_rows_repeat()):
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
#   "exact"     otherwise: sums in the order of the observations, by
#               Corvane's driver (by CorvaneExt's, in the same order, where
#               the call takes threads, see .ptcm_driver()).
# run$engine, when set, picks "exact", "grouped" or "fast" for right-censored
# data (benchmarks and tests); a fit sets it to the engine chosen here.
.ptcm_engine <- function(setup) {
  setup <- .ptcm_as_setup(setup)
  if (.ptcm_is_extended(setup$data)) return("extended")
  run <- setup$run
  if (!is.null(run$engine)) return(match.arg(run$engine, c("exact", "grouped", "fast")))
  if (isTRUE(run$repeats)) return("grouped")
  if (setup$data$n >= .ptcm_fast_rows) "fast" else "exact"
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

# The fewest observations on which the sampler's threads can start: it
# shares a loop only over a term array of at least kMinShared
# (src/sampler/sampler.h) distinct levels, and there are never more levels
# than observations.  Below it a call on several threads runs on one.
.ptcm_min_shared <- 16384L

# Whether the rows of both design matrices of the data side `d` repeat
# enough for the driver to form its terms per distinct row: at most a fifth
# as many distinct rows as observations in each part, and at least 10 000
# observations (below that the segments are long anyway).  Rows are told
# apart exactly, column by column, by hashing their values.
.ptcm_rows_repeat <- function(d) {
  if (d$n < 10000) return(FALSE)
  distinct <- function(M, p) {
    if (p == 0L) return(1)
    key <- integer(d$n)
    for (j in seq_len(p)) {
      col <- M[(j - 1) * d$n + seq_len(d$n)]
      code <- match(col, unique(col))
      key <- as.double(key) * (max(code) + 1) + code
      key <- match(key, unique(key))
      if (max(key) > d$n / 5) break
    }
    max(key)
  }
  distinct(d$X, d$nbeta) <= d$n / 5 && distinct(d$Z, d$ngamma) <= d$n / 5
}

# The run set-up with its collapsed rows (`rows`): the distinct rows
# of (time, status, grid position, long-term row, short-term row) in the
# order of their first occurrence, each with its count as rows$weights.  The
# grouped engine then runs on them (.ptcm_call_data() lays them out for the
# library), with the draws of a run on all rows to the last bit, and a
# set-up that depends on the distinct rows only: worth making once per fit
# on large data.  Rows are told apart by bit pattern, as the engine's levels
# are.  No rows when the engine is not the grouped one.
.ptcm_collapse <- function(setup) {
  setup <- .ptcm_as_setup(setup)
  d <- setup$data
  if (.ptcm_engine(setup) != "grouped" || d$n == 0L) return(setup)
  n <- d$n
  first_w <- if (is.null(d$case_weights)) .ptcm_ext_collapse(.ptcm_call_data(setup))
             else .ptcm_weighted_collapse(d)
  first <- first_w$first
  cols <- function(M, p)
    as.double(M[rep(first, p) + rep(seq_len(p) - 1, each = length(first)) * n])
  rows <- list(n = length(first), time = d$time[first], status = d$status[first],
               X = cols(d$X, d$nbeta), Z = cols(d$Z, d$ngamma), nbeta = d$nbeta,
               ngamma = d$ngamma, gridindex = d$gridindex[first],
               weights = as.double(first_w$weights))
  # the sizes an iteration of the grouped engine costs by (R/segments.R):
  # the distinct (grid position, long-term row, short-term row) cells and
  # the distinct (event time, short-term row) terms
  rows$cells <- .ptcm_count_distinct(c(list(rows$gridindex), .ptcm_columns(rows$X, rows$nbeta),
                                       .ptcm_columns(rows$Z, rows$ngamma)))
  ev <- rows$status == 1L
  rows$terms <- if (any(ev))
    .ptcm_count_distinct(c(list(rows$time[ev]), lapply(.ptcm_columns(rows$Z, rows$ngamma),
                                                       `[`, ev))) else 0L
  setup$rows <- rows
  setup
}

# The collapse of rows with case weights: the distinct rows of (time,
# status, grid position, long-term row, short-term row) among the rows of
# positive weight, in the order of their first occurrence, each with the
# sum of the weights of its rows as its count (the library's counts may be
# any positive number; a row counts its terms that many times, so the sum
# gives the terms of all its rows, and whole weights the counts of the
# repeated rows).  Rows are told apart by value.
.ptcm_weighted_collapse <- function(d) {
  w <- d$case_weights
  key <- .ptcm_row_key(c(list(d$time, d$status, d$gridindex), .ptcm_columns(d$X, d$nbeta),
                         .ptcm_columns(d$Z, d$ngamma)))
  key[w == 0] <- NA
  pos <- which(w > 0)
  first <- pos[!duplicated(key[pos])]
  sums <- rowsum(w[pos], key[pos], reorder = FALSE)
  list(first = first, weights = as.double(sums[match(key[first], as.integer(rownames(sums)))]))
}

# The number of each row's distinct value among the rows of the columns
# in `cols`.
.ptcm_row_key <- function(cols) {
  key <- integer(length(cols[[1L]]))
  for (col in cols) {
    code <- match(col, unique(col))
    k <- as.double(key) * (max(code, 0L) + 1) + code
    key <- match(k, unique(k))
  }
  key
}

# The columns of the column-major vector M with p columns, as a list.
.ptcm_columns <- function(M, p) {
  n <- if (p > 0L) length(M) %/% p else 0L
  lapply(seq_len(p), function(j) M[(j - 1) * n + seq_len(n)])
}

# The number of distinct rows of the columns in `cols` (a list of vectors
# of one length), told apart by value.
.ptcm_count_distinct <- function(cols) length(unique(.ptcm_row_key(cols)))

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
# chains' count (run$threads).
.ptcm_pilot_threads <- function(threads, setup) {
  setup <- .ptcm_as_setup(setup)
  chains <- setup$run$threads
  if (!is.null(threads) || .ptcm_engine(setup) != "fast") return(chains)
  cores <- tryCatch(future::availableCores(), error = function(e) 1L)
  as.integer(max(chains %||% 1L, min(16L, as.integer(cores))))
}

# The run set-up of a fit, from its model description and model
# frame (`bhazard`: the background rates, or NULL), before any start or
# tuning: the thread count of the chains from `control$threads` and the
# number of chains, and whether the rows repeat.
.ptcm_fit_setup <- function(model, frame, bhazard, prior, control, chains) {
  data <- .ptcm_observations(model, frame, bhazard)
  run <- list(threads = .ptcm_threads(control$threads, chains),
              # (the extended sampler forms its terms per observation)
              repeats = !.ptcm_is_extended(data) && .ptcm_rows_repeat(data))
  .ptcm_new_setup(data, .ptcm_spline_part(model), prior, run)
}

# Whether the calls of a run set-up run on its collapsed rows: the grouped
# engine, where the rows were collapsed (.ptcm_collapse()).
.ptcm_on_rows <- function(setup) .ptcm_engine(setup) == "grouped" && !is.null(setup$rows)
