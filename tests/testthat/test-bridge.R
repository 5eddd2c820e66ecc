# The bridge to R's generator and distribution functions, bit for bit against
# R's own functions.

test_that("rnorm_ draws what rnorm draws after the same seed, and saves the state", {
  for (k in c(1L, 2L, 25L)) {
    set.seed(42 + k)
    got <- .C("rnorm_", k, draws = double(k), PACKAGE = "Corvane")$draws
    state <- .Random.seed
    set.seed(42 + k)
    expect_identical(got, rnorm(k))
    expect_identical(state, .Random.seed)
  }
  # two calls continue one stream
  set.seed(7)
  a <- .C("rnorm_", 3L, draws = double(3), PACKAGE = "Corvane")$draws
  b <- .C("rnorm_", 2L, draws = double(2), PACKAGE = "Corvane")$draws
  set.seed(7)
  expect_identical(c(a, b), rnorm(5))
})

test_that("the routines load the state from .Random.seed, not from the last draw", {
  set.seed(31)
  saved <- .Random.seed
  ref_norm <- rnorm(4)
  ref_gamma <- rgamma(2, 1.5, rate = 0.5)
  ref_beta <- rbeta(1, 2, 3)
  # going back to a saved state by assignment: the generator itself is elsewhere
  assign(".Random.seed", saved, envir = globalenv())
  expect_identical(.C("rnorm_", 4L, draws = double(4), PACKAGE = "Corvane")$draws, ref_norm)
  expect_identical(.C("rgamma_", 2L, draws = double(2), 1.5, 0.5,
                      PACKAGE = "Corvane")$draws, ref_gamma)
  after <- .Random.seed
  assign(".Random.seed", after, envir = globalenv())
  runif(3)                                        # moves the generator, not .Random.seed
  assign(".Random.seed", after, envir = globalenv())
  .C("rndstart_", PACKAGE = "Corvane")
  b <- .C("betarnd_", value = 0, 2, 3, PACKAGE = "Corvane")$value
  .C("rndend_", PACKAGE = "Corvane")
  expect_identical(b, ref_beta)
})

test_that("rgamma_ draws with scale 1/rate, as rgamma(n, shape, rate) does", {
  cases <- list(c(2.5, 2), c(0.3, 3), c(1, 0.7), c(17, 1e-3), c(0.999, 10))
  for (i in seq_along(cases)) {
    shape <- cases[[i]][1]; rate <- cases[[i]][2]
    set.seed(300 + i)
    got <- .C("rgamma_", 6L, draws = double(6), shape, rate, PACKAGE = "Corvane")$draws
    state <- .Random.seed
    set.seed(300 + i)
    expect_identical(got, rgamma(6, shape, rate = rate))
    expect_identical(state, .Random.seed)
  }
  # one deviate advances the generator exactly as one rgamma call
  set.seed(9)
  one <- .C("rgamma_", 1L, draws = double(1), 2, 3, PACKAGE = "Corvane")$draws
  after <- rnorm(1)
  set.seed(9)
  expect_identical(c(one, after), c(rgamma(1, 2, rate = 3), rnorm(1)))
})

test_that("no draws leave R's generator state as it was and write nothing", {
  withr::local_options(CBoundsCheck = TRUE)
  for (k in c(0L, -1L, -50L)) {
    set.seed(123)
    state <- .Random.seed
    expect_identical(.C("rnorm_", k, draws = double(0), PACKAGE = "Corvane")$draws,
                     double(0))
    expect_identical(.Random.seed, state)
    expect_identical(.C("rgamma_", k, draws = double(0), 2, 0.5,
                        PACKAGE = "Corvane")$draws, double(0))
    expect_identical(.Random.seed, state)
    expect_identical(.C("rnorm_", k, draws = c(1, 2), PACKAGE = "Corvane")$draws, c(1, 2))
  }
})

