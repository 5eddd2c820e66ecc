# Plain R transcriptions of the library's numerical routines, written with
# explicit loops in the library's floating-point order.  R's arithmetic on
# doubles is IEEE double precision, so each transcription gives the same bits
# as the compiled routine.  sum() (long double accumulation) and %*% (BLAS)
# are deliberately not used here.

# The single-precision value nearest to 1e-10, widened to double: basis
# values of smaller magnitude are stored as 0.
tr_residue <- 1.000000013351432e-10

# Knots t(1..nseg+7): t(1) = xl - 3 dx, then a running sum of dx.
tr_knots <- function(xl, xr, nseg) {
  dx <- (xr - xl) / nseg
  t <- double(nseg + 7)
  t[1] <- xl - 3 * dx
  for (k in 2:(nseg + 7)) t[k] <- t[k - 1] + dx
  t
}

# B(npoints, nseg+3): fourth difference of the truncated cubic, each later
# term reached only while every earlier difference is positive.
tr_cubicbsplines <- function(x, xl, xr, nseg) {
  dx <- (xr - xl) / nseg
  t <- tr_knots(xl, xr, nseg)
  q <- ((dx * 6) * dx) * dx
  ncol <- nseg + 3
  B <- matrix(0, length(x), ncol)
  for (i in seq_along(x)) {
    xi <- x[i]
    for (j in seq_len(ncol)) {
      s <- 0
      d0 <- xi - t[j]
      if (isTRUE(d0 > 0)) {
        s <- d0 * (d0 * d0) + 0
        d1 <- xi - t[j + 1]
        if (isTRUE(d1 > 0)) {
          s <- s - d1 * ((d1 * 4) * d1)
          d2 <- xi - t[j + 2]
          if (isTRUE(d2 > 0)) {
            s <- s + d2 * ((d2 * 6) * d2)
            d3 <- xi - t[j + 3]
            if (isTRUE(d3 > 0)) {
              s <- s - d3 * ((d3 * 4) * d3)
              d4 <- xi - t[j + 4]
              if (isTRUE(d4 > 0)) s <- s + d4 * (d4 * d4)
            }
          }
        }
      }
      v <- s / q
      B[i, j] <- if (isTRUE(abs(v) < tr_residue)) 0 else v
    }
  }
  B
}

# xseq(max(npoints, 1)): from, then a running sum of (to - from) / (npoints - 1).
tr_seq <- function(from, to, npoints) {
  out <- double(max(npoints, 1))
  out[1] <- from
  h <- (to - from) / (npoints - 1)
  if (npoints >= 2) for (k in 2:npoints) out[k] <- out[k - 1] + h
  out
}

# C(d, 0..d) from Pascal's triangle, row by row (d >= 1).
tr_coefbin <- function(d) {
  row <- c(1, 1)
  if (d >= 2) for (r in 1:(d - 1)) {
    nxt <- double(r + 2)
    nxt[1] <- 1
    for (k in 2:(r + 1)) nxt[k] <- row[k - 1] + row[k]
    nxt[r + 2] <- 1
    row <- nxt
  }
  row
}

# C(r, c) = op(A) op(B), each element summed from 0 in increasing inner index.
tr_matmul <- function(A, B) {
  r <- nrow(A); k <- ncol(A); c <- ncol(B)
  C <- matrix(0, r, c)
  for (j in seq_len(c)) for (i in seq_len(r)) {
    s <- 0
    for (n in seq_len(k)) s <- s + A[i, n] * B[n, j]
    C[i, j] <- s
  }
  C
}

# V(nvar, nvar): outer products of deviations from the mean, accumulated in
# sample order, divided by nsamp - 1.
tr_covariance <- function(Y) {
  nvar <- nrow(Y); nsamp <- ncol(Y)
  mean <- double(nvar)
  for (i in seq_len(nvar)) {
    s <- 0
    for (k in seq_len(nsamp)) s <- s + Y[i, k]
    mean[i] <- s / nsamp
  }
  V <- matrix(0, nvar, nvar)
  for (k in seq_len(nsamp)) {
    dev <- Y[, k] - mean
    for (j in seq_len(nvar)) for (i in seq_len(nvar)) V[i, j] <- V[i, j] + (0 + dev[i] * dev[j])
  }
  V / (nsamp - 1)
}

# The routines as a user's R code calls them.
cv_bsplines <- function(x, xl, xr, nseg, npoints = length(x)) {
  out <- .C("cubicbsplines_", as.double(x), as.integer(npoints), as.double(xl),
            as.double(xr), as.integer(nseg),
            B = double(max(npoints, 0) * max(nseg + 3, 0)), NAOK = TRUE, PACKAGE = "Corvane")$B
  matrix(out, max(npoints, 0), max(nseg + 3, 0))
}

cv_seq <- function(from, to, npoints, len = max(npoints, 1)) {
  .C("seq_", as.double(from), as.double(to), as.integer(npoints),
     xseq = double(len), NAOK = TRUE, PACKAGE = "Corvane")$xseq
}

cv_penmat <- function(ncoef, d, degree = 3L) {
  out <- .C("penmat_", as.integer(degree), as.integer(ncoef - degree), as.integer(d),
            K = double(ncoef * ncoef), NAOK = TRUE, PACKAGE = "Corvane")$K
  matrix(out, ncoef, ncoef)
}

cv_coefbin <- function(d, len = d + 1) {
  .C("coefbin_", as.integer(d), c = double(len), NAOK = TRUE, PACKAGE = "Corvane")$c
}

cv_cholesky <- function(A) {
  m <- nrow(A)
  matrix(.C("cholesky_", L = double(m * m), as.integer(m), as.double(A),
            NAOK = TRUE, PACKAGE = "Corvane")$L, m, m)
}

cv_inverse <- function(A) {
  m <- nrow(A)
  r <- .C("inverse_", Ainv = double(m * m), as.integer(m), as.double(A),
          info = 0L, NAOK = TRUE, PACKAGE = "Corvane")
  list(Ainv = matrix(r$Ainv, m, m), info = r$info)
}

cv_covariance <- function(Y) {
  nvar <- nrow(Y)
  matrix(.C("covariance_", as.integer(nvar), as.integer(ncol(Y)), as.double(Y),
            V = double(nvar * nvar), NAOK = TRUE, PACKAGE = "Corvane")$V, nvar, nvar)
}
