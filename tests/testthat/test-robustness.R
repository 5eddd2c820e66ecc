# Hostile sizes and values for every exported routine, called through .C as a
# user's R code would: sizes of 0, negative and NA (INT_MIN), the smallest and
# largest sizes a routine accepts, NaN and infinite inputs.  For every case:
#   * every array is passed longer than its stated extent, the tail filled
#     with a sentinel, and the tail must come back untouched;
#   * the same call with arrays of exactly the stated extent runs with R's
#     guard bytes (options(CBoundsCheck = TRUE)), which turn an over- or
#     under-run of any argument into an R error;
#   * inputs come back unchanged, outputs hold what the routine promises;
#   * calls that cannot be served (an order LAPACK rejects, scratch memory
#     that cannot be had) end in R's error and the session goes on.

SENT <- -7777.25
ISENT <- -7777L
PAD <- 16L
IMAX <- .Machine$integer.max

sent <- function(k) rep(SENT, max(k, 0))    # an out array of k elements, unwritten
isent <- function(k) rep(ISENT, max(k, 0))

# One call: routine, arguments in order, each array at its stated extent
# (outputs prefilled with the sentinel), the names of the out and in/out
# arguments, and either a check of the trimmed result or the expected error.
# setup() runs before each call (seeding R's generator, for instance).
rcase <- function(name, routine, args, out = character(0), check = NULL,
                  error = NULL, setup = NULL) {
  list(name = name, routine = routine, args = args, out = out, check = check,
       error = error, setup = setup)
}

dotC <- function(routine, args) {
  do.call(.C, c(list(routine), args, list(NAOK = TRUE, PACKAGE = "Corvane")))
}

run_cases <- function(cases) {
  for (cs in cases) {
    padded <- lapply(cs$args, function(a)
      c(a, if (is.integer(a)) rep(ISENT, PAD) else rep(SENT, PAD)))
    if (!is.null(cs$error)) {
      for (bounds in c(FALSE, TRUE)) withr::with_options(list(CBoundsCheck = bounds), {
        if (!is.null(cs$setup)) cs$setup()
        expect_error(dotC(cs$routine, if (bounds) cs$args else padded), cs$error,
                     info = cs$name)
      })
      next
    }
    # exact extents under R's guard bytes
    withr::with_options(list(CBoundsCheck = TRUE), {
      if (!is.null(cs$setup)) cs$setup()
      exact <- tryCatch(dotC(cs$routine, cs$args), error = function(e) e)
    })
    touched <- if (inherits(exact, "error")) conditionMessage(exact) else character(0)
    # padded arrays: the tails and the inputs stay as they were
    if (!is.null(cs$setup)) cs$setup()
    res <- dotC(cs$routine, padded)
    trimmed <- list()
    for (nm in names(cs$args)) {
      k <- length(cs$args[[nm]])
      if (!identical(res[[nm]][-seq_len(k)], padded[[nm]][-seq_len(k)]))
        touched <- c(touched, paste("past the end of", nm))
      if (!nm %in% cs$out && !identical(res[[nm]], padded[[nm]]))
        touched <- c(touched, paste("input", nm))
      trimmed[[nm]] <- res[[nm]][seq_len(k)]
    }
    expect_identical(touched, character(0), info = cs$name)
    if (!is.null(cs$check)) cs$check(trimmed, cs)
  }
}

# Same value, NaN for NaN; R's integer NA from rpois stands for NaN.
expect_same_value <- function(got, want, info) {
  canon <- function(x) {
    x <- as.double(x)
    x[is.na(x)] <- NaN
    x
  }
  expect_identical(canon(got), canon(want), info = info)
}

# ---- random numbers -------------------------------------------------------

# The single deviates draw from whatever state R has loaded, so each call is
# bracketed by rndstart_ and rndend_ and compared with R's own generator.
deviate_case <- function(routine, params, ref) {
  rcase(paste(routine, paste(format(params), collapse = " ")), routine,
        c(list(value = sent(1)), params), out = "value",
        setup = function() {
          set.seed(11)
          .C("rndstart_", PACKAGE = "Corvane")
        },
        check = function(r, cs) {
          .C("rndend_", PACKAGE = "Corvane")
          state <- .Random.seed
          set.seed(11)
          want <- suppressWarnings(do.call(ref, unname(params)))
          expect_same_value(r$value, want, cs$name)
          expect_identical(.Random.seed, state, info = cs$name)
        })
}

# Vector draws: ndraw deviates, nothing beyond, R's state saved as R leaves it.
vector_case <- function(routine, ndraw, extra = list(), ref) {
  force(extra)
  k <- if (is.na(ndraw)) 0L else max(ndraw, 0L)
  rcase(paste(routine, "ndraw", ndraw, paste(format(extra), collapse = " ")), routine,
        c(list(ndraw = ndraw, draws = sent(k)), extra), out = "draws",
        setup = function() set.seed(21),
        check = function(r, cs) {
          state <- .Random.seed
          set.seed(21)
          want <- suppressWarnings(do.call(ref, c(list(k), unname(extra))))
          expect_same_value(r$draws, want, cs$name)
          expect_identical(.Random.seed, state, info = cs$name)
        })
}

dist_case <- function(routine, args, want) {
  force(want)
  rcase(paste(routine, paste(format(args), collapse = " ")), routine, args, out = "value",
        check = function(r, cs) expect_same_value(r$value, want, cs$name))
}

