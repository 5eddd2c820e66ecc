# The stated priors of CorvaneExt: per coefficient a normal or Student's t
# prior (prior_family, prior_location, prior_scale, prior_df), and a Beta
# prior on the cure probability of a reference profile in place of the
# intercept's (cure_shape, cure_x, cure_z, cure_index).  Their log prior
# term is the R density without its normalising constant, F that of the
# likelihood to the bit, and a run of the prior alone draws from it.

# The data side without observations, nbeta long-term and ngamma short-term
# coefficients.
pr_empty <- function(nbeta = 2L, ngamma = 1L, niter = 50L, nadapt = 25L) {
  rd_inputs(double(0), integer(0), X = matrix(0, 0, nbeta), Z = matrix(0, 0, ngamma),
            nseg = 6L, ngrid = 30L, niter = niter, nadapt = nadapt, xr = 5)
}

# The R log densities less their normalising constants (prior.h).
pr_coef_ref <- function(x, co) {
  z <- (x - co$location) / co$scale
  ifelse(co$family == "normal",
         dnorm(x, co$location, co$scale, log = TRUE) + log(co$scale) + 0.5 * log(2 * pi),
         dt(z, co$df, log = TRUE) - (lgamma((co$df + 1) / 2) - lgamma(co$df / 2) -
                                       0.5 * log(co$df * pi)))
}

pr_basis <- function(d, x) {
  ncoef <- d$nseg + 3L
  matrix(.C("cubicbsplines_", as.double(x), length(x), d$xl, d$xr, d$nseg,
            B = double(length(x) * ncoef), PACKAGE = "Corvane")$B, length(x))
}

# The cure probability of the reference profile and the cure term: the
# Beta density of p without log B(a, b), and the Jacobian log(u p).
pr_cure_ref <- function(d, theta, beta, gamma, cu) {
  C <- cumsum(exp(drop(pr_basis(d, d$grid) %*% theta)) * d$gridstep)[cu$index]
  u <- exp(sum(cu$x * beta)) * (1 - exp(-C * exp(sum(cu$z * gamma))))
  p <- exp(-u)
  list(p = p, term = dbeta(p, cu$shape[1], cu$shape[2], log = TRUE) +
         lbeta(cu$shape[1], cu$shape[2]) + log(u * p))
}

# The whole stated prior term of a state in R.
pr_ref <- function(d, prior, theta, beta, gamma) {
  co <- prior$coef
  if (is.null(co)) {
    nc <- length(beta) + length(gamma)
    co <- list(family = rep("normal", nc), location = rep(0, nc), scale = rep(prior$sd, nc))
  }
  terms <- pr_coef_ref(c(beta, gamma), co)
  if (is.null(prior$cure)) return(sum(terms))
  sum(terms[-1]) + pr_cure_ref(d, theta, beta, gamma, prior$cure)$term
}

pr_coefs <- list(family = c("normal", "student_t", "student_t"), location = c(0.5, -1, 2),
                 scale = c(2, 0.5, 3), df = c(NA, 3, 30))
pr_cure <- list(shape = c(2, 5), x = c(1, 0.5), z = 0.3, index = 12L)

test_that("the stated log prior is the R density less its constants, with and without data", {
  a <- pr_empty()
  d <- ext_data(a)
  ncoef <- a$nseg + 3L
  base <- ext_prior(a)
  # the intercept's own prior_* values are not read with a cure prior
  odd <- within(pr_coefs, {location[1] <- 100; scale[1] <- 1e-3})
  priors <- list("normal and t" = c(base, list(coef = pr_coefs)),
                 "cure probability" = c(base, list(cure = pr_cure)),
                 "cure probability and per coefficient" = c(base, list(coef = odd,
                                                                       cure = pr_cure)))
  states <- withr::with_seed(9, lapply(1:3, function(k)
    list(c(rnorm(ncoef - 1L, 0, 0.5), 10), rnorm(2, 0, 0.8), rnorm(1, 0, 0.8))))
  full <- engine_fixture(n = 200L)
  dfull <- ext_data(full)
  for (nm in names(priors)) {
    pr <- priors[[nm]]
    native <- ref <- numeric(0)
    for (s in states) {
      # no observations and tau 0: the log-posterior is the prior term
      native <- c(native, ext_logpost(d, s[[1]], s[[2]], s[[3]], 0, pr))
      ref <- c(ref, pr_ref(d, pr, s[[1]], s[[2]], s[[3]]))
      # with data: the stated term in place of the normal priors of sd_reg
      change <- ext_logpost(dfull, s[[1]], s[[2]], s[[3]], 1.3, pr) -
        ext_logpost(dfull, s[[1]], s[[2]], s[[3]], 1.3, base)
      expect_equal(change, pr_ref(dfull, pr, s[[1]], s[[2]], s[[3]]) +
                     sum(c(s[[2]], s[[3]])^2) / (2 * base$sd^2), tolerance = 1e-12,
                   info = nm)
    }
    expect_lte(max(abs(native - ref)), 1e-12 * max(abs(ref)), label = nm)
    expect_lte(max(abs(diff(native) - diff(ref))), 1e-12 * max(abs(ref)), label = nm)
  }
})

