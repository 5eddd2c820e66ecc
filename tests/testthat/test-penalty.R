# penmat_ and coefbin_: the difference penalty K = D'D and the binomial row.

test_that("K for first, second and third differences reads as worked out by hand", {
  K1 <- rbind(c(1, -1, 0, 0), c(-1, 2, -1, 0), c(0, -1, 2, -1), c(0, 0, -1, 1))
  K2 <- rbind(c(1, -2, 1, 0, 0), c(-2, 5, -4, 1, 0), c(1, -4, 6, -4, 1),
              c(0, 1, -4, 5, -2), c(0, 0, 1, -2, 1))
  K3 <- rbind(c(1, -3, 3, -1, 0, 0), c(-3, 10, -12, 6, -1, 0),
              c(3, -12, 19, -15, 6, -1), c(-1, 6, -15, 19, -12, 3),
              c(0, -1, 6, -12, 10, -3), c(0, 0, -1, 3, -3, 1))
  expect_identical(cv_penmat(4, 1), K1)
  expect_identical(cv_penmat(5, 2), K2)
  expect_identical(cv_penmat(6, 3), K3)
})

test_that("K equals crossprod of the difference matrix exactly", {
  cases <- rbind(c(4, 1), c(13, 1), c(5, 2), c(9, 2), c(23, 2), c(6, 3), c(14, 3),
                 c(10, 4), c(12, 6), c(8, 7), c(2, 1), c(7, 6))
  for (r in seq_len(nrow(cases))) {
    ncoef <- cases[r, 1]; d <- cases[r, 2]
    K <- cv_penmat(ncoef, d)
    D <- diff(diag(ncoef), differences = d)
    expect_identical(K, crossprod(D), label = sprintf("K(ncoef = %d, d = %d)", ncoef, d))
    expect_identical(K, t(K))
  }
  # d = ncoef - 1: a single difference row, K is its outer product
  s <- c(1, -5, 10, -10, 5, -1)
  expect_identical(cv_penmat(6, 5), outer(s, s))
})

test_that("only the sum degree + nseg matters", {
  ref <- cv_penmat(9, 2)
  for (dn in list(c(3L, 6L), c(0L, 9L), c(9L, 0L), c(-2L, 11L))) {
    got <- .C("penmat_", dn[1], dn[2], 2L, K = double(81), PACKAGE = "Corvane")$K
    expect_identical(matrix(got, 9, 9), ref)
  }
})

test_that("orders of ncoef or more, and negative orders, give the zero matrix", {
  # (an order far beyond ncoef needs no binomial table of its size)
  for (cs in list(c(5, 5), c(5, 6), c(4, 40), c(1, 1), c(6, -1), c(3, -4),
                  c(5, 1e8), c(2, .Machine$integer.max), c(4, -.Machine$integer.max))) {
    expect_identical(cv_penmat(cs[1], cs[2]), matrix(0, cs[1], cs[1]),
                     label = sprintf("K(ncoef = %d, d = %d)", cs[1], cs[2]))
  }
})

test_that("order 0 gives the identity", {
  withr::local_options(CBoundsCheck = TRUE)
  expect_identical(cv_coefbin(0, len = 1), 1)
  for (ncoef in c(1, 4, 8)) expect_identical(cv_penmat(ncoef, 0), diag(ncoef))
})

test_that("ncoef <= 0 writes nothing", {
  withr::local_options(CBoundsCheck = TRUE)
  for (dn in list(c(0L, 0L), c(3L, -3L), c(3L, -5L), c(-1L, 0L))) {
    for (d in c(0L, 1L, 2L, -1L)) {
      expect_identical(.C("penmat_", dn[1], dn[2], d, K = double(0),
                          PACKAGE = "Corvane")$K, double(0))
      expect_identical(.C("penmat_", dn[1], dn[2], d, K = rep(7, 4),
                          PACKAGE = "Corvane")$K, rep(7, 4))
    }
  }
})

test_that("coefbin_ gives the rows of Pascal's triangle", {
  expect_identical(cv_coefbin(1), c(1, 1))
  expect_identical(cv_coefbin(4), c(1, 4, 6, 4, 1))
  expect_identical(cv_coefbin(0), 1)
  for (d in c(2, 3, 7, 12, 30, 50)) {
    expect_identical(cv_coefbin(d), choose(d, 0:d), label = sprintf("coefbin(%d)", d))
    expect_identical(cv_coefbin(d), tr_coefbin(d))
  }
})

test_that("coefbin_ writes d + 1 values and nothing for a negative order", {
  withr::local_options(CBoundsCheck = TRUE)
  expect_identical(cv_coefbin(3, len = 6), c(1, 3, 3, 1, 0, 0))
  for (d in c(-1L, -2L, -50L)) {
    expect_identical(cv_coefbin(d, len = 0), double(0))
    expect_identical(.C("coefbin_", d, c = c(5, 5), PACKAGE = "Corvane")$c, c(5, 5))
  }
})

test_that("a binomial table that cannot be allocated ends the call with an R error", {
  for (d in c(100000000L, .Machine$integer.max))
    expect_error(.C("coefbin_", d, c = double(1), PACKAGE = "Corvane"),
                 "Corvane: cannot allocate scratch memory in coefbin_", fixed = TRUE)
  expect_identical(cv_coefbin(2), c(1, 2, 1))
})
