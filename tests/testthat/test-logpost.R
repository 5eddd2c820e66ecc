# logpost_ against closed forms, against the loop-by-loop R reference
# (bit for bit) and at the states where the value stops being finite.

# The same value in vectorised closed form, for a tolerance check of the
# reference itself.
closed_logpost <- function(case) {
  with(case, {
    mat <- function(v, r, c) matrix(as.double(v), r, c)
    eta <- drop(mat(Btime, n, ncoef) %*% theta)
    w <- if (ngamma > 0) drop(mat(Z, n, ngamma) %*% gamma) else numeric(n)
    C <- cumsum(exp(drop(mat(Bgrid, ngrid, ncoef) %*% theta)) * gridstep)
    H <- C[gridindex] * exp(w)
    f <- exp(eta) * exp(w) * exp(-H)
    lambda <- if (nbeta > 0) exp(drop(mat(X, n, nbeta) %*% beta)) else rep(1, n)
    ev <- status == 1
    sum(log(lambda[ev])) + sum(log(f[ev])) - sum(lambda * (1 - exp(-H))) -
      tau / 2 * drop(theta %*% mat(K, ncoef, ncoef) %*% theta) -
      if (nbeta + ngamma > 0) (sum(beta^2) + sum(gamma^2)) / (2 * sd_reg^2) else 0
  })
}

lp_native <- function(case) do.call(native_logpost, case)
lp_ref <- function(case, literal = FALSE) do.call(ref_logpost, c(case, literal = literal))

# One event, one coefficient, one grid point; the worked values modify it.
lp_unit <- list(n = 1L, status = 1L, ncoef = 1L, theta = 0, Btime = 1, Bgrid = 1,
                ngrid = 1L, gridstep = 1, gridindex = 1L, K = 1, tau = 1,
                X = double(0), beta = double(0), nbeta = 0L, Z = double(0),
                gamma = double(0), ngamma = 0L, sd_reg = 1)

test_that("the worked values come out", {
  cases <- list(
    list(mod = list(), value = -2 + exp(-1)),
    list(mod = list(ngrid = 3L, Bgrid = c(1, 1, 1), gridstep = 0.5, gridindex = 3L),
         value = -2.5 + exp(-1.5)),
    list(mod = list(status = 0L), value = -1 + exp(-1)),
    list(mod = list(n = 0L, status = integer(0), gridindex = integer(0),
                    Btime = double(0), ncoef = 2L, theta = c(1, -1),
                    K = c(1, -1, -1, 1), tau = 0.5, Bgrid = c(1, 0), nbeta = 1L,
                    beta = 3, ngamma = 1L, gamma = 4, sd_reg = 5),
         value = -1.5))
  for (k in seq_along(cases)) {
    case <- utils::modifyList(lp_unit, cases[[k]]$mod)
    v <- do.call(native_logpost, case)
    expect_equal(v, cases[[k]]$value, tolerance = 1e-15, info = k)
    expect_identical(v, lp_ref(case), info = k)
  }
  # no observations: exactly prior - pen = -0.5 - 1
  expect_identical(lp_native(utils::modifyList(lp_unit, cases[[4]]$mod)), -1.5)
  # the penalty is (Q tau) / 2 in that order; it shows where Q tau is subnormal
  th <- 2.6624315447895791e-155
  tau <- 3.7840266064042227
  case <- utils::modifyList(lp_unit, list(n = 0L, status = integer(0), gridindex = integer(0),
                                          Btime = double(0), theta = th, tau = tau))
  expect_identical(lp_native(case), -((th * th * tau) * 0.5))
  expect_false(identical(-((th * th * tau) * 0.5), -(th * th * (tau * 0.5))))
})

