# The sampler driver keeps the terms of its current state and recomputes only
# what a proposal changes; these tests hold it to the straightforward driver
# (tests/native/reference_driver.cpp: four full log-posteriors per
# iteration, dense products, a generator bracket per batch of draws) to the
# last bit of every output, and to a replay that evaluates every state with
# the library's own logpost_.

# 40 observations on (0, 5], a third of them censored, covariates in both
# parts, 6 segments, 30 grid cells.
identity_data <- function() {
  withr::with_seed(4711, {
    n <- 40L
    X <- cbind(rnorm(n), rbinom(n, 1, 0.5))
    Z <- cbind(rnorm(n), runif(n, -1, 1))
    time <- round(runif(n, 0.02, 5), 3)
    status <- rbinom(n, 1, 0.65)
  })
  list(time = time, status = status, X = X, Z = Z)
}

identity_inputs <- function(d = identity_data(), niter = 40L, nadapt = 20L, xr = 5,
                            nseg = 6L, ...) {
  rd_inputs(d$time, d$status, X = d$X, Z = d$Z, nseg = nseg, ngrid = 30L, niter = niter,
            nadapt = nadapt, xr = xr, ...)
}

# Registry-like: two categorical covariates in each part, times on a
# quarter-unit grid, so rows, grid positions and event times repeat.
categorical <- function(d) {
  d$X <- cbind(d$X[, 2], rep(0:2, length.out = 40))
  d$Z <- cbind(rep(c(0, 1), each = 20), rep(c(1, 0, 0, 1), 10))
  d$time <- ceiling(d$time * 4) / 4
  d
}