test_that("random-number routines survive hostile counts and parameters", {
  cases <- list(
    rcase("rndstart_/rndend_ pair", "rndstart_", list(),
          setup = function() set.seed(5),
          check = function(r, cs) {
            .C("rndend_", PACKAGE = "Corvane")
            state <- .Random.seed
            set.seed(5)
            expect_identical(.Random.seed, state)
          }),
    rcase("normrnd_ through .C inside a bracket", "normrnd_", list(),
          setup = function() {
            set.seed(6)
            .C("rndstart_", PACKAGE = "Corvane")
          },
          check = function(r, cs) {
            .C("rndend_", PACKAGE = "Corvane")
            state <- .Random.seed
            set.seed(6)
            rnorm(1)
            expect_identical(.Random.seed, state)
          }))
  for (mu in c(0, 1e-300, 3, 1e300, -1, Inf, -Inf, NaN))
    cases[[length(cases) + 1]] <- deviate_case("poisrnd_", list(mu = mu),
                                                           function(mu) rpois(1, mu))
  for (p in list(c(0, 0), c(1e-300, 1e300), c(Inf, Inf), c(2, Inf), c(-1, 2), c(NaN, 1)))
    cases[[length(cases) + 1]] <- deviate_case("betarnd_",
                                               list(shape1 = p[1], shape2 = p[2]),
                                               function(a, b) rbeta(1, a, b))
  for (p in list(c(0, 1), c(2, 0), c(2, Inf), c(1e300, 1e300), c(1e-300, 1),
                 c(Inf, 1), c(-1, 1), c(1, -1), c(NaN, 1), c(1, NaN)))
    cases[[length(cases) + 1]] <- deviate_case(
      "gammarnd_", list(shape = p[1], scale = p[2]),
      function(shape, scale) rgamma(1, shape, scale = scale))
  for (k in c(0L, -1L, NA_integer_, 1L, 7L, 20000L))
    cases[[length(cases) + 1]] <- vector_case("rnorm_", k, ref = function(k) rnorm(k))
  for (p in list(c(2, 1), c(2, 0), c(2, -1), c(2, Inf), c(0, 1), c(Inf, 1),
                 c(NaN, 1), c(2, NaN), c(-2, 1)))
    for (k in c(0L, -3L, 4L))
      cases[[length(cases) + 1]] <- vector_case(
        "rgamma_", k, list(shape = p[1], rate = p[2]),
        ref = function(k, shape, rate) rgamma(k, shape, scale = 1 / rate))
  run_cases(cases)
})

test_that("distribution routines pass non-finite and out-of-range arguments to R", {
  cases <- list()
  for (p in list(c(0, 0, 1), c(Inf, 0, 1), c(-Inf, 0, 1), c(NaN, 0, 1), c(1, 1, 0),
                 c(0, 0, -1), c(0, 0, Inf), c(1e308, -1e308, 1e-308), c(0, NaN, 1)))
    cases[[length(cases) + 1]] <- dist_case(
      "normcdf_", list(value = sent(1), point = p[1], mu = p[2], sd = p[3]),
      suppressWarnings(exp(pnorm(p[1], p[2], p[3], log.p = TRUE))))
  for (p in list(c(1, 2, 3), c(0, 0, 1), c(-1, 1, 1), c(NaN, 1, 1), c(Inf, 1, 1),
                 c(1, -1, 1), c(1, 1, 0), c(1, Inf, 1), c(1, 1, Inf), c(0, 0.5, 1)))
    for (flag in c(0L, 1L, -9L))
      cases[[length(cases) + 1]] <- dist_case(
        "gammadens_", list(point = p[1], shape = p[2], scale = p[3], give_log = flag,
                           value = sent(1)),
        suppressWarnings(dgamma(p[1], p[2], scale = p[3], log = flag != 0)))
  for (p in list(c(1, 2, 3), c(Inf, 1, 1), c(-Inf, 1, 1), c(NaN, 1, 1), c(1, -1, 1),
                 c(1, 1, -1), c(1, 0, 1), c(1e300, 1e-300, 1e300)))
    for (fl in list(c(1L, 0L), c(0L, 1L), c(7L, -3L), c(0L, 0L)))
      cases[[length(cases) + 1]] <- dist_case(
        "gammacdf_", list(point = p[1], shape = p[2], scale = p[3], lower_tail = fl[1],
                          log_p = fl[2], value = sent(1)),
        suppressWarnings(pgamma(p[1], p[2], scale = p[3], lower.tail = fl[1] != 0,
                                log.p = fl[2] != 0)))
  for (p in list(c(0, 2, 1), c(1, 2, 1), c(0.5, 1e-300, 1), c(1.5, 2, 1), c(-0.1, 2, 1),
                 c(NaN, 2, 1), c(0.5, Inf, 1), c(0.5, 2, Inf), c(0.5, -1, 1),
                 c(-Inf, 2, 1), c(0, 2, 0)))
    for (fl in list(c(1L, 0L), c(0L, 1L), c(5L, 2L)))
      cases[[length(cases) + 1]] <- dist_case(
        "gammaquant_", list(prob = p[1], shape = p[2], scale = p[3], lower_tail = fl[1],
                            log_p = fl[2], value = sent(1)),
        suppressWarnings(qgamma(p[1], p[2], scale = p[3], lower.tail = fl[1] != 0,
                                log.p = fl[2] != 0)))
  run_cases(cases)
})

# ---- spline basis and sequence ----------------------------------------------

