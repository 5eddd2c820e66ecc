# cubicbsplines_ and seq_ against the loop transcriptions (bit for bit) and
# against splines::splineDesign (within rounding).

test_that("a point on an interior knot gives 1/6, 2/3, 1/6 and exact zeros to the right", {
  nseg <- 5
  t <- tr_knots(0, 1, nseg)
  x <- t[4:(nseg + 4)]                       # the accumulated knots from xl to xr
  B <- cv_bsplines(x, 0, 1, nseg)
  expect_identical(B, tr_cubicbsplines(x, 0, 1, nseg))
  for (r in seq_along(x)) {
    k <- r + 3
    expect_equal(B[r, (k - 3):(k - 1)], c(1, 4, 1) / 6, tolerance = 1e-12)
    if (k <= nseg + 3) expect_identical(B[r, k:(nseg + 3)], double(nseg + 4 - k))
  }
})

test_that("points outside [xl, xr] take the true values of the functions reaching there", {
  xl <- 2; xr <- 5; nseg <- 6
  dx <- (xr - xl) / nseg
  t <- tr_knots(xl, xr, nseg)
  x <- c(t[1] - 1, t[1],                     # at or left of t1: zero rows
         xl - 2.5 * dx, xl - 0.3 * dx,       # between t1 and xl
         xr + 0.4 * dx, xr + 2.9 * dx)       # between xr and t(nseg+7)
  B <- cv_bsplines(x, xl, xr, nseg)
  expect_identical(B, tr_cubicbsplines(x, xl, xr, nseg))
  expect_identical(B[1:2, ], matrix(0, 2, nseg + 3))
  expect_true(all(rowSums(B[3:6, ]) < 1))
  expect_true(all(rowSums(B[3:6, ]) > 0))
  expect_equal(B, splines::splineDesign(t, x, 4, outer.ok = TRUE), tolerance = 1e-12)
})

test_that("far right of a support the cancelling terms leave residues above the cut", {
  # 100 segments on [0, 10]: right of most supports all five terms are
  # present; residues below the cut are stored as 0, larger ones as computed.
  nseg <- 100
  x <- seq(0, 10, length.out = 41)
  B <- cv_bsplines(x, 0, 10, nseg)
  expect_identical(B, tr_cubicbsplines(x, 0, 10, nseg))
  t <- tr_knots(0, 10, nseg)
  beyond <- outer(x, t[seq_len(nseg + 3) + 4], ">=")
  res <- B[beyond]
  expect_true(any(res == 0))
  expect_true(any(res != 0))
  expect_true(all(abs(res[res != 0]) >= tr_residue & abs(res[res != 0]) < 1e-8))
  # inside the supports the basis agrees with the reference up to those residues
  expect_equal(B, splines::splineDesign(t, x, 4, outer.ok = TRUE), tolerance = 1e-8)
})

test_that("the basis agrees with splines::splineDesign and sums to 1 on [xl, xr]", {
  set.seed(11)
  for (cfg in list(c(0, 1, 10), c(-3, 7, 4), c(0.5, 0.75, 1), c(0, 100, 23))) {
    xl <- cfg[1]; xr <- cfg[2]; nseg <- cfg[3]
    x <- c(runif(30, xl, xr), xl, xr)
    B <- cv_bsplines(x, xl, xr, nseg)
    expect_identical(B, tr_cubicbsplines(x, xl, xr, nseg))
    ref <- splines::splineDesign(tr_knots(xl, xr, nseg), x, 4, outer.ok = TRUE)
    expect_equal(B, ref, tolerance = 1e-12)
    expect_equal(rowSums(B), rep(1, length(x)), tolerance = 1e-12)
  }
})

test_that("a NaN point gives a row of zeros", {
  x <- c(0.3, NaN, NA_real_, 0.8)
  r <- .C("cubicbsplines_", x = x, 4L, 0, 1, 4L, B = double(28), NAOK = TRUE,
          PACKAGE = "Corvane")
  expect_identical(r$x, x)                        # the points are not written
  B <- matrix(r$B, 4, 7)
  expect_identical(B[2:3, ], matrix(0, 2, 7))
  expect_identical(B, tr_cubicbsplines(x, 0, 1, 4))
})

test_that("no points or no columns write nothing", {
  withr::local_options(CBoundsCheck = TRUE)       # over-runs of B become errors
  for (np in c(0L, -1L, -7L)) {
    expect_identical(.C("cubicbsplines_", 0.5, np, 0, 1, 4L, B = double(0),
                        PACKAGE = "Corvane")$B, double(0))
    sentinel <- rep(-99, 14)
    expect_identical(.C("cubicbsplines_", c(0.5, 0.6), np, 0, 1, 4L, B = sentinel,
                        PACKAGE = "Corvane")$B, sentinel)
  }
  # no points: nothing is computed at all, however many segments
  expect_identical(.C("cubicbsplines_", double(0), 0L, 0, 1, .Machine$integer.max,
                      B = double(0), PACKAGE = "Corvane")$B, double(0))
  for (nseg in c(-3L, -10L)) {                    # nseg + 3 <= 0 columns
    expect_identical(.C("cubicbsplines_", c(0.5, 0.6), 2L, 0, 1, nseg, B = double(0),
                        PACKAGE = "Corvane")$B, double(0))
  }
  # the stated extent exactly: npoints x (nseg + 3), nothing past it
  out <- .C("cubicbsplines_", c(0.5, 0.6), 2L, 0, 1, 1L, B = double(8),
            PACKAGE = "Corvane")$B
  expect_identical(out, as.vector(tr_cubicbsplines(c(0.5, 0.6), 0, 1, 1)))
})

test_that("seq_ writes from and then a running sum of the step", {
  cases <- list(list(0, 1, 11), list(1, 0, 7), list(0.1, 0.7, 3), list(-2.5, 1e6, 1000),
                list(3, 3, 4))
  for (cs in cases) {
    got <- cv_seq(cs[[1]], cs[[2]], cs[[3]])
    expect_identical(got, tr_seq(cs[[1]], cs[[2]], cs[[3]]))
  }
  # a running sum, not from + (k - 1) h: the two differ in the last bits here
  got <- cv_seq(0, 1, 11)
  expect_false(identical(got, 0 + (0:10) * 0.1))
  expect_equal(got, seq(0, 1, length.out = 11), tolerance = 1e-15)
  expect_identical(cv_seq(2, 9, 2), c(2, 2 + (9 - 2)))
})

test_that("seq_ with one point or fewer writes only the first element", {
  withr::local_options(CBoundsCheck = TRUE)
  for (np in c(1L, 0L, -1L, -100L)) {
    expect_identical(cv_seq(4.25, 9, np, len = 1), 4.25)
    expect_identical(cv_seq(4.25, 9, np, len = 3), c(4.25, 0, 0))
  }
})