# Each case changes the data or the inputs of the basic run.
identity_cases <- list(
  "covariates in both parts" = function(d) identity_inputs(d),
  "no long-term covariates" = function(d) identity_inputs(within(d, X <- NULL)),
  "no short-term covariates" = function(d) identity_inputs(within(d, Z <- NULL)),
  "no covariates" = function(d) identity_inputs(within(d, {X <- NULL; Z <- NULL})),
  # lambda = Inf for some observations: NaN log-posteriors from the start
  "long-term factor overflows" = function(d) identity_inputs(d, beta0 = c(400, 0)),
  # lambda = 0 at half the events: -Inf log-posteriors until a wide beta
  # proposal reaches a finite one, which is then accepted
  "long-term factor underflows" = function(d)
    identity_inputs(d, beta0 = c(0, -800), scales = c(0.3, 500, 0.2)),
  "short-term factor overflows" = function(d) identity_inputs(d, gamma0 = c(0, 900)),
  # cumulative hazards below 2^-26 (F from expm1) next to lambda near 1e26
  "tiny cumulative hazards, huge long-term factor" = function(d)
    identity_inputs(d, theta0 = c(rep(-45, 8), 10), beta0 = c(0, 60)),
  "NaN long-term covariate" = function(d) { d$X[3, 1] <- NaN; identity_inputs(d) },
  "NaN short-term covariate" = function(d) { d$Z[7, 2] <- NaN; identity_inputs(d) },
  "infinite censored time" = function(d) {
    a <- identity_inputs(d); a$time[which(d$status == 0)[1]] <- Inf; a
  },
  "infinite event time" = function(d) {
    a <- identity_inputs(d); a$time[which(d$status == 1)[1]] <- Inf; a
  },
  # basis rows beyond the domain, far right rows holding small residues
  "times outside the spline domain" = function(d) {
    d$time[1:5] <- c(5.4, 6.5, 40, 1e6, -0.5); d$status[1:5] <- 1L; identity_inputs(d)
  },
  # bases narrower than the usual four columns, and all-NaN bases (dx = Inf)
  "one segment" = function(d) identity_inputs(d, nseg = 1L),
  "no segment" = function(d) identity_inputs(d, nseg = 0L),
  # an infinite coefficient: every product takes the dense order (0 x Inf).
  # With a penalty of ones, Q = +Inf and the start is NaN only through the
  # basis rows that do not reach the last segment (no data there); the
  # proposal, last coefficient 10, is finite and rejected against NaN.
  "infinite spline coefficient" = function(d) identity_inputs(d, theta0 = c(0, Inf, rep(0, 6), 10)),
  "infinite last coefficient" = function(d) {
    a <- identity_inputs(d, xr = 7, theta0 = c(rep(0.5, 8), Inf)); a$K[] <- 1; a
  },
  # with a diagonal penalty only the dense order makes Q NaN (not +Inf)
  "infinite coefficient, diagonal penalty" = function(d) {
    a <- identity_inputs(d, theta0 = c(rep(0.5, 8), Inf)); a$K <- as.double(diag(9)); a
  },
  "NaN spline coefficient" = function(d) identity_inputs(d, theta0 = c(rep(0, 5), NaN, 0, 0, 10)),
  "last spline coefficient not 10" = function(d) identity_inputs(d, theta0 = c(rep(0.1, 8), -3)),
  "status 2 counts twice" = function(d) { d$status[c(2, 5)] <- 2L; identity_inputs(d) },
  "grid position beyond the grid" = function(d) {
    a <- identity_inputs(d); a$gridindex[4] <- a$ngrid + 1L; a
  },
  "grid position 0" = function(d) { a <- identity_inputs(d); a$gridindex[9] <- 0L; a },
  "prior sd 0" = function(d) identity_inputs(d, sd_reg = 0),
  "Sigma not positive definite" = function(d) {
    a <- identity_inputs(d); S <- matrix(a$Sigma, 8); S[5, 5] <- -1; a$Sigma <- as.double(S); a
  },
  # repeated rows and tied times: the terms are formed once per distinct
  # row, pair and event time, the sums still run over the observations
  "categorical covariates, tied times" = function(d) identity_inputs(categorical(d)),
  "categorical, last observation alone" = function(d) {
    d <- categorical(d); d$X[40, ] <- c(5, 5); d$Z[40, ] <- c(-3, 0); identity_inputs(d)
  },
  # -0 and +0 rows differ in their bits, not in their terms; a NaN row
  "categorical, signed zeros" = function(d) {
    d <- categorical(d); d$X[d$X == 0][c(TRUE, FALSE)] <- -0; identity_inputs(d)
  },
  "categorical, infinite and NaN event times" = function(d) {
    d <- categorical(d); ev <- which(d$status == 1)
    a <- identity_inputs(d); a$time[ev[1:2]] <- c(Inf, NaN); a
  },
  "categorical, overflowing long-term factor" = function(d)
    identity_inputs(categorical(d), beta0 = c(0, 400)),
  "categorical, NaN short-term row" = function(d) {
    d <- categorical(d); d$Z[c(3, 9), 1] <- NaN; identity_inputs(d)
  },
  "no adaptation" = function(d) identity_inputs(d, nadapt = 4L),
  "no iterations" = function(d) identity_inputs(d, niter = 0L),
  "negative iteration count" = function(d) identity_inputs(d, niter = -3L),
  "degree other than 3" = function(d) { a <- identity_inputs(d); a$degree <- 2L; a }
)

test_that("the driver matches the straightforward driver bit for bit", {
  rd_reference()
  d <- identity_data()
  for (nm in names(identity_cases)) {
    a <- identity_cases[[nm]](d)
    ref <- rd_run(a, "reference", seed = 17)
    lib <- rd_run(a, "library", seed = 17)
    expect_true(rd_identical(ref, lib), info = nm)
    expect_identical(attr(lib, "seed"), attr(ref, "seed"), info = nm)
    expect_identical(attr(lib, "touched"), character(0), info = nm)
  }
})