test_that("single deviates inside rndstart_/rndend_ match R's generators", {
  set.seed(2024)
  .C("rndstart_", PACKAGE = "Corvane")
  z <- native_normrnd(3)
  p <- .C("poisrnd_", value = 0, 4.5, PACKAGE = "Corvane")$value
  p_big <- .C("poisrnd_", value = 0, 250, PACKAGE = "Corvane")$value
  b <- .C("betarnd_", value = 0, 2, 5, PACKAGE = "Corvane")$value
  b_small <- .C("betarnd_", value = 0, 0.4, 0.6, PACKAGE = "Corvane")$value
  g <- .C("gammarnd_", value = 0, 3, 2, PACKAGE = "Corvane")$value
  g_small <- .C("gammarnd_", value = 0, 0.5, 0.25, PACKAGE = "Corvane")$value
  .C("rndend_", PACKAGE = "Corvane")
  state <- .Random.seed

  set.seed(2024)
  expect_identical(z, rnorm(3))
  expect_identical(p, as.double(rpois(1, 4.5)))
  expect_identical(p_big, as.double(rpois(1, 250)))
  expect_identical(b, rbeta(1, 2, 5))
  expect_identical(b_small, rbeta(1, 0.4, 0.6))
  expect_identical(g, rgamma(1, 3, scale = 2))          # third argument is a scale
  expect_identical(g_small, rgamma(1, 0.5, scale = 0.25))
  expect_identical(.Random.seed, state)
})

test_that("normcdf_ is the exponential of R's log lower-tail probability", {
  cases <- rbind(c(0, 0, 1), c(1.5, 0, 1), c(-2, 1, 3), c(40, 2, 0.5), c(-40, 0, 1),
                 c(7.2, 7.2, 0.01), c(-1e-3, 0, 1e-2), c(3, 1, 2))
  for (r in seq_len(nrow(cases))) {
    x <- cases[r, 1]; mu <- cases[r, 2]; s <- cases[r, 3]
    got <- .C("normcdf_", value = 0, x, mu, s, PACKAGE = "Corvane")$value
    expect_identical(got, exp(pnorm(x, mu, s, log.p = TRUE)))
    expect_equal(got, pnorm(x, mu, s), tolerance = 1e-14)
  }
  expect_identical(.C("normcdf_", value = 0, 2.5, 2.5, 9, PACKAGE = "Corvane")$value, 0.5)
  # points where the round trip through the logarithm changes the last bits
  for (x in c(-2.5, -1.75, -6.5)) {
    got <- .C("normcdf_", value = 0, x, 0, 1, PACKAGE = "Corvane")$value
    expect_identical(got, exp(pnorm(x, log.p = TRUE)))
    expect_false(identical(got, pnorm(x)))
  }
})

test_that("gammadens_, gammacdf_ and gammaquant_ pass scale and flags to R", {
  pts <- c(0, 0.2, 1, 3.7, 40)
  pars <- rbind(c(1, 1), c(2.5, 0.4), c(0.5, 3), c(30, 0.1))
  for (r in seq_len(nrow(pars))) {
    shape <- pars[r, 1]; scale <- pars[r, 2]
    for (x in pts) {
      for (lg in c(0L, 1L)) {
        got <- .C("gammadens_", x, shape, scale, lg, value = 0, PACKAGE = "Corvane")$value
        expect_identical(got, dgamma(x, shape, scale = scale, log = as.logical(lg)))
      }
      for (lt in c(0L, 1L)) for (lp in c(0L, 1L)) {
        got <- .C("gammacdf_", x, shape, scale, lt, lp, value = 0,
                  PACKAGE = "Corvane")$value
        expect_identical(got, pgamma(x, shape, scale = scale, lower.tail = as.logical(lt),
                                     log.p = as.logical(lp)))
      }
    }
    for (p in c(0, 1e-8, 0.3, 0.5, 0.99, 1)) {
      for (lt in c(0L, 1L)) for (lp in c(0L, 1L)) {
        prob <- if (lp == 1L) log(p) else p
        got <- .C("gammaquant_", prob, shape, scale, lt, lp, value = 0,
                  NAOK = TRUE, PACKAGE = "Corvane")$value
        expect_identical(got, qgamma(prob, shape, scale = scale,
                                     lower.tail = as.logical(lt), log.p = as.logical(lp)))
      }
    }
  }
  # a nonzero flag other than 1 counts as true
  expect_identical(.C("gammadens_", 2, 3, 1, 5L, value = 0, PACKAGE = "Corvane")$value,
                   dgamma(2, 3, scale = 1, log = TRUE))
})