bsplines_case <- function(name, x, npoints, nseg, xl = 0, xr = 1, check = NULL) {
  ncol <- if (is.na(nseg)) 0L else max(nseg + 3L, 0L)
  np <- if (is.na(npoints)) 0L else max(npoints, 0L)
  rcase(paste("cubicbsplines_", name), "cubicbsplines_",
        list(x = x, npoints = npoints, xl = xl, xr = xr, nseg = nseg, B = sent(np * ncol)),
        out = "B", check = check)
}

test_that("cubicbsplines_ and seq_ write exactly their extents for any size", {
  rows_sum_to_one <- function(r, cs) {
    B <- matrix(r$B, nrow = cs$args$npoints)
    expect_equal(rowSums(B), rep(1, nrow(B)), tolerance = 1e-9, info = cs$name)
    # far right of a column's support only a rounding residue remains
    expect_true(all(B > -1e-8), info = cs$name)
  }
  unwritten <- function(r, cs) expect_length(r$B, 0)
  all_finite <- function(r, cs) expect_true(all(is.finite(r$B)), info = cs$name)
  cases <- list(
    bsplines_case("no points", double(0), 0L, 4L, check = unwritten),
    bsplines_case("negative count", double(0), -1L, 4L, check = unwritten),
    bsplines_case("NA count", double(0), NA_integer_, 4L, check = unwritten),
    bsplines_case("one segment", c(0, 0.3, 0.999), 3L, 1L, check = rows_sum_to_one),
    # far right of their support, columns keep residues of cancelled cubes
    bsplines_case("many segments", c(0.001, 0.5, 0.999), 3L, 5000L, check = all_finite),
    bsplines_case("many points", seq(0, 1, length.out = 20000), 20000L, 10L,
                  check = rows_sum_to_one),
    bsplines_case("no segments", c(0.2, 0.8), 2L, 0L),
    bsplines_case("nseg -3: no column", c(0.2, 0.8), 2L, -3L, check = unwritten),
    bsplines_case("nseg -10", c(0.2, 0.8), 2L, -10L, check = unwritten),
    bsplines_case("nseg NA", c(0.2, 0.8), 2L, NA_integer_, check = unwritten),
    bsplines_case("nseg -1", c(0.2, 0.8), 2L, -1L),
    bsplines_case("non-finite points", c(NaN, -Inf, Inf, NA), 4L, 5L,
                  check = function(r, cs) {
                    B <- matrix(r$B, nrow = 4)
                    expect_identical(B[1, ], rep(0, 8))
                    expect_identical(B[2, ], rep(0, 8))
                    expect_identical(B[4, ], rep(0, 8))
                  }),
    bsplines_case("points far outside", c(-1e300, 1e300, -5, 7), 4L, 5L),
    bsplines_case("empty domain", c(0, 1), 2L, 5L, xl = 1, xr = 1),
    bsplines_case("reversed domain", c(0, 1), 2L, 5L, xl = 1, xr = 0),
    bsplines_case("NaN domain", c(0, 1), 2L, 5L, xl = NaN),
    bsplines_case("infinite domain", c(0, 1), 2L, 5L, xr = Inf),
    bsplines_case("huge domain", c(-1e307, 1e307), 2L, 3L, xl = -1e308, xr = 1e308),
    bsplines_case("tiny domain", c(1e-300, 2e-300), 2L, 3L, xl = 0, xr = 3e-300)
  )
  seq_case <- function(from, to, npoints, want) {
    force(want)
    k <- if (is.na(npoints)) 1L else max(npoints, 1L)
    rcase(paste("seq_", from, to, npoints), "seq_",
          list(from = from, to = to, npoints = npoints, xseq = sent(k)), out = "xseq",
          check = function(r, cs) expect_identical(r$xseq, want, info = cs$name))
  }
  cases <- c(cases, list(
    seq_case(2, 5, 0L, 2), seq_case(2, 5, -4L, 2), seq_case(2, 5, NA_integer_, 2),
    seq_case(2, 5, 1L, 2), seq_case(2, 5, 2L, c(2, 5)),
    seq_case(0, Inf, 3L, c(0, Inf, Inf)), seq_case(-Inf, Inf, 3L, c(-Inf, NaN, NaN)),
    seq_case(NaN, 1, 2L, c(NaN, NaN)), seq_case(0, NaN, 3L, c(0, NaN, NaN)),
    seq_case(-1e308, 1e308, 3L, c(-1e308, Inf, Inf)),
    rcase("seq_ 100000 points", "seq_",
          list(from = 0, to = 1, npoints = 100000L, xseq = sent(100000)), out = "xseq",
          check = function(r, cs) {
            expect_true(all(diff(r$xseq) > 0))
            expect_equal(r$xseq[100000], 1, tolerance = 1e-9)
          })))
  run_cases(cases)
})

# ---- penalty --------------------------------------------------------------