test_that("random states match the reference bit for bit", {
  sizes <- expand.grid(n = c(0L, 1L, 9L, 40L), ncoef = c(1L, 4L, 12L),
                       ngrid = c(1L, 4L, 25L), nbeta = c(0L, 3L),
                       ngamma = c(0L, 1L, 5L))
  set.seed(31)
  cases <- lapply(seq_len(nrow(sizes)), function(k) {
    s <- sizes[k, ]
    gi <- sample.int(s$ngrid, s$n, replace = TRUE)
    if (s$n >= 2) gi[1:2] <- c(1L, s$ngrid)   # both ends of the grid
    A <- matrix(rnorm(s$ncoef^2), s$ncoef)
    list(n = s$n, status = rbinom(s$n, 1, 0.5), ncoef = s$ncoef,
         theta = rnorm(s$ncoef, -0.5), Btime = runif(s$n * s$ncoef),
         Bgrid = runif(s$ngrid * s$ncoef), ngrid = s$ngrid,
         gridstep = runif(1, 0.01, 0.5), gridindex = gi,
         K = as.vector(crossprod(A)), tau = rexp(1),
         X = rnorm(s$n * s$nbeta), beta = rnorm(s$nbeta, 0, 0.5),
         nbeta = s$nbeta, Z = rnorm(s$n * s$ngamma),
         gamma = rnorm(s$ngamma, 0, 0.5), ngamma = s$ngamma,
         sd_reg = runif(1, 0.5, 5))
  })
  v <- vapply(cases, lp_native, 0)
  expect_true(all(is.finite(v)))
  expect_identical(v, vapply(cases, lp_ref, 0))
  expect_identical(v, vapply(cases, lp_ref, 0, literal = TRUE))
  expect_equal(v, vapply(cases, closed_logpost, 0), tolerance = 1e-10)
  # every evaluation rebuilds from its arguments: repeated calls agree
  expect_identical(vapply(cases, lp_native, 0), v)
})

test_that("zeros, signed zeros and non-finite entries follow the dense sums", {
  # Basis-like matrices are mostly exact zeros; a zero entry times a finite
  # coefficient adds nothing, but times an infinite one it makes NaN.
  set.seed(32)
  sparse <- function(k) {
    v <- runif(k)
    v[runif(k) < 0.5] <- 0
    v[runif(k) < 0.1] <- -0
    v
  }
  spike <- function(v) {
    if (length(v) > 0 && runif(1) < 0.3) v[sample.int(length(v), 1)] <- sample(c(Inf, -Inf, NaN), 1)
    v
  }
  cases <- lapply(1:150, function(k) {
    # up to 13 columns: rows whose entries spread wider than a spline band too
    n <- sample(0:12, 1); ncoef <- sample(1:13, 1); ngrid <- sample(1:8, 1)
    nbeta <- sample(0:5, 1); ngamma <- sample(0:5, 1)
    case <- list(n = n, status = rbinom(n, 1, 0.6), ncoef = ncoef,
                 theta = spike(rnorm(ncoef, -0.5)), Btime = sparse(n * ncoef),
                 Bgrid = sparse(ngrid * ncoef), ngrid = ngrid, gridstep = 0.3,
                 gridindex = sample.int(ngrid, n, replace = TRUE),
                 K = sparse(ncoef^2), tau = 0.7, X = sparse(n * nbeta),
                 beta = spike(rnorm(nbeta)), nbeta = nbeta, Z = sparse(n * ngamma),
                 gamma = spike(rnorm(ngamma)), ngamma = ngamma, sd_reg = 2)
    # now and then a non-finite entry in one of the matrices
    if (k %% 5 == 0) {
      nm <- sample(c("Btime", "Bgrid", "K", "X", "Z"), 1)
      if (length(case[[nm]]) > 0) case[[nm]] <- spike(case[[nm]])
    }
    case
  })
  v <- vapply(cases, lp_native, 0)
  expect_identical(v, vapply(cases, lp_ref, 0))
  lit <- vapply(cases, lp_ref, 0, literal = TRUE)
  expect_identical(v[is.finite(lit)], lit[is.finite(lit)])
  # the batch reaches finite values and every kind of non-finite one
  expect_true(sum(is.finite(v)) > 30 && any(is.nan(v)) && any(v == -Inf, na.rm = TRUE))
})

