# mhstep_: the uniform stream of a freshly loaded library, the decision for
# every kind of log-posterior difference, and the scale adaptation.

# One mhstep_ call next to the R reference fed with the same uniform; the
# outputs must agree bit for bit and the inputs must stay as they were.
mh_both <- function(stream, nblock = 2L, current = c(1, 2), lp_current = 0,
                    proposal = c(3, 4), lp_proposal = 0, iter = 1L, nadapt = 0L,
                    gain = 1, propscale = 1, target_rate = 0.25, info = NULL) {
  nat <- native_mhstep(nblock, current, lp_current, proposal, lp_proposal, iter,
                       nadapt, gain, propscale, target_rate)
  ref <- ref_mhstep(nblock, current, lp_current, proposal, lp_proposal, iter,
                    nadapt, gain, propscale, target_rate, stream$next_u())
  out <- c("current", "lp_current", "propscale", "accepted")
  expect_identical(nat[out], ref[out], info = info)
  expect_identical(nat[c("proposal", "lp_proposal", "gain", "target_rate")],
                   list(proposal = as.double(proposal), lp_proposal = lp_proposal,
                        gain = gain, target_rate = target_rate), info = info)
  nat
}

# Adjacent log-posterior differences lo < hi with exp(lo) < u <= exp(hi).
exp_bracket <- function(u) {
  lo <- log(u) - 4 * 2^-53 / u
  hi <- log(u) + 4 * 2^-53 / u
  repeat {
    mid <- (lo + hi) / 2
    if (mid == lo || mid == hi) break
    if (exp(mid) < u) lo <- mid else hi <- mid
  }
  c(lo = lo, hi = hi)
}

test_that("a freshly loaded library draws the known uniform stream", {
  # valgrind emulates floating point, and not to the last bit
  skip_if(nzchar(Sys.getenv("CORVANE_UNDER_VALGRIND")), "running under valgrind")
  ref <- kiss_stream()
  u <- vapply(1:2000, function(i) ref$next_u(), 0)
  expect_identical(u[1:5], c(0.9975595900926172, 0.5668247076112733, 0.9659153754961249,
                             0.7479276854714322, 0.3673908973747557))
  expect_true(all(u * 2^53 == floor(u * 2^53)) && all(u >= 0 & u < 1))
  # Draw 2..2000 once with alpha just below u (all rejected) and once with
  # alpha just at or above it (all accepted): that pins every uniform of the
  # library to the reference value.
  usable <- u > exp(-10)
  br <- vapply(u, function(x) if (x > exp(-10)) exp_bracket(x) else c(lo = -11, hi = 0),
               c(lo = 0, hi = 0))
  expect_true(all(exp(br["lo", ]) < u & exp(br["hi", ]) >= u))
  expect_true(all((exp(br["hi", ]) - exp(br["lo", ]))[usable] <= 2^-53))
  decide <- function(first, d)
    c(native_mhstep(0L, 0, 0, 0, first, 1L, 0L, 1, 1, 0.5)$accepted,
      vapply(d[-1], function(x) native_mhstep(0L, 0, 0, 0, x, 1L, 0L, 1, 1, 0.5)$accepted, 0L))
  on.exit(reload_corvane(), add = TRUE)
  reload_corvane()
  # first call: alpha = exp(-0.01) = 0.99005 < u = 0.99756, rejected
  expect_true(all(decide(-0.01, br["lo", ]) == 0L))
  reload_corvane()
  # first call: alpha = exp(-0.001) = 0.9990005 >= u, accepted
  expect_true(all(decide(-0.001, br["hi", ]) == 1L))
})