test_that("penmat_ and coefbin_ handle every order and size, or fail cleanly", {
  zero_K <- function(r, cs) expect_identical(r$K, rep(0, length(r$K)), info = cs$name)
  pen <- function(degree, nseg, d, check = NULL, error = NULL) {
    ncoef <- if (is.na(degree) || is.na(nseg)) 0 else max(as.double(degree) + nseg, 0)
    ext <- if (ncoef > 5000) 0 else ncoef^2
    rcase(paste("penmat_", degree, nseg, d), "penmat_",
          list(degree = degree, nseg = nseg, d = d, K = sent(ext)), out = "K",
          check = check, error = error)
  }
  bin <- function(d, check = NULL, error = NULL) {
    ext <- if (is.na(d) || d > 1e6) 0 else max(d + 1L, 0L)
    rcase(paste("coefbin_", d), "coefbin_", list(d = d, c = sent(ext)), out = "c",
          check = check, error = error)
  }
  nomem <- "cannot allocate scratch memory in"
  cases <- list(
    pen(0L, 0L, 2L, check = function(r, cs) expect_length(r$K, 0)),
    pen(3L, -10L, 2L), pen(NA_integer_, 4L, 2L), pen(3L, NA_integer_, 1L),
    pen(3L, 1L, 1L, check = function(r, cs)
      expect_identical(r$K, c(1, -1, 0, 0, -1, 2, -1, 0, 0, -1, 2, -1, 0, 0, -1, 1))),
    pen(3L, 2L, -1L, check = zero_K), pen(3L, 2L, NA_integer_, check = zero_K),
    pen(3L, 2L, 5L, check = zero_K), pen(3L, 2L, 1100L, check = zero_K),
    pen(3L, 2L, 0L, check = function(r, cs) expect_true(all(is.finite(r$K)))),
    pen(3L, 2L, 4L, check = function(r, cs)
      expect_identical(r$K, as.vector(outer(c(1, -4, 6, -4, 1), c(1, -4, 6, -4, 1))))),
    pen(3L, 400L, 3L, check = function(r, cs) {
      K <- matrix(r$K, 403)
      expect_identical(K, t(K))
      expect_identical(rowSums(K), rep(0, 403))
    }),
    # ncoef = degree + nseg is summed without overflow; a penalty of that
    # order cannot be built, and the call says so
    pen(IMAX, 1L, 1L, error = paste(nomem, "penmat_")),
    pen(3L, 2L, IMAX, check = zero_K),
    bin(0L, check = function(r, cs) expect_identical(r$c, 1)),
    bin(-1L, check = function(r, cs) expect_length(r$c, 0)),
    bin(NA_integer_, check = function(r, cs) expect_length(r$c, 0)),
    bin(1L, check = function(r, cs) expect_identical(r$c, c(1, 1))),
    bin(1100L, check = function(r, cs) {
      expect_identical(r$c, rev(r$c))
      expect_identical(r$c[1:3], c(1, 1100, 604450))
      expect_false(anyNA(r$c))
      expect_true(any(is.infinite(r$c)))
    }),
    bin(IMAX, error = paste(nomem, "coefbin_")))
  run_cases(cases)
})

# ---- dense linear algebra ---------------------------------------------------

test_that("cholesky_, inverse_ and covariance_ stay in bounds; LAPACK's rejections reach R", {
  chol <- function(name, m, A, check = NULL, error = NULL) {
    k <- if (is.na(m)) 0 else max(m, 0)^2
    rcase(paste("cholesky_", name), "cholesky_", list(L = sent(k), m = m, A = A),
          out = "L", check = check, error = error)
  }
  inv <- function(name, m, A, check = NULL, error = NULL) {
    k <- if (is.na(m)) 0 else max(m, 0)^2
    rcase(paste("inverse_", name), "inverse_",
          list(Ainv = sent(k), m = m, A = A, info = ISENT),
          out = c("Ainv", "info"), check = check, error = error)
  }
  cov <- function(name, nvar, nsamp, Y, check) {
    k <- if (is.na(nvar)) 0 else max(nvar, 0)^2
    rcase(paste("covariance_", name), "covariance_",
          list(nvar = nvar, nsamp = nsamp, Y = Y, V = sent(k)), out = "V", check = check)
  }
  upper_zero <- function(r, cs) {
    L <- matrix(r$L, cs$args$m)
    expect_identical(L[upper.tri(L)], rep(0, sum(upper.tri(L))), info = cs$name)
  }
  negzero <- function(r, cs) expect_identical(1 / r$V, rep(-Inf, length(r$V)), info = cs$name)
  rejected_chol <- "BLAS/LAPACK routine 'DPOTRF' gave error code"
  rejected_inv <- "BLAS/LAPACK routine 'DGETRF' gave error code"
  cases <- list(
    chol("order 1", 1L, 4, check = function(r, cs) expect_identical(r$L, 2)),
    chol("2x2, upper triangle ignored", 2L, c(4, 2, 99, 5),
         check = function(r, cs) expect_identical(r$L, c(2, 1, 0, 2))),
    chol("not positive definite", 2L, c(1, 2, 2, 1), check = upper_zero),
    chol("negative pivot", 3L, c(-1, 0, 0, 0, 1, 0, 0, 0, 1), check = upper_zero),
    chol("NaN entries", 3L, c(NaN, 1, 1, 1, NaN, 1, 1, 1, NaN), check = upper_zero),
    chol("infinite diagonal", 2L, c(Inf, 0, 0, Inf), check = upper_zero),
    chol("order 200", 200L, as.vector(diag(200) * 4),
         check = function(r, cs) expect_identical(r$L, as.vector(diag(200) * 2))),
    chol("order 0", 0L, double(0), error = rejected_chol),
    chol("order -1", -1L, double(0), error = rejected_chol),
    chol("order NA", NA_integer_, double(0), error = rejected_chol),
    inv("identity", 3L, as.vector(diag(3)), check = function(r, cs) {
      expect_identical(r$Ainv, as.vector(diag(3)))
      expect_identical(r$info, 0L)
    }),
    inv("zero column", 2L, c(1, 2, 0, 0), check = function(r, cs) expect_gt(r$info, 0L)),
    inv("1x1 zero", 1L, 0, check = function(r, cs) expect_identical(r$info, 1L)),
    inv("1x1 infinite", 1L, Inf, check = function(r, cs) expect_identical(r$Ainv, 0)),
    inv("NaN entries", 2L, c(NaN, 1, 1, NaN)),
    inv("order 150", 150L, as.vector(diag(150) * 2), check = function(r, cs) {
      expect_identical(r$Ainv, as.vector(diag(150) * 0.5))
      expect_identical(r$info, 0L)
    }),
    inv("order 0", 0L, double(0), error = rejected_inv),
    inv("order -2", -2L, double(0), error = rejected_inv),
    inv("order NA", NA_integer_, double(0), error = rejected_inv),
    cov("no variables", 0L, 3L, double(0), check = function(r, cs) expect_length(r$V, 0)),
    cov("negative variables", -2L, 3L, double(0),
        check = function(r, cs) expect_length(r$V, 0)),
    cov("NA variables", NA_integer_, 3L, double(0),
        check = function(r, cs) expect_length(r$V, 0)),
    cov("one sample", 2L, 1L, c(1, 2),
        check = function(r, cs) expect_true(all(is.nan(r$V)))),
    cov("no samples", 2L, 0L, double(0), check = negzero),
    cov("negative samples", 2L, -3L, double(0), check = negzero),
    cov("worked example", 2L, 3L, c(1, 2, 2, 4, 3, 9),
        check = function(r, cs) expect_equal(r$V, c(1, 3.5, 3.5, 13))),
    cov("NaN sample", 2L, 3L, c(1, 2, NaN, 4, 3, 9), check = function(r, cs) {
      expect_true(all(is.nan(r$V[1:3])))
      expect_equal(r$V[4], 13)
    }),
    cov("infinite sample", 2L, 2L, c(Inf, 1, 0, 2),
        check = function(r, cs) expect_true(is.nan(r$V[1]))),
    cov("many samples", 3L, 20000L, rep(c(1, 2, 3), 20000),
        check = function(r, cs) expect_identical(r$V, rep(0, 9))))
  run_cases(cases)
  # after every rejection the library still answers
  expect_identical(.C("cholesky_", L = double(1), 1L, 9, PACKAGE = "Corvane")$L, 3)
})