test_that("the cure prior's F is the likelihood's F at that grid position, to the bit", {
  # one censored row at the reference profile: its only term is -u, with
  # beta = 0 and gamma = 0 (u = F); a cure prior with a = b = 1 then adds
  # log(u) - u
  a <- pr_empty(nbeta = 1L, ngamma = 1L)
  ncoef <- a$nseg + 3L
  theta <- withr::with_seed(2, c(rnorm(ncoef - 1L), 10))
  for (index in c(1L, 7L, 30L)) {
    one <- within(a, {
      n <- 1L; time <- 1; status <- 0L; gridindex <- index; X <- 1; Z <- 0.7
    })
    F <- -ext_logpost(ext_data(one), theta, 0, 0, 0, ext_prior(a))
    cu <- list(shape = c(1, 1), x = 1, z = 0.7, index = index)
    prior <- ext_logpost(ext_data(a), theta, 0, 0, 0, c(ext_prior(a), list(cure = cu)))
    expect_identical(rd_bits(prior), rd_bits(log(F) - F), info = index)
  }
})

# z-scores of the means of the columns of `stats` (iterations in rows),
# standard errors from 50 batch means.
pr_mc_z <- function(stats, target) {
  stats <- as.matrix(stats)
  se <- apply(stats, 2L, function(v) sd(colMeans(matrix(v, ncol = 50L))) / sqrt(50))
  (colMeans(stats) - target) / se
}

test_that("a run of the prior alone draws each coefficient from its stated prior", {
  a <- pr_empty(niter = 30000L, nadapt = 3000L)
  co <- list(family = c("normal", "student_t", "normal"), location = c(1.5, -1, 0),
             scale = c(0.7, 0.5, 2), df = c(NA, 3, NA))
  keep <- 5001:a$niter
  run <- function(prior) {
    reload_corvane()
    set.seed(12)
    asNamespace("Corvane")$.ptcm_ext_driver(
      ext_data(a), a$niter, a$nadapt, a$theta0, a$beta0, a$gamma0, a$tau0, a$delta0,
      c(a$scale_theta, 1, 1), a$Sigma, a$target, prior)
  }
  r <- run(c(ext_prior(a), list(coef = co)))
  b1 <- r$beta[1, keep]
  b2 <- r$beta[2, keep]
  qs <- c(0.1, 0.25, 0.5, 0.75, 0.9)
  below <- sapply(-1 + 0.5 * qt(qs, 3), function(q) b2 <= q)
  z <- pr_mc_z(cbind(b1, (b1 - 1.5)^2, below), c(1.5, 0.7^2, qs))
  expect_true(all(abs(z) < 4.5), info = paste(round(z, 2), collapse = " "))

  # the Beta prior on the cure probability, with theta, gamma and the
  # other slope moving too: p follows Beta(2, 5) whatever they are
  cure <- within(a, {
    ncoef <- nseg + 3L
    K <- as.double(diag(c(rep(1, ncoef - 1L), 0)))
    Sigma <- as.double(diag(ncoef - 1L) * 0.25)
    nu <- 50
  })
  r <- run(c(ext_prior(cure), list(cure = pr_cure)))
  d <- ext_data(cure)
  p <- vapply(keep, function(i)
    pr_cure_ref(d, r$theta[, i], r$beta[, i], r$gamma[, i], pr_cure)$p, 0)
  expect_gt(sd(r$theta[1, keep]), 0.1)
  expect_gt(sd(r$gamma[1, keep]), 0.1)
  below <- sapply(qbeta(qs, 2, 5), function(q) p <= q)
  z <- pr_mc_z(cbind(p, below), c(2 / 7, qs))
  expect_true(all(abs(z) < 4.5), info = paste(round(z, 2), collapse = " "))
})

test_that("a stated prior must be complete and within its range", {
  ns <- asNamespace("Corvane")
  a <- pr_empty()
  args <- ns$.ptcm_ext_args(ext_data(a), a$theta0, a$beta0, a$gamma0, a$tau0,
                            c(ext_prior(a), list(coef = pr_coefs, cure = pr_cure)))
  lp <- function(x) ns$.ptcm_ext_call(ns$C_ext_logpost, x)
  expect_true(is.finite(lp(args)))
  bad <- list(
    prior_family = list(prior_family = c("normal", "cauchy", "normal")),
    prior_family = list(prior_family = c("normal", "normal")),
    prior_location = list(prior_location = NULL),
    prior_location = list(prior_location = c(0, NA, 0)),
    prior_scale = list(prior_scale = c(1, 0, 1)),
    prior_scale = list(prior_scale = c(1, Inf, 1)),
    prior_df = list(prior_df = c(NA, NA, 30)),
    prior_df = list(prior_df = c(NA, 3, 0)),
    cure_shape = list(cure_shape = c(0, 1)),
    cure_shape = list(cure_shape = 2),
    cure_x = list(cure_x = c(0.5, 0.5)),
    cure_x = list(cure_x = c(1, NaN)),
    cure_z = list(cure_z = Inf),
    cure_index = list(cure_index = 0L),
    cure_index = list(cure_index = a$ngrid + 1L))
  for (k in seq_along(bad)) {
    e <- expect_error(lp(utils::modifyList(args, bad[[k]])), class = "corvane_input_error",
                      info = k)
    expect_identical(e$arg, names(bad)[k], info = k)
  }
  # a cure prior replaces the intercept's: there must be one
  a0 <- pr_empty(nbeta = 0L)
  args0 <- ns$.ptcm_ext_args(ext_data(a0), a0$theta0, a0$beta0, a0$gamma0, a0$tau0,
                             c(ext_prior(a0), list(cure = within(pr_cure, x <- double(0)))))
  e <- expect_error(lp(args0), "intercept", class = "corvane_input_error")
  expect_identical(e$arg, "cure_shape")
})