test_that("the driver gives the same bits on any number of threads", {
  # 20000 observations, enough for the element-wise work to be shared:
  # continuous covariates (every observation its own term) and categorical
  # ones (terms per distinct row)
  rd_reference()
  big <- withr::with_seed(99, {
    n <- 20000L
    list(time = round(runif(n, 0.01, 5), 2), status = rbinom(n, 1, 0.6),
         X = cbind(rnorm(n), rbinom(n, 1, 0.5)), Z = cbind(rnorm(n), runif(n)))
  })
  cat_big <- within(big, {
    X <- cbind(X[, 2], sample(0:3, length(time), TRUE))
    Z <- cbind(Z[, 1] > 0, sample(0:2, length(time), TRUE))
  })
  for (d in list(continuous = big, categorical = cat_big)) {
    a <- identity_inputs(d, niter = 6L)
    ref <- rd_run(a, "reference", seed = 5)
    for (threads in c("1", "2", "8")) withr::with_envvar(c(CORVANE_NUM_THREADS = threads), {
      expect_true(rd_identical(rd_run(a, "library", seed = 5), ref), info = threads)
    })
  }
})

test_that("the cases reach the states they are meant to reach", {
  # guards the table above: a case that stopped reaching its state would
  # test nothing
  d <- identity_data()
  acc <- function(nm) matrix(rd_run(identity_cases[[nm]](d), "library")$accept, 3)
  # accepted and rejected proposals in every block
  a <- acc("covariates in both parts")
  expect_true(all(rowSums(a) > 0 & rowSums(a) < ncol(a)))
  # NaN log-posteriors reject everything; from -Inf a finite proposal is
  # accepted
  expect_true(all(acc("NaN long-term covariate") == 0))
  expect_true(all(acc("long-term factor overflows")[1, ] == 0))
  a <- acc("long-term factor underflows")
  expect_identical(a[1, 1], 0L)
  expect_true(any(a[2, ] == 1))
  # without coefficients the block's proposal is the current state
  expect_true(all(acc("no long-term covariates")[2, ] == 1))
  expect_true(all(acc("no short-term covariates")[3, ] == 1))
  # a censored infinite time changes nothing, an infinite event time gives NaN
  expect_true(rd_identical(rd_run(identity_cases[["infinite censored time"]](d), "library"),
                           rd_run(identity_inputs(d), "library")))
  expect_true(all(acc("infinite event time") == 0))
  # the non-finite coefficients reach NaN, not -Inf or a finite value
  expect_true(all(acc("infinite last coefficient") == 0))
  expect_true(is.nan(rd_run(identity_cases[["infinite coefficient, diagonal penalty"]](d),
                            "library")$tau_chain[2]))
})

test_that("no iterations draw nothing and leave R's generator state alone", {
  a <- identity_inputs(niter = 0L)
  withr::local_preserve_seed()
  rm(list = ".Random.seed", envir = globalenv())
  for (which in c("library", "reference")) {
    if (which == "reference") rd_reference()
    res <- rd_call(a, which)
    expect_false(exists(".Random.seed", envir = globalenv()), info = which)
    expect_identical(res$tau_chain, a$tau0)
  }
})