# ---- log-posterior ------------------------------------------------------------

# The worked one-event fixture, with fields to override.
lp_args <- function(...) {
  a <- list(n = 1L, status = 1L, ncoef = 1L, theta = 0, Btime = 1, Bgrid = 1, ngrid = 1L,
            gridstep = 1, gridindex = 1L, K = 1, tau = 1, X = double(0), beta = double(0),
            nbeta = 0L, Z = double(0), gamma = double(0), ngamma = 0L, sd_reg = 1)
  utils::modifyList(a, list(...))
}

# The value of logpost_ (which .C discards) through the native test helper,
# non-finite arguments allowed.
logpost_value <- function(args) {
  native_helper()
  do.call(.C, c(list("call_logpost"), args,
                list(value = double(1), NAOK = TRUE, PACKAGE = "corvane_test_helper")))$value
}

test_that("logpost_ reads only its extents and gives the stated value for hostile inputs", {
  lp <- function(name, want, args) {
    force(want)
    rcase(paste("logpost_", name), "logpost_", args,
          check = function(r, cs) {
            got <- logpost_value(cs$args)
            if (is.finite(want)) expect_equal(got, want, tolerance = 1e-12, info = cs$name)
            else expect_identical(got, want, info = cs$name)
          })
  }
  e1 <- exp(-1)
  cases <- list(
    lp("one event", -2 + e1, lp_args()),
    lp("censored", -1 + e1, lp_args(status = 0L)),
    lp("status 2 enters as a factor", -3 + e1, lp_args(status = 2L)),
    lp("no observations", -1.5,
       lp_args(n = 0L, status = integer(0), gridindex = integer(0), Btime = double(0),
               ncoef = 2L, theta = c(1, -1), K = c(1, -1, -1, 1), tau = 0.5,
               Bgrid = c(1, 0), nbeta = 1L, beta = 3, ngamma = 1L, gamma = 4, sd_reg = 5)),
    lp("negative n", -1.5,
       lp_args(n = -3L, status = integer(0), gridindex = integer(0), Btime = double(0),
               ncoef = 2L, theta = c(1, -1), K = c(1, -1, -1, 1), tau = 0.5,
               Bgrid = c(1, 0), nbeta = 1L, beta = 3, ngamma = 1L, gamma = 4, sd_reg = 5)),
    lp("no coefficients", -2 + e1,
       lp_args(ncoef = 0L, theta = double(0), Btime = double(0), Bgrid = double(0),
               K = double(0))),
    lp("negative ncoef", -2 + e1,
       lp_args(ncoef = -4L, theta = double(0), Btime = double(0), Bgrid = double(0),
               K = double(0))),
    lp("negative nbeta and ngamma", -2 + e1, lp_args(nbeta = -1L, ngamma = NA_integer_)),
    lp("no grid", NaN, lp_args(ngrid = 0L, Bgrid = double(0))),
    lp("negative grid", NaN, lp_args(ngrid = -2L, Bgrid = double(0))),
    lp("NA grid", NaN, lp_args(ngrid = NA_integer_, Bgrid = double(0))),
    lp("grid position 0", NaN, lp_args(gridindex = 0L)),
    lp("grid position past the grid", NaN, lp_args(gridindex = 2L)),
    lp("grid position NA", NaN, lp_args(gridindex = NA_integer_)),
    lp("grid position IMAX", NaN, lp_args(gridindex = IMAX)),
    lp("last grid position", -2.5 + exp(-1.5),
       lp_args(ngrid = 3L, Bgrid = c(1, 1, 1), gridstep = 0.5, gridindex = 3L)),
    # censored: exactly -lambda F, whatever the log terms would have been
    lp("censored, lambda infinite", -Inf,
       lp_args(status = 0L, nbeta = 1L, X = 1, beta = 800, sd_reg = Inf)),
    lp("censored, lambda 0", 0,
       lp_args(status = 0L, nbeta = 1L, X = 1, beta = -800, sd_reg = Inf)),
    lp("censored, density underflows", -1, lp_args(status = 0L, gridstep = 1e6)),
    lp("event, lambda 0", -Inf,
       lp_args(nbeta = 1L, X = 1, beta = -800, sd_reg = Inf)),
    lp("event, lambda infinite", NaN, lp_args(nbeta = 1L, X = 1, beta = 800, sd_reg = Inf)),
    lp("event, density underflows", -Inf, lp_args(gridstep = 1e6)),
    lp("zero prior sd, nonzero beta", -Inf,
       lp_args(nbeta = 1L, X = 0, beta = 1, sd_reg = 0)),
    lp("zero prior sd, zero beta", NaN, lp_args(nbeta = 1L, X = 0, beta = 0, sd_reg = 0)),
    lp("tau 0", -2 + e1, lp_args(theta = 3, Btime = 0, Bgrid = 0, tau = 0)),
    lp("tau infinite, theta 0", NaN, lp_args(tau = Inf)),
    lp("theta NaN", NaN, lp_args(theta = NaN)),
    lp("gridstep NaN", NaN, lp_args(gridstep = NaN)),
    lp("gridstep infinite", -Inf, lp_args(gridstep = Inf)),
    lp("20000 observations", -20000 * (2 - e1),
       lp_args(n = 20000L, status = rep(1L, 20000), Btime = rep(1, 20000),
               gridindex = rep(1L, 20000))))
  run_cases(cases)
})

