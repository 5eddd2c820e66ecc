# How the chains are cut into driver calls: the length of a segment from a
# cost model of an iteration, the longest call the session makes itself,
# the calls that make up a segment, and the iterations kept from it.

# Iterations per driver call: about half a second of work, from a cost
# model of one iteration (four log-posteriors over the observations and the
# grid) calibrated on this package's driver.  It depends only on the sizes
# of the problem, never on measured time, so the segments (and with them
# the stream positions and the points where the run length is decided) are
# the same on every machine and under every plan.
#
# Data whose rows repeat (run$repeats, see .ptcm_rows_repeat()) run on the
# grouped engine, whose iteration costs by patterns, not rows: on the
# collapsed rows (.ptcm_collapse(), made once per fit) one term per
# distinct (grid position, long-term row, short-term row) cell, a sum of
# products, and a heavier one per distinct (event time, short-term row)
# term, which takes logarithms; the constants are fitted to the per-
# iteration times of bench/patterns.md.  Without the collapsed rows
# (the grouped engine asked for on all rows) one term per observation
# stands for the sums.  A call also has a set-up that grows with the
# (collapsed) rows, so on those data a call runs at least 2000 iterations.
# The fast engine (rows that do not repeat, .ptcm_engine()) takes no
# logarithm and its exponentials four or eight at a time: per row a few
# nanoseconds for the exponentials and the sums and one per covariate
# column, fitted to the one-thread times of bench/continuous.md.
#
# On large data whose rows do not repeat (.ptcm_large_rows observations or
# more) a segment is at least 1000 iterations and 5 s of modelled work:
# every round of segments costs a hand-over between the session and the
# workers whatever its length, and with rounds of 100 iterations a default
# fit of many continuous rows spent a good part of its time there
# (bench/targets.md).
# The calls on such data run in CorvaneExt, which a user's interrupt stops
# within a call.
.ptcm_segment_length <- function(setup) {
  setup <- .ptcm_as_setup(setup)
  repeats <- isTRUE(setup$run$repeats)
  n <- setup$data$n
  large <- !repeats && !is.null(n) && n >= .ptcm_large_rows
  lo <- if (repeats) 2000 else if (large) 1000 else 100
  s <- (if (large) 5 else 0.5) / .ptcm_iteration_cost(setup)
  s <- if (s >= 1e4) round(s, -3) else round(s, -2)
  as.integer(min(max(s, lo), 1e6))
}

# From this many observations on a data set counts as large: its segments
# are long (above), and its proposal covariances come from the curvature of
# the log-posterior (.ptcm_warmup_stages()).
.ptcm_large_rows <- 20000

# Seconds of one iteration of the run set-up `setup` by the cost
# model above.
.ptcm_iteration_cost <- function(setup) {
  d <- setup$data
  ncoef <- setup$model$nseg + 3
  other <- setup$model$ngrid * ncoef + ncoef^2 + 200
  g <- setup$rows
  repeats <- isTRUE(setup$run$repeats)
  if (repeats && !is.null(g$cells))
    g$cells * 1.5e-9 + g$terms * 7.9e-9 + 4 * other * 2.8e-10
  else if (repeats) d$n * 6e-9 + 4 * other * 2.8e-10
  else if (.ptcm_engine(setup) == "fast") d$n * (4 + d$nbeta + d$ngamma) * 1.3e-9 + 4 * other * 2.8e-10
  else 4 * (d$n * (ncoef + d$nbeta + d$ngamma) + other) * 2.8e-10
}

# The longest driver call made in the session itself (the pilot runs, and
# the segments under the sequential plan).  A call of Corvane's driver
# cannot be interrupted, and Ctrl-C is delivered after it; on large data a
# segment of at least 1000 or 2000 iterations can last many seconds, so the
# session splits it into calls of about a second of work by the cost model
# (1.5 s on rows that repeat).  CorvaneExt's runs stop within a call
# (.ptcm_interrupt_point()), but the grouped engine's calls keep their
# length.  The kernel is fixed outside the adaptation windows and each call
# continues the chain exactly, so the draws are those of one call: the
# split changes nothing but where Ctrl-C can stop.
.ptcm_call_length <- function(setup) {
  setup <- .ptcm_as_setup(setup)
  seg <- .ptcm_segment_length(setup)
  cost <- .ptcm_iteration_cost(setup)
  if (isTRUE(setup$run$repeats)) return(as.integer(min(seg, max(100, round(1.5 / cost, -2)))))
  if (.ptcm_engine(setup) != "exact") return(seg)
  s <- 1 / cost
  as.integer(min(seg, if (s >= 100) round(s, -2) else max(1, floor(s))))
}

# Iterations of chain state kept for the results: those at `warmup` plus a
# multiple of `thin` (the positions of a run of full length), from `from` on.
.ptcm_kept_positions <- function(first, last, warmup, thin, from = 1) {
  lo <- max(first, from)
  if (lo > last) return(integer(0))
  j0 <- ceiling((lo - warmup) / thin)
  j1 <- floor((last - warmup) / thin)
  if (j1 < j0) return(integer(0))
  as.integer(warmup + thin * seq.int(j0, j1))
}

# Lengths of the driver calls that make up a segment.  Iterations after
# `adapt_from` up to `adapt_to` form an adaptation phase: there the calls
# grow from 200 iterations by doubling (ending at iterations adapt_from +
# 200, 600, 1400, ...), and after each call the front end corrects the
# proposal scales from the acceptance rates it observed; the rest of the
# segment is one call, or calls of at most `max_len` iterations where the
# kernel is fixed.
.ptcm_pieces <- function(first, niter, adapt_to, adapt_from = 0, max_len = Inf) {
  last <- first + niter - 1
  ends <- if (adapt_to >= first && adapt_from < last) {
    b <- adapt_from + 200 * (2^seq_len(40) - 1)
    c(b[b >= first & b < min(adapt_to, last)], min(adapt_to, last))
  }
  ends <- unique(c(ends, last))
  lens <- diff(c(first - 1, ends))
  if (!is.finite(max_len)) return(lens)
  # A call longer than max_len is split where no end of the parts falls in
  # the adaptation window (adapt_from, adapt_to], so that no part adapts.
  starts <- c(first, ends[-length(ends)] + 1)
  unlist(lapply(seq_along(lens), function(i) {
    fixed <- starts[i] > adapt_to || ends[i] <= adapt_from
    if (!fixed || lens[i] <= max_len) return(lens[i])
    k <- ceiling(lens[i] / max_len)
    c(rep(max_len, k - 1), lens[i] - max_len * (k - 1))
  }))
}
