# cholesky_, inverse_ and covariance_.

spd <- function(m, seed) {
  set.seed(seed)
  A <- matrix(rnorm(m * m), m, m)
  crossprod(A) + diag(m)
}

test_that("cholesky_ agrees with chol and leaves zeros above the diagonal", {
  for (m in c(1, 2, 3, 5, 8, 20)) {
    A <- spd(m, m)
    L <- cv_cholesky(A)
    expect_equal(L, t(chol(A)), tolerance = 1e-12)
    expect_identical(L[upper.tri(L)], double(m * (m - 1) / 2))
    expect_equal(tcrossprod(L), A, tolerance = 1e-12)
  }
  expect_identical(cv_cholesky(matrix(2.25, 1, 1)), matrix(1.5, 1, 1))
  expect_identical(cv_cholesky(matrix(3, 1, 1)), matrix(sqrt(3), 1, 1))
  expect_identical(cv_cholesky(rbind(c(4, 2), c(2, 5))), rbind(c(2, 0), c(1, 2)))
})

test_that("cholesky_ reads only the diagonal and lower triangle of A", {
  A <- spd(6, 3)
  junk <- A
  junk[upper.tri(junk)] <- c(NaN, Inf, -1e300, 7, 0, NA, 1, 2, 3, 4, 5, 6, 8, 9, 10)
  r <- .C("cholesky_", L = double(36), 6L, A = as.double(junk), NAOK = TRUE,
          PACKAGE = "Corvane")
  expect_identical(matrix(r$L, 6, 6), cv_cholesky(A))
  expect_identical(r$A, as.double(junk))                  # the input is not written
})

test_that("cholesky_ of a matrix that is not positive definite still clears the upper part", {
  L <- cv_cholesky(rbind(c(1, 2), c(2, 1)))
  expect_identical(L[1, ], c(1, 0))
  expect_identical(L[2, 1], 2)
})

test_that("inverse_ agrees with solve and passes on LAPACK's status", {
  for (m in c(1, 2, 4, 7, 30)) {
    set.seed(100 + m)
    A <- matrix(rnorm(m * m), m, m) + diag(m) * 3
    r <- .C("inverse_", Ainv = double(m * m), as.integer(m), A = as.double(A),
            info = -5L, PACKAGE = "Corvane")
    expect_identical(r$info, 0L)
    expect_equal(matrix(r$Ainv, m, m), solve(A), tolerance = 1e-10)
    expect_identical(r$A, as.double(A))
  }
  expect_identical(cv_inverse(diag(5)), list(Ainv = diag(5), info = 0L))
  expect_identical(cv_inverse(rbind(c(0, 1), c(1, 0))),      # needs a row swap
                   list(Ainv = rbind(c(0, 1), c(1, 0)), info = 0L))
  expect_identical(cv_inverse(matrix(4, 1, 1)), list(Ainv = matrix(0.25, 1, 1), info = 0L))
})

test_that("inverse_ reports a singular matrix through info > 0", {
  A <- rbind(c(2, 0, 1), c(1, 0, 3), c(4, 0, 5))            # all-zero column 2
  expect_gt(cv_inverse(A)$info, 0L)
  expect_gt(cv_inverse(matrix(0, 1, 1))$info, 0L)
  expect_gt(cv_inverse(matrix(0, 4, 4))$info, 0L)
})

test_that("an order m <= 0 is rejected by LAPACK as an R error and the session goes on", {
  for (m in c(0L, -1L, -1000L)) {
    expect_error(.C("cholesky_", L = double(1), m, double(1), PACKAGE = "Corvane"),
                 "LAPACK")
    expect_error(.C("inverse_", Ainv = double(1), m, double(1), info = 0L,
                    PACKAGE = "Corvane"), "LAPACK")
  }
  expect_identical(cv_cholesky(rbind(c(4, 2), c(2, 5))), rbind(c(2, 0), c(1, 2)))
  expect_identical(cv_inverse(diag(2))$info, 0L)
})

test_that("covariance_ gives the worked case and agrees with cov", {
  Y <- cbind(c(1, 2), c(2, 4), c(3, 9))
  r <- .C("covariance_", 2L, 3L, Y = as.double(Y), V = double(4), PACKAGE = "Corvane")
  expect_identical(matrix(r$V, 2, 2), rbind(c(1, 3.5), c(3.5, 13)))
  expect_identical(r$Y, as.double(Y))
  set.seed(5)
  for (dims in list(c(1, 10), c(3, 2), c(4, 50), c(9, 17))) {
    Y <- matrix(rnorm(dims[1] * dims[2], mean = 3, sd = 2), dims[1], dims[2])
    V <- cv_covariance(Y)
    expect_identical(V, tr_covariance(Y))
    expect_identical(V, t(V))
    expect_equal(V, cov(t(Y)), tolerance = 1e-12)
  }
})

test_that("covariance_ with one sample gives NaN and with none a negative zero", {
  V <- cv_covariance(matrix(c(1, 2, 3), 3, 1))
  expect_true(all(is.nan(V)))
  for (ns in c(0L, -1L, -4L)) {
    V <- .C("covariance_", 3L, ns, double(0), V = rep(5, 9), PACKAGE = "Corvane")$V
    expect_identical(V, rep(0, 9))
    expect_true(all(1 / V == -Inf))
  }
})

test_that("covariance_ with no variables writes nothing", {
  withr::local_options(CBoundsCheck = TRUE)
  for (nv in c(0L, -1L, -3L)) {
    for (ns in c(0L, 3L)) {
      expect_identical(.C("covariance_", nv, ns, double(0), V = double(0),
                          PACKAGE = "Corvane")$V, double(0))
      expect_identical(.C("covariance_", nv, ns, c(1, 2, 3), V = rep(8, 4),
                          PACKAGE = "Corvane")$V, rep(8, 4))
    }
  }
})

test_that("scratch that cannot be allocated ends covariance_ with an R error", {
  expect_error(.C("covariance_", 100000000L, 0L, double(0), V = double(0),
                  PACKAGE = "Corvane"),
               "Corvane: cannot allocate scratch memory in covariance_", fixed = TRUE)
  expect_identical(cv_covariance(cbind(c(1, 2), c(2, 4), c(3, 9))),
                   rbind(c(1, 3.5), c(3.5, 13)))
})