# ---- Metropolis step ----------------------------------------------------------

mh_args <- function(...) {
  a <- list(nblock = 3L, current = c(1, 2, 3), lp_current = 0, proposal = c(4, 5, 6),
            lp_proposal = 1, iter = 1L, nadapt = 0L, gain = 1, propscale = 1,
            target_rate = 0.25, accepted = ISENT)
  utils::modifyList(a, list(...))
}

test_that("mhstep_ copies only nblock values and keeps non-finite states sane", {
  # decisions chosen so that they do not depend on the uniform drawn
  mh <- function(name, args, current, lp, accepted, propscale = args$propscale) {
    rcase(paste("mhstep_", name), "mhstep_", args,
          out = c("current", "lp_current", "propscale", "accepted"),
          check = function(r, cs) {
            expect_identical(r$current, current, info = cs$name)
            expect_identical(r$lp_current, lp, info = cs$name)
            expect_identical(r$accepted, accepted, info = cs$name)
            expect_identical(r$propscale, propscale, info = cs$name)
          })
  }
  adapt <- list(iter = 16L, nadapt = 100L)
  cases <- list(
    mh("empty block accepts", mh_args(nblock = 0L, current = double(0),
                                      proposal = double(0), lp_proposal = 0),
       double(0), 0, 1L),
    mh("negative block", mh_args(nblock = -4L, current = double(0), proposal = double(0)),
       double(0), 1, 1L),
    mh("NA block", mh_args(nblock = NA_integer_, current = double(0), proposal = double(0)),
       double(0), 1, 1L),
    mh("accept", mh_args(), c(4, 5, 6), 1, 1L),
    mh("NaN proposal value rejects", mh_args(lp_proposal = NaN), c(1, 2, 3), 0, 0L),
    mh("both +Inf reject", mh_args(lp_current = Inf, lp_proposal = Inf), c(1, 2, 3), Inf, 0L),
    mh("+Inf proposal accepts", mh_args(lp_proposal = Inf), c(4, 5, 6), Inf, 1L),
    mh("-Inf current accepts", mh_args(lp_current = -Inf, lp_proposal = -5), c(4, 5, 6),
       -5, 1L),
    mh("NaN current rejects", mh_args(lp_current = NaN), c(1, 2, 3), NaN, 0L),
    mh("far below rejects, adapts with 0",
       do.call(mh_args, c(list(lp_current = Inf, lp_proposal = 0), adapt)),
       c(1, 2, 3), Inf, 0L, 0.9375),
    mh("accept adapts with 1", do.call(mh_args, adapt), c(4, 5, 6), 1, 1L, 1.1875),
    mh("NaN scale stays NaN", do.call(mh_args, c(list(propscale = NaN), adapt)),
       c(4, 5, 6), 1, 1L, NaN),
    mh("NaN gain keeps the scale", do.call(mh_args, c(list(gain = NaN), adapt)),
       c(4, 5, 6), 1, 1L, 1),
    mh("NaN target keeps the scale", do.call(mh_args, c(list(target_rate = NaN), adapt)),
       c(4, 5, 6), 1, 1L, 1),
    mh("NaN decision keeps the scale",
       do.call(mh_args, c(list(lp_proposal = NaN), adapt)), c(1, 2, 3), 0, 0L, 1),
    mh("infinite gain", do.call(mh_args, c(list(gain = Inf), adapt)), c(4, 5, 6), 1, 1L, Inf),
    mh("last adapting iteration", mh_args(iter = IMAX - 1L, nadapt = IMAX),
       c(4, 5, 6), 1, 1L, 0.75 / sqrt(IMAX - 1) + 1),
    mh("iteration IMAX never adapts", mh_args(iter = IMAX, nadapt = IMAX), c(4, 5, 6), 1, 1L),
    mh("iteration NA never adapts", mh_args(iter = NA_integer_, nadapt = 100L),
       c(4, 5, 6), 1, 1L),
    mh("nadapt NA never adapts", mh_args(iter = 16L, nadapt = NA_integer_),
       c(4, 5, 6), 1, 1L),
    mh("large block", mh_args(nblock = 50000L, current = rep(1, 50000),
                              proposal = rep(2, 50000)), rep(2, 50000), 1, 1L))
  run_cases(cases)
})