test_that("every kind of difference decides as its acceptance probability says", {
  reload_corvane()
  stream <- kiss_stream()
  sc <- function(alpha) ((alpha - 0.25) * 1) / sqrt(6) + 1
  cases <- list(  # lp_current, lp_proposal, accepted, scale after an adapting step
    list(0, 0, 1L, sc(1)), list(5, 7, 1L, sc(1)),
    list(0, -10, 0L, sc(exp(-10))), list(0, -10.000000001, 0L, sc(0)),
    list(3, -30, 0L, sc(0)), list(0, -0.5, NA, sc(exp(-0.5))),
    list(0, NaN, 0L, 1), list(NaN, 0, 0L, 1), list(NA_real_, 0, 0L, 1),
    list(Inf, Inf, 0L, 1), list(-Inf, -Inf, 0L, 1),
    list(0, Inf, 1L, sc(1)), list(-Inf, 0, 1L, sc(1)), list(-1e308, 1e308, 1L, sc(1)),
    list(0, -Inf, 0L, sc(0)), list(Inf, 0, 0L, sc(0)))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    r <- mh_both(stream, lp_current = cs[[1]], lp_proposal = cs[[2]], iter = 6L,
                 nadapt = 7L, info = k)
    if (!is.na(cs[[3]])) {
      expect_identical(r$accepted, cs[[3]], info = k)
      expect_identical(r$current, if (cs[[3]] == 1L) c(3, 4) else c(1, 2), info = k)
      expect_identical(r$lp_current, if (cs[[3]] == 1L) cs[[2]] else cs[[1]], info = k)
    }
    expect_identical(r$propscale, cs[[4]], info = k)
  }
})

test_that("the scale adapts by the stated arithmetic, only in iterations 6 to nadapt - 1", {
  reload_corvane()
  stream <- kiss_stream()
  up <- 1; down <- -20   # differences giving alpha = 1 and alpha = 0
  arith <- list(  # difference, old scale, gain, target, iter, new scale
    list(up, 1, 1, 0.25, 16L, 1.1875), list(down, 1, 1, 0.25, 16L, 0.9375),
    list(down, 0.05, 1, 0.5, 9L, 0.9 * 0.05),   # negative: shrink the old scale
    list(down, 0.125, 1, 0.5, 16L, 0),          # exactly 0 stays 0
    list(up, 1, NaN, 0.25, 16L, 1), list(up, 1, 1, NaN, 16L, 1),
    list(up, NaN, 1, 0.25, 16L, NaN), list(up, 2, 0, 0.25, 16L, 2),
    list(up, 1, Inf, 0.25, 16L, Inf), list(down, 1, Inf, 0.25, 16L, 0.9))
  for (k in seq_along(arith)) {
    a <- arith[[k]]
    r <- mh_both(stream, lp_proposal = a[[1]], propscale = a[[2]], gain = a[[3]],
                 target_rate = a[[4]], iter = a[[5]], nadapt = 100L, info = k)
    expect_identical(r$propscale, a[[6]], info = k)
  }
  imax <- .Machine$integer.max
  window <- list(  # iter, nadapt, adapts
    c(5L, 100L, 0L), c(6L, 7L, 1L), c(7L, 7L, 0L), c(10L, 10L, 0L), c(9L, 10L, 1L),
    c(6L, 6L, 0L), c(8L, 0L, 0L), c(8L, -3L, 0L), c(1L, 100L, 0L), c(-4L, 100L, 0L),
    c(1000000L, imax, 1L))
  for (w in window) {
    r <- mh_both(stream, lp_proposal = up, iter = w[1], nadapt = w[2],
                 info = paste(w, collapse = " "))
    expect_identical(r$propscale, if (w[3] == 1L) 0.75 / sqrt(w[1]) + 1 else 1,
                     info = paste(w, collapse = " "))
  }
  # with nadapt <= 6 no iteration adapts
  for (nadapt in c(6L, 3L, 0L)) for (iter in 1:12) {
    r <- mh_both(stream, lp_proposal = up, iter = iter, nadapt = nadapt)
    expect_identical(r$propscale, 1)
  }
})

test_that("the block copy follows nblock and a rejection changes only accepted", {
  reload_corvane()
  stream <- kiss_stream()
  # nblock 0 or below: nothing is copied, but the value and the flag are
  for (nb in c(0L, -2L)) {
    r <- mh_both(stream, nblock = nb, lp_current = -3, lp_proposal = -1)
    expect_identical(r[c("current", "lp_current", "accepted")],
                     list(current = c(1, 2), lp_current = -1, accepted = 1L))
  }
  r <- mh_both(stream, nblock = 1L, lp_proposal = 2)
  expect_identical(r$current, c(3, 2))
  # a rejection outside the adaptation phase
  r <- mh_both(stream, lp_current = 1, lp_proposal = -50, iter = 20L, nadapt = 10L,
               propscale = 0.3)
  expect_identical(r[c("current", "lp_current", "propscale", "accepted")],
                   list(current = c(1, 2), lp_current = 1, propscale = 0.3, accepted = 0L))
})