test_that("an infinite coefficient meets zero entries as in the dense sums", {
  # theta = (-Inf, -1): a zero entry in its first column gives 0 * -Inf = NaN;
  # with K all ones Q = +Inf, so a value that is not NaN is -Inf.
  one <- utils::modifyList(lp_unit, list(status = 0L, ncoef = 2L, theta = c(-Inf, -1),
                                         Btime = c(1, 1), Bgrid = c(1, 1), K = rep(1, 4)))
  cases <- list(
    list(what = "finite parts", mod = list(), value = -Inf),
    list(what = "zero grid entry", mod = list(Bgrid = c(0, 1)), value = NaN),
    list(what = "zero penalty entry", mod = list(K = c(1, 0, 0, 1)), value = NaN),
    # the grid term is exactly 0, so F = 0 and lambda = Inf makes Inf * 0
    list(what = "grid term 0, lambda Inf", mod = list(X = 1, beta = 710, nbeta = 1L),
         value = NaN))
  for (cs in cases) {
    case <- utils::modifyList(one, cs$mod)
    expect_identical(lp_native(case), cs$value, info = cs$what)
    expect_identical(lp_ref(case), cs$value, info = cs$what)
  }
})

# Two observations, two coefficients, three grid points; observation 1 sits
# at grid point 1, observation 2 at the end of the grid.
lp_base <- list(n = 2L, status = c(1L, 0L), ncoef = 2L, theta = c(0.2, -0.3),
                Btime = c(0.6, 0.3, 0.4, 0.7), ngrid = 3L,
                Bgrid = c(1, 1, 1, 0, 0.5, 1), gridstep = 0.5,
                gridindex = c(1L, 3L), K = c(1, -1, -1, 1), tau = 0.8,
                X = c(1, 1, 0.5, -1), beta = c(-0.2, 0.4), nbeta = 2L,
                Z = c(0.3, -0.6), gamma = 0.7, ngamma = 1L, sd_reg = 2)

test_that("edge states give the values the model implies", {
  big <- list(Btime = c(1, 1, 0, 0), Bgrid = c(1, 1, 1, 0, 0, 0), theta = c(8, 0))
  cases <- list(
    # grid ends: H_1 = g_1 exp(w_1), H_2 = the whole grid sum
    list(what = "grid ends", mod = list(), finite = TRUE),
    list(what = "grid point 1 only", mod = list(gridindex = c(1L, 1L)), finite = TRUE),
    # (X beta)_i beyond the range of exp
    list(what = "lambda Inf, events", mod = list(beta = c(710, 0), status = c(1L, 1L)),
         value = NaN),
    list(what = "lambda Inf, one event", mod = list(beta = c(710, 0)), value = NaN),
    list(what = "lambda Inf, censored", mod = list(beta = c(710, 0), status = c(0L, 0L)),
         value = -Inf),
    list(what = "lambda 0, event", mod = list(beta = c(-746, 0)), value = -Inf),
    list(what = "lambda 0, censored", mod = list(beta = c(-746, 0), status = c(0L, 0L)),
         finite = TRUE, literal = NaN),
    # f = h S underflows: H about 1490
    list(what = "f 0, event", mod = c(big, list(status = c(1L, 0L))), value = -Inf),
    list(what = "f 0, censored", mod = c(big, list(status = c(0L, 0L))), finite = TRUE,
         literal = NaN),
    # prior with sd_reg = 0
    list(what = "sd 0, non-zero coefficients", mod = list(sd_reg = 0), value = -Inf),
    list(what = "sd 0, a zero coefficient", mod = list(sd_reg = 0, beta = c(0, 1)),
         value = NaN),
    list(what = "sd 0, no coefficients",
         mod = list(sd_reg = 0, nbeta = 0L, ngamma = 0L, beta = double(0),
                    gamma = double(0), X = double(0), Z = double(0)), finite = TRUE),
    list(what = "tau 0", mod = list(tau = 0), same_as = list(K = double(4))),
    list(what = "nbeta 0", mod = list(nbeta = 0L, X = double(0), beta = double(0)),
         same_as = list(beta = c(0, 0))),
    list(what = "ngamma 0", mod = list(ngamma = 0L, Z = double(0), gamma = double(0)),
         same_as = list(gamma = 0)))
  for (cs in cases) {
    case <- utils::modifyList(lp_base, cs$mod)
    v <- lp_native(case)
    expect_identical(v, lp_ref(case), info = cs$what)
    if (!is.null(cs$value)) expect_identical(v, cs$value, info = cs$what)
    if (isTRUE(cs$finite)) {
      expect_true(is.finite(v), info = cs$what)
      expect_equal(v, closed_logpost(case), tolerance = 1e-12, info = cs$what)
    }
    if (!is.null(cs$literal))
      expect_identical(lp_ref(case, literal = TRUE), cs$literal, info = cs$what)
    if (!is.null(cs$same_as))
      expect_identical(v, lp_native(utils::modifyList(lp_base, cs$same_as)),
                       info = cs$what)
  }
  # censored rows contribute exactly -lambda F, also where lambda is 0
  cens <- utils::modifyList(lp_base, list(beta = c(-746, 0), status = c(0L, 0L)))
  no_obs <- utils::modifyList(cens, list(n = 0L, status = integer(0),
                                         gridindex = integer(0)))
  expect_identical(lp_native(cens), lp_native(no_obs))
})