# ---- sampler driver -----------------------------------------------------------

# A small valid run of the driver; sizes may be set to hostile values, the
# arrays keep the extents the driver's table states for those sizes.
drv_args <- function(degree = 3L, nseg = 4L, n = 8L, nbeta = 1L, ngamma = 1L,
                     ngrid = 24L, niter = 4L, nadapt = 3L, ...) {
  pos <- function(k) if (is.na(k)) 0L else max(k, 0L)
  ncoef <- if (is.na(degree) || is.na(nseg)) 0L else degree + nseg
  nn <- pos(n); nb <- pos(nbeta); ng <- pos(ngamma); ngr <- pos(ngrid); ni <- pos(niter)
  nc <- max(ncoef, 0L); nm <- max(ncoef - 1L, 0L)
  time <- seq(0.2, 2.8, length.out = nn)
  step <- 3 / max(ngr, 1)
  a <- list(degree = degree, nseg = nseg, n = n, time = time,
            status = rep(c(1L, 0L), length.out = nn),
            X = rep(c(-0.5, 0.5), length.out = nn * nb),
            Z = rep(c(0.3, -0.3), length.out = nn * ng), nbeta = nbeta, ngamma = ngamma,
            xl = 0, xr = 3, ngrid = ngrid, grid = (seq_len(ngr) - 0.5) * step,
            gridindex = as.integer(pmin(ngr, pmax(1, ceiling(time / step)))),
            gridstep = step, niter = niter, nadapt = nadapt, nu = 2, delta0 = 1,
            delta_chain = sent(ni + 1), a_delta = 1, b_delta = 1e-3,
            scale_theta = 0.1, scale_beta = 0.1, scale_gamma = 0.1,
            theta0 = rep(0, nc), beta0 = rep(0, nb), gamma0 = rep(0, ng), sd_reg = 10,
            target = c(0.25, 0.25, 0.25), accept = isent(3 * ni),
            theta_chain = sent(nc * ni), beta_chain = sent(nb * ni),
            gamma_chain = sent(ng * ni), Sigma = as.vector(diag(0.01, nm)), tau0 = 1,
            tau_chain = sent(ni + 1), K = as.vector(diag(nc)))
  utils::modifyList(a, list(...))
}

drv_out <- c("delta_chain", "accept", "theta_chain", "beta_chain", "gamma_chain",
             "tau_chain")