# The driver in R with every log-posterior a fresh logpost_ of the state:
# normals and gammas from R after the same seed, acceptance uniforms through
# mhstep_ from a freshly loaded library, in the driver's order.  Sums are
# formed term by term from 0, as in the library.  The running scales of the
# three blocks after each iteration come back as attribute "scales".
replay_driver <- function(a, seed) {
  native_helper()
  cv <- function(fun, ...) .C(fun, ..., NAOK = TRUE, PACKAGE = "Corvane")
  dot <- function(x, y) Reduce(`+`, x * y, 0)
  ncoef <- a$degree + a$nseg
  m <- ncoef - 1L
  L <- matrix(cv("cholesky_", L = double(m * m), m, a$Sigma)$L, m)
  K <- matrix(a$K, ncoef)
  basis <- function(x) cv("cubicbsplines_", x, length(x), a$xl, a$xr, a$nseg,
                          B = double(length(x) * ncoef))$B
  Btime <- basis(a$time)
  Bgrid <- basis(a$grid)
  lp <- function(th, be, ga, tau)
    .C("call_logpost", as.integer(a$n), as.integer(a$status), as.integer(ncoef), th, Btime,
       Bgrid, as.integer(a$ngrid), as.double(a$gridstep), as.integer(a$gridindex),
       as.double(a$K), as.double(tau), as.double(a$X), as.double(be), as.integer(a$nbeta),
       as.double(a$Z), as.double(ga), as.integer(a$ngamma), as.double(a$sd_reg), value = double(1), NAOK = TRUE, PACKAGE = "corvane_test_helper")$value
  out <- unclass(rd_prefill(a))
  reload_corvane()
  set.seed(seed)
  s <- c(a$scale_theta, a$scale_beta, a$scale_gamma)
  gain <- s
  cur <- list(a$theta0, a$beta0, a$gamma0)
  out$tau_chain[1] <- a$tau0
  out$delta_chain[1] <- a$delta0
  lpc <- lp(cur[[1]], cur[[2]], cur[[3]], a$tau0)
  step <- function(k, i, prop, lpp) {
    r <- cv("mhstep_", length(prop), cur = cur[[k]], lpc = lpc, prop, lpp, as.integer(i),
            a$nadapt, gain[k], s = s[k], a$target[k], acc = 0L)
    cur[[k]] <<- r$cur
    lpc <<- r$lpc
    s[k] <<- r$s
    out$accept[3 * (i - 1) + k] <<- r$acc
  }
  scales <- matrix(NA_real_, max(a$niter, 0), 3)
  for (i in seq_len(a$niter)) {
    eps <- rnorm(m)
    th <- c(vapply(seq_len(m), function(j) dot(L[j, ], eps), 0) * s[1] + cur[[1]][1:m], 10)
    step(1, i, th, lp(th, cur[[2]], cur[[3]], out$tau_chain[i]))
    out$theta_chain[(i - 1) * ncoef + seq_len(ncoef)] <- cur[[1]]
    Q <- dot(cur[[1]], vapply(seq_len(ncoef), function(j) dot(K[j, ], cur[[1]]), 0))
    out$tau_chain[i + 1] <- suppressWarnings(
      rgamma(1, (ncoef + a$nu) * 0.5, ((a$nu + out$delta_chain[i]) + Q) * 0.5))
    out$delta_chain[i + 1] <- suppressWarnings(
      rgamma(1, a$nu * 0.5 + a$a_delta, (a$nu * out$tau_chain[i + 1]) * 0.5 + a$b_delta))
    tau <- out$tau_chain[i + 1]
    lpc <- lp(cur[[1]], cur[[2]], cur[[3]], tau)
    be <- rnorm(a$nbeta) * s[2] + cur[[2]]
    step(2, i, be, lp(cur[[1]], be, cur[[3]], tau))
    out$beta_chain[(i - 1) * a$nbeta + seq_len(a$nbeta)] <- cur[[2]]
    ga <- rnorm(a$ngamma) * s[3] + cur[[3]]
    step(3, i, ga, lp(cur[[1]], cur[[2]], ga, tau))
    out$gamma_chain[(i - 1) * a$ngamma + seq_len(a$ngamma)] <- cur[[3]]
    scales[i, ] <- s
  }
  structure(out, scales = scales)
}

test_that("every log-posterior of a run equals logpost_ of its state", {
  d <- identity_data()
  for (nm in c("covariates in both parts", "long-term factor underflows",
               "infinite spline coefficient", "status 2 counts twice")) {
    a <- identity_cases[[nm]](d)
    lib <- rd_run(a, "library", seed = 23)
    expect_true(rd_identical(lib, replay_driver(a, seed = 23)), info = nm)
  }
  # the scales adapt from iteration 6 to nadapt - 1 and stay put otherwise
  a <- driver_fixture()
  r <- replay_driver(a, seed = 11)
  expect_true(rd_identical(r, rd_run(a, seed = 11)))
  sc <- attr(r, "scales")
  expect_true(all(sc[5, ] == c(a$scale_theta, a$scale_beta, a$scale_gamma)))
  expect_true(all(sc[6, ] != sc[5, ]))
  expect_true(all(sc[a$niter, ] == sc[a$nadapt - 1, ]))
})