test_that("a tiny cumulative hazard keeps its precision where lambda is huge", {
  # H near 1e-20 and lambda near 1e30: 1 - exp(-H) is exactly 0, while
  # lambda F is near 1e10.  The exact value from the same lambda, H and h.
  exact <- function(case) with(case, {
    H <- exp(theta) * gridstep
    lambda <- exp(beta)
    F <- -expm1(-H)
    status * (log(lambda) + log(exp(theta) * exp(-H))) - lambda * F
  })
  for (st in 0:1) for (H in c(1e-20, 3e-12, 2^-27)) {
    case <- utils::modifyList(lp_unit, list(status = st, theta = log(H), K = 0, tau = 0,
                                            X = 1, beta = log(1e30), nbeta = 1L,
                                            sd_reg = Inf))
    v <- lp_native(case)
    info <- sprintf("status %d, H %g", st, H)
    expect_equal(v, exact(case), tolerance = 1e-9, info = info)
    expect_identical(v, lp_ref(case), info = info)
  }
  # from 2^-26 on the plain 1 - exp(-H) is kept, bit for bit
  for (H in c(2^-26, 1e-3, 0.7)) {
    case <- utils::modifyList(lp_unit, list(status = 0L, theta = log(H), K = 0, tau = 0))
    expect_identical(lp_native(case), -(1 - exp(-exp(log(H)))), info = H)
  }
})

test_that("grid positions outside the grid give NaN", {
  imax <- .Machine$integer.max
  bad <- list(list(gridindex = c(0L, 3L)), list(gridindex = c(1L, 4L)),
              list(gridindex = c(-1L, 1L)), list(gridindex = c(2L, imax)),
              list(gridindex = c(-imax, 2L)), list(ngrid = 0L),
              list(ngrid = -2L),
              list(ngrid = 0L, n = 0L, status = integer(0), gridindex = integer(0)),
              list(ngrid = 2L))   # gridindex 3 lies beyond a grid of 2
  for (k in seq_along(bad)) {
    case <- utils::modifyList(lp_base, bad[[k]])
    expect_identical(lp_native(case), NaN, info = k)
    expect_identical(lp_ref(case), NaN, info = k)
  }
  # without observations no grid position is read
  none <- utils::modifyList(lp_base, list(n = 0L, status = integer(0),
                                          gridindex = integer(0)))
  expect_true(is.finite(lp_native(none)))
})