test_that("the driver writes only its chains, for hostile sizes and values", {
  drv <- function(name, args, check = NULL, error = NULL) {
    rcase(paste("promtimerightcensoring_", name), "promtimerightcensoring_", args,
          out = drv_out, check = check, error = error, setup = function() set.seed(31))
  }
  finite_run <- function(r, cs) {
    for (nm in setdiff(drv_out, "accept"))
      expect_true(all(is.finite(r[[nm]])), info = paste(cs$name, nm))
    expect_true(all(r$accept %in% 0:1), info = cs$name)
    expect_identical(r$tau_chain[1], cs$args$tau0)
  }
  nothing_drawn <- function(r, cs) {
    state <- .Random.seed
    set.seed(31)
    expect_identical(.Random.seed, state, info = cs$name)
  }
  only_start <- function(r, cs) {
    expect_identical(r$tau_chain, cs$args$tau0, info = cs$name)
    expect_identical(r$delta_chain, cs$args$delta0, info = cs$name)
    nothing_drawn(r, cs)
  }
  unsampled <- function(r, cs) {
    ni <- length(r$tau_chain) - 1
    expect_identical(r$tau_chain, c(cs$args$tau0, rep(NaN, ni)), info = cs$name)
    expect_identical(r$delta_chain, c(cs$args$delta0, rep(NaN, ni)), info = cs$name)
    expect_identical(r$accept, rep(0L, 3 * ni), info = cs$name)
    for (nm in c("theta_chain", "beta_chain", "gamma_chain"))
      expect_true(all(is.nan(r[[nm]])), info = paste(cs$name, nm))
    nothing_drawn(r, cs)
  }
  all_rejected <- function(r, cs) {
    ni <- length(r$tau_chain) - 1
    expect_identical(r$accept, rep(0L, 3 * ni), info = cs$name)
    expect_identical(r$theta_chain, rep(cs$args$theta0, ni), info = cs$name)
    expect_true(all(is.finite(r$tau_chain)), info = cs$name)
  }
  block_accepted <- function(k) function(r, cs)
    expect_identical(matrix(r$accept, 3)[k, ], rep(1L, length(r$tau_chain) - 1),
                     info = cs$name)
  rejected <- "BLAS/LAPACK routine 'DPOTRF' gave error code"
  cases <- list(
    drv("valid run", drv_args(), finite_run),
    drv("no iterations", drv_args(niter = 0L), only_start),
    drv("negative iterations", drv_args(niter = -5L), only_start),
    drv("NA iterations", drv_args(niter = NA_integer_), only_start),
    drv("one iteration", drv_args(niter = 1L), finite_run),
    drv("degree 2", drv_args(degree = 2L), unsampled),
    drv("degree 4", drv_args(degree = 4L), unsampled),
    drv("degree NA", drv_args(degree = NA_integer_), unsampled),
    drv("degree 0, no iterations", drv_args(degree = 0L, niter = 0L), unsampled),
    drv("no beta", drv_args(nbeta = 0L), block_accepted(2)),
    drv("no gamma", drv_args(ngamma = 0L), block_accepted(3)),
    drv("negative nbeta and ngamma", drv_args(nbeta = -3L, ngamma = NA_integer_),
        function(r, cs) {
          block_accepted(2)(r, cs)
          block_accepted(3)(r, cs)
        }),
    drv("no observations", drv_args(n = 0L), finite_run),
    drv("negative n", drv_args(n = -2L), finite_run),
    drv("one segment", drv_args(nseg = 1L), finite_run),
    drv("nseg -1", drv_args(nseg = -1L)),
    drv("nseg -2: order 0", drv_args(nseg = -2L), error = rejected),
    drv("nseg -3", drv_args(nseg = -3L), error = rejected),
    drv("nseg NA", drv_args(nseg = NA_integer_), error = rejected),
    drv("no grid", drv_args(ngrid = 0L), all_rejected),
    drv("negative grid", drv_args(ngrid = -1L), all_rejected),
    drv("grid position outside", drv_args(gridindex = c(0L, 2:7, 25L)), all_rejected),
    drv("NaN and negative times", drv_args(time = c(NaN, -1, 0, 0.5, 1, 2, 3, NA)),
        finite_run),
    drv("infinite times", drv_args(time = c(Inf, -Inf, 0, 0.5, 1, 2, 3, 1e300))),
    drv("infinite covariate", drv_args(X = c(Inf, rep(0, 7)))),
    drv("NaN covariate", drv_args(Z = c(NaN, rep(0, 7)))),
    drv("Sigma not positive definite", drv_args(Sigma = as.vector(-diag(6)))),
    drv("Sigma NaN", drv_args(Sigma = rep(NaN, 36))),
    drv("NaN scales", drv_args(scale_theta = NaN, scale_beta = NaN, scale_gamma = NaN)),
    drv("infinite scales", drv_args(scale_theta = Inf, scale_beta = Inf, scale_gamma = Inf,
                                    nadapt = 50L, niter = 12L)),
    drv("zero scales", drv_args(scale_theta = 0, scale_beta = 0, scale_gamma = 0),
        finite_run),
    drv("NaN hyper-parameters", drv_args(nu = NaN, a_delta = NaN, b_delta = NaN, tau0 = NaN,
                                         delta0 = NaN)),
    drv("negative hyper-parameters", drv_args(nu = -5, a_delta = -1, b_delta = -1,
                                              tau0 = -1, delta0 = -1)),
    drv("infinite tau0", drv_args(tau0 = Inf)),
    drv("zero prior sd", drv_args(sd_reg = 0)),
    drv("NaN targets", drv_args(target = c(NaN, NaN, NaN), nadapt = 50L, niter = 12L)),
    drv("NaN start", drv_args(theta0 = rep(NaN, 7), beta0 = NaN, gamma0 = Inf)),
    drv("adaptation bound IMAX", drv_args(nadapt = IMAX, niter = 40L), finite_run),
    drv("many iterations", drv_args(niter = 3000L, nadapt = 500L), finite_run),
    drv("many observations", drv_args(n = 5000L, niter = 2L), finite_run),
    drv("many coefficients", drv_args(nseg = 60L, niter = 3L), finite_run),
    drv("one grid point", drv_args(ngrid = 1L), finite_run))
  run_cases(cases)
})

# ---- scratch memory that cannot be had ------------------------------------------

test_that("sizes beyond any memory end in R's error, not a crash", {
  # Each call promises arrays far longer than the ones passed (no machine
  # could hold them) and must fail before it touches them.  They run in a
  # child process, where a crash shows as a lost child instead of taking
  # the test run down.
  #   covariance_, nvar = 2^31 - 1: nvar x nvar reals of scratch;
  #   penmat_, degree = nseg = 2^31 - 1: ncoef = 2^32 - 2, so ncoef^2 and
  #   (ncoef - d) ncoef exceed 64-bit integers.
  calls <- c(
    "covariance_" = ".C('covariance_', big, 2L, double(4), V = double(4), PACKAGE = 'Corvane')",
    "penmat_ d = 1" = ".C('penmat_', big, big, 1L, K = double(4), PACKAGE = 'Corvane')",
    "penmat_ d = -1" = ".C('penmat_', big, big, -1L, K = double(4), PACKAGE = 'Corvane')")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Corvane))",
    "big <- .Machine$integer.max",
    sprintf("cat('>>', tryCatch({ %s; 'returned' }, error = function(e) conditionMessage(e)), '\\n')",
            calls),
    "cat('>>', .C('coefbin_', 2L, c = double(3), PACKAGE = 'Corvane')$c, '\\n')"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                                  stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))))
  got <- trimws(sub("^>> ", "", grep("^>> ", out, value = TRUE)))
  length(got) <- 4  # a crash leaves the lines after it missing
  expect_identical(got[1], "Corvane: cannot allocate scratch memory in covariance_")
  expect_match(got[2], "^Corvane: .*penmat_", info = "penmat_, d = 1")
  expect_match(got[3], "^Corvane: .*penmat_", info = paste(c("penmat_, d = -1:", out), collapse = "\n"))
  expect_identical(got[4], "1 2 1", info = "the child ran to its end")
})
