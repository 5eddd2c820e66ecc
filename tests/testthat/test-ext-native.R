# The extended sampler of CorvaneExt: the right-censored sampler's chains to
# the last bit when nothing is extended, its log-posterior against the model
# written out in R, every log-posterior of an extended run against a fresh
# evaluation of its state, the argument list, the thread count, the skip of
# Corvane's uniform stream, and the library's symbol table.

ext_fixture <- function(niter = 40L) {
  withr::with_seed(4711, {
    n <- 40L
    X <- cbind(rnorm(n), rbinom(n, 1, 0.5))
    Z <- cbind(rnorm(n), runif(n, -1, 1))
    time <- round(runif(n, 0.5, 5), 3)
    status <- rbinom(n, 1, 0.65)
    entry <- ifelse(runif(n) < 0.4, round(runif(n, 0, 0.45) * time, 3), 0)
    left <- ifelse(runif(n) < 0.3, round(time * runif(n, 0, 0.8), 3), NA)
    left[which(!is.na(left))[1:2]] <- 0
    bhazard <- ifelse(runif(n) < 0.8, rexp(n, 20), 0)
  })
  a <- rd_inputs(time, status, X = X, Z = Z, nseg = 6L, ngrid = 30L, niter = niter,
                 nadapt = 20L, xr = 5)
  list(a = a, entry = entry, left = left, bhazard = bhazard)
}

no_covariates <- function(a)
  within(a, {X <- Z <- beta0 <- gamma0 <- beta_chain <- gamma_chain <- double(0)
             nbeta <- ngamma <- 0L})

# Intervals between visits at three grid positions: the interval terms are
# formed once per distinct interval.
visits <- function(d) {
  itv <- d$leftindex >= 0
  d$leftindex[itv] <- rep(c(0L, 3L, 6L), length.out = sum(itv))
  d$gridindex[itv] <- d$leftindex[itv] + 9L
  d
}

test_that("without extension the chains are those of the right-censored sampler", {
  f <- ext_fixture()
  a <- f$a
  cases <- list(
    "covariates in both parts" = a,
    "no covariates" = no_covariates(a),
    "long-term factor overflows" = within(a, beta0 <- c(400, 0)),
    "grid position beyond the grid" = within(a, gridindex[4] <- ngrid + 1L))
  for (nm in names(cases)) {
    ca <- cases[[nm]]
    lib <- rd_run(ca, "library", seed = 17)
    plain <- ext_data(ca)
    # extension inputs that extend nothing: entry at 0, no interval, rate 0
    void <- ext_data(ca, entry = rep(0, ca$n), left = rep(NA, ca$n), bhazard = rep(0, ca$n))
    for (d in list(plain, void)) {
      ext <- ext_run(ca, d, seed = 17)
      got <- list(delta_chain = ext$delta, accept = as.integer(ext$accept),
                  theta_chain = as.double(ext$theta), beta_chain = as.double(ext$beta),
                  gamma_chain = as.double(ext$gamma), tau_chain = ext$tau)
      expect_true(rd_identical(lib, got), info = nm)
      expect_identical(.Random.seed, attr(lib, "seed"), info = nm)
    }
  }
})

test_that("the extended log-posterior is the model's", {
  f <- ext_fixture()
  a <- f$a
  theta <- c(seq(-1, 0.5, length.out = 8), 0.2)
  beta <- c(0.4, -0.3)
  gamma <- c(0.2, 0.5)
  cases <- list(
    "delayed entry" = ext_data(a, entry = f$entry),
    "intervals" = ext_data(a, left = f$left),
    "background hazard" = ext_data(a, bhazard = f$bhazard),
    "all three" = ext_data(a, entry = f$entry, left = f$left, bhazard = f$bhazard),
    "right-censored" = ext_data(a))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    expect_equal(ext_logpost(d, theta, beta, gamma, 0.7, ext_prior(a)),
                 ext_ref_logpost(d, theta, beta, gamma, 0.7, a$sd_reg),
                 tolerance = 1e-12, info = nm)
  }
  # without covariates the entry and interval terms are formed once per
  # distinct grid position (pair)
  b <- no_covariates(a)
  d <- visits(ext_data(b, entry = f$entry, left = f$left))
  expect_equal(ext_logpost(d, theta, double(0), double(0), 0.7, ext_prior(a)),
               ext_ref_logpost(d, theta, double(0), double(0), 0.7, a$sd_reg),
               tolerance = 1e-12)
  # a large lambda (F(R) - F(L)) keeps the interval term finite and exact
  d <- cases[["intervals"]]
  big <- c(3, 0)
  expect_equal(ext_logpost(d, theta, big, gamma, 0.7, ext_prior(a)),
               ext_ref_logpost(d, theta, big, gamma, 0.7, a$sd_reg), tolerance = 1e-12)
  # no extension: the value of logpost_, to the bit
  ncoef <- 9L
  basis <- function(x) .C("cubicbsplines_", x, length(x), a$xl, a$xr, a$nseg,
                          B = double(length(x) * ncoef), PACKAGE = "Corvane")$B
  expect_identical(
    ext_logpost(cases[["right-censored"]], theta, beta, gamma, 0.7, ext_prior(a)),
    native_logpost(a$n, a$status, ncoef, theta, basis(a$time), basis(a$grid), a$ngrid,
                   a$gridstep, a$gridindex, a$K, 0.7, a$X, beta, 2L, a$Z, gamma, 2L,
                   a$sd_reg))
})

test_that("the interval term is exact from tiny to large lambda (F(R) - F(L))", {
  f <- ext_fixture()
  a <- f$a
  d <- ext_data(a, left = a$time * 0.7)
  theta <- c(seq(-1, 0.5, length.out = 8), 0.2)
  gamma <- c(0.2, 0.5)
  flat <- utils::modifyList(ext_prior(a), list(sd = Inf))
  # lambda = exp(b x1), x1 ~ N(0, 1): lambda (F(R) - F(L)) from about 1e-9
  # to 1e3 over the rows and the values of b, across every branch of the
  # computation
  for (b in c(-8, -2, 0, 1, 2.5, 4)) {
    beta <- c(b, 0)
    ll <- ext_ref_interval_loglik(d, theta, beta, gamma)
    expect_equal(ext_logpost(d, theta, beta, gamma, 0, flat), sum(ll), tolerance = 1e-13,
                 label = paste("b =", b))
  }
})

# The extended sampler in R with every log-posterior a fresh evaluation of the
# state: normals and gammas from R after the same seed, acceptance uniforms
# through Corvane's mhstep_ from a freshly loaded library.
ext_replay <- function(a, d, seed) {
  cv <- function(fun, ...) .C(fun, ..., NAOK = TRUE, PACKAGE = "Corvane")
  dot <- function(x, y) Reduce(`+`, x * y, 0)
  ncoef <- a$nseg + 3L
  m <- ncoef - 1L
  L <- matrix(cv("cholesky_", L = double(m * m), m, a$Sigma)$L, m)
  K <- matrix(a$K, ncoef)
  lp <- function(th, be, ga, tau) ext_logpost(d, th, be, ga, tau, ext_prior(a))
  acc <- matrix(0L, 3, a$niter)
  chains <- list(matrix(0, ncoef, a$niter), matrix(0, a$nbeta, a$niter),
                 matrix(0, a$ngamma, a$niter))
  tau <- delta <- double(a$niter + 1)
  reload_corvane()
  set.seed(seed)
  s <- gain <- c(a$scale_theta, a$scale_beta, a$scale_gamma)
  cur <- list(a$theta0, a$beta0, a$gamma0)
  tau[1] <- a$tau0
  delta[1] <- a$delta0
  lpc <- lp(cur[[1]], cur[[2]], cur[[3]], a$tau0)
  step <- function(k, i, prop, lpp) {
    r <- cv("mhstep_", length(prop), cur = cur[[k]], lpc = lpc, prop, lpp, as.integer(i),
            a$nadapt, gain[k], s = s[k], a$target[k], acc = 0L)
    cur[[k]] <<- r$cur
    lpc <<- r$lpc
    s[k] <<- r$s
    acc[k, i] <<- r$acc
    chains[[k]][, i] <<- r$cur
  }
  for (i in seq_len(a$niter)) {
    eps <- rnorm(m)
    th <- c(vapply(seq_len(m), function(j) dot(L[j, ], eps), 0) * s[1] + cur[[1]][1:m], 10)
    step(1, i, th, lp(th, cur[[2]], cur[[3]], tau[i]))
    Q <- dot(cur[[1]], vapply(seq_len(ncoef), function(j) dot(K[j, ], cur[[1]]), 0))
    tau[i + 1] <- rgamma(1, (ncoef + a$nu) * 0.5, ((a$nu + delta[i]) + Q) * 0.5)
    delta[i + 1] <- rgamma(1, a$nu * 0.5 + a$a_delta, (a$nu * tau[i + 1]) * 0.5 + a$b_delta)
    lpc <- lp(cur[[1]], cur[[2]], cur[[3]], tau[i + 1])
    be <- rnorm(a$nbeta) * s[2] + cur[[2]]
    step(2, i, be, lp(cur[[1]], be, cur[[3]], tau[i + 1]))
    ga <- rnorm(a$ngamma) * s[3] + cur[[3]]
    step(3, i, ga, lp(cur[[1]], cur[[2]], ga, tau[i + 1]))
  }
  list(theta = chains[[1]], beta = chains[[2]], gamma = chains[[3]], tau = tau,
       delta = delta, accept = acc)
}

same_bits <- function(x, y) identical(rd_bits(x), rd_bits(y))

test_that("every log-posterior of an extended run is that of its state", {
  f <- ext_fixture(niter = 30L)
  a <- f$a
  cases <- list(
    "all three" = ext_data(a, entry = f$entry, left = f$left, bhazard = f$bhazard),
    "intervals at three visit times, no covariates" = visits(ext_data(no_covariates(a),
                                                                      left = f$left)),
    "delayed entry, no covariates" = ext_data(no_covariates(a), entry = f$entry),
    "delayed entry" = ext_data(a, entry = f$entry))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    ca <- if (d$nbeta == 0L) no_covariates(a) else a
    lib <- ext_run(ca, d, seed = 23)
    ref <- ext_replay(ca, d, seed = 23)
    for (k in c("theta", "beta", "gamma", "tau", "delta"))
      expect_true(same_bits(lib[[k]], ref[[k]]), info = paste(nm, k))
    expect_identical(lib$accept, ref$accept, info = nm)
    expect_true(all(rowSums(lib$accept) > 0), info = nm)
  }
})

test_that("CorvaneExt exports only its initialisation routine", {
  so <- getLoadedDLLs()[["CorvaneExt"]][["path"]]
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  expect_identical(sub(".* ", "", out), "R_init_CorvaneExt")
})

test_that("an interrupt ends an extended run between iterations, with the draws counted", {
  skip_on_os("windows")
  out <- tempfile(fileext = ".txt")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("suppressMessages(library(Corvane, lib.loc = %s))",
            deparse(dirname(system.file(package = "Corvane")))),
    "ns <- asNamespace('Corvane')",
    "u <- seq(0.001, 1, length.out = 2000)",
    "d <- list(nseg = 1L, n = 2000L, time = u, status = rep(1:0, 1000), X = double(0),",
    "          Z = double(0), nbeta = 0L, ngamma = 0L, xl = 0, xr = 1, ngrid = 50L,",
    "          grid = (1:50 - 0.5) / 50, gridindex = as.integer(ceiling(u * 50)),",
    "          gridstep = 0.02, K = diag(4), entryindex = rep(1L, 2000))",
    "writeLines('running', commandArgs(TRUE))",
    "r <- tryCatch(ns$.ptcm_ext_driver(d, 2e6, 0L, c(rep(0, 3), 10), double(0), double(0),",
    "  1, 1, c(0.1, 0.1, 0.1), diag(3), c(0.25, 0.3, 0.3),",
    "  list(nu = 2, a_delta = 1, b_delta = 1e-4, sd = 10)),",
    "  corvane_interrupt = function(e) e)",
    "writeLines(c(class(r)[1], r$iterations, ns$.ptcm_stream_position()), commandArgs(TRUE))"),
    script)
  skip_if_not(nzchar(Sys.which("Rscript")))
  cmd <- sprintf("%s %s %s > /dev/null 2>&1 & echo $!", shQuote(file.path(R.home("bin"), "Rscript")),
                 shQuote(script), shQuote(out))
  pid <- as.integer(system(cmd, intern = TRUE))
  on.exit(tools::pskill(pid), add = TRUE)  # a run the interrupt missed
  for (k in 1:100) if (file.exists(out)) break else Sys.sleep(0.1)
  Sys.sleep(1)
  tools::pskill(pid, tools::SIGINT)
  for (k in 1:100) {
    res <- if (file.exists(out)) readLines(out) else character(0)
    if (length(res) == 3L) break
    Sys.sleep(0.1)
  }
  expect_identical(res[1], "corvane_interrupt")
  done <- as.numeric(res[2])
  expect_true(done > 0 && done < 2e6)
  expect_identical(as.numeric(res[3]), 3 * done)
})

test_that("the argument list is read by name, each element checked under its name", {
  ns <- asNamespace("Corvane")
  f <- ext_fixture()
  a <- f$a
  d <- ext_data(a, entry = f$entry)
  args <- ns$.ptcm_ext_args(d, a$theta0, a$beta0, a$gamma0, a$tau0, ext_prior(a))
  lp <- function(x) ns$.ptcm_ext_call(ns$C_ext_logpost, x)
  # no element is read by its position
  expect_identical(lp(rev(args)), lp(args))
  drop <- function(nm) args[setdiff(names(args), nm)]
  set <- function(...) utils::modifyList(args, list(...))
  cases <- list(
    "`time` is missing" = drop("time"),
    "`tau0` is missing" = drop("tau0"),
    "`status` must be of type integer" = set(status = as.double(args$status)),
    "`X` has 79 elements, 80 needed" = set(X = args$X[-1]),
    "`theta0` has 8 elements, 9 needed" = set(theta0 = args$theta0[-1]),
    "`entryindex` has 1 elements, 40 needed" = set(entryindex = 1L),
    "`threads` must be a whole number from 1 to 256" = set(threads = 0L),
    "`threads` must be a whole number from 1 to 256" = set(threads = NA_integer_),
    "`nseg` must be at least -1" = set(nseg = -2L),
    "`engine` must be \"exact\", \"grouped\" or \"fast\"" = set(engine = "quick"),
    "`engine` must be \"exact\", \"grouped\" or \"fast\"" = set(engine = 1L),
    "the arguments must be a named list" = unname(args))
  for (k in seq_along(cases)) {
    e <- expect_error(lp(cases[[k]]), names(cases)[k], fixed = TRUE,
                      class = "corvane_input_error", info = names(cases)[k])
    # the condition names the element (none for a list without names)
    arg <- if (grepl("^`", names(cases)[k])) sub("^`([^`]+)`.*", "\\1", names(cases)[k])
    expect_identical(e$arg, arg, info = names(cases)[k])
  }
  # a run reads its own elements too; R is left without any frame of the
  # library (a plain .Call returns the status, raises nothing)
  expect_error(ns$.ptcm_ext_call(ns$C_ext_sampler, args), "`niter` is missing", fixed = TRUE,
               class = "corvane_input_error")
  expect_s3_class(.Call(ns$C_ext_sampler, args), "corvane_ext_status")
})

test_that("a skip of the stream moves it as far as driver iterations do, R's generator untouched", {
  ns <- asNamespace("Corvane")
  a <- ext_fixture(niter = 20L)$a
  # skips (counts of uniforms, one call each) and the driver iterations that
  # draw as many
  cases <- list(list(skips = 0, iters = 0L), list(skips = 3, iters = 1L),
                list(skips = c(1, 2, 18), iters = 7L), list(skips = 3 * 250, iters = 250L))
  for (cs in cases) {
    info <- paste(cs$skips, collapse = "+")
    reload_corvane()
    set.seed(99)
    if (cs$iters > 0) rd_call(within(a, niter <- cs$iters), "library")
    set.seed(5)
    after_run <- rd_call(a, "library")

    reload_corvane()
    set.seed(99)
    seed <- .Random.seed
    pos <- ns$.ptcm_stream_position()
    for (k in cs$skips) ns$.ptcm_native_skip_uniforms(k)
    expect_identical(.Random.seed, seed, info = info)
    expect_identical(ns$.ptcm_stream_position(), pos, info = info)
    set.seed(5)
    expect_true(rd_identical(rd_call(a, "library"), after_run), info = info)
  }
  for (bad in list(-3, 1.5, NA_real_, Inf, 2^54, NA_integer_, "3", c(3, 3)))
    expect_error(ns$.ptcm_ext_call(ns$C_ext_skip_uniforms, bad),
                 "`count` must be a whole number", class = "corvane_input_error",
                 info = deparse(bad))
})

# Continuous covariates on 20 000 rows with delayed entry: every row is its
# own level, so the term arrays are long enough for threads to join.
ext_threads_data <- function(niter) {
  withr::with_seed(8, {
    n <- 20000L
    time <- round(runif(n, 0.05, 5), 4)
    status <- rbinom(n, 1, 0.6)
    X <- cbind(rnorm(n))
    Z <- cbind(rnorm(n))
    entry <- ifelse(runif(n) < 0.3, time * runif(n, 0, 0.5), 0)
  })
  a <- rd_inputs(time, status, X = X, Z = Z, nseg = 6L, ngrid = 50L, niter = niter,
                 nadapt = 6L, xr = 5)
  list(a = a, d = ext_data(a, entry = entry))
}

test_that("the thread count of the argument list changes no bit of the chains", {
  w <- ext_threads_data(niter = 12L)
  runs <- lapply(c(1L, 3L, 8L), function(k) ext_run(w$a, w$d, seed = 2, threads = k))
  for (r in runs[-1])
    for (k in setdiff(names(r), "engine"))
      expect_true(same_bits(r[[k]], runs[[1]][[k]]), info = k)
  expect_true(all(rowSums(runs[[1]]$accept) > 0))
})

test_that("an extended run starts the threads the argument list asks for", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_not(file.exists("/proc/self/status"))
  lib <- deparse(dirname(system.file(package = "Corvane")))
  # the largest thread count of a child running a long extended run (40000
  # distinct long-term rows: enough terms for 4 threads)
  peak <- function(threads) {
    out <- tempfile(fileext = ".txt")
    script <- tempfile(fileext = ".R")
    writeLines(c(
      sprintf("suppressMessages(library(Corvane, lib.loc = %s))", lib),
      "ns <- asNamespace('Corvane')",
      "n <- 40000L",
      "set.seed(1)",
      "u <- runif(n, 0.01, 1)",
      "d <- list(nseg = 1L, n = n, time = u, status = rep(1:0, n / 2), X = rnorm(n),",
      "          Z = double(0), nbeta = 1L, ngamma = 0L, xl = 0, xr = 1, ngrid = 50L,",
      "          grid = (1:50 - 0.5) / 50, gridindex = as.integer(ceiling(u * 50)),",
      "          gridstep = 0.02, K = diag(4), entryindex = rep(1L, n))",
      "writeLines('running', commandArgs(TRUE))",
      sprintf("ns$.ptcm_ext_driver(d, 1e6, 0L, c(0, 0, 0, 10), 0, double(0), 1, 1,
        c(0.1, 0.1, 0.1), diag(3), c(0.25, 0.3, 0.3),
        list(nu = 2, a_delta = 1, b_delta = 1e-4, sd = 10), threads = %dL)", threads)),
      script)
    cmd <- sprintf("%s %s %s > /dev/null 2>&1 & echo $!",
                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script), shQuote(out))
    pid <- as.integer(system(cmd, intern = TRUE))
    on.exit(tools::pskill(pid), add = TRUE)
    for (k in 1:100) if (file.exists(out)) break else Sys.sleep(0.1)
    status <- sprintf("/proc/%d/status", pid)
    seen <- 0L
    for (k in 1:20) {
      Sys.sleep(0.05)
      line <- grep("^Threads:", tryCatch(readLines(status), error = function(e) ""), value = TRUE)
      if (length(line)) seen <- max(seen, as.integer(sub("^Threads:\\s*", "", line)))
    }
    seen
  }
  one <- peak(1L)
  expect_true(one >= 1L)
  expect_identical(peak(4L) - one, 3L)
  # never more threads than the cores the process may run on
  cores <- suppressWarnings(as.integer(system("nproc", intern = TRUE)))
  skip_if(length(cores) != 1L || is.na(cores), "nproc not available")
  expect_lte(peak(256L) - one, cores - 1L)
})

test_that("the block table gives the blocks of an iteration, a row of accept and a uniform each", {
  ns <- asNamespace("Corvane")
  b <- ns$.ptcm_ext_blocks()
  expect_identical(b, list(name = c("spline", "longterm", "shortterm"),
                           uniforms = c(1L, 1L, 1L)))
  a <- ext_fixture(niter = 4L)$a
  r <- ns$.ptcm_ext_driver(ext_data(a), a$niter, a$nadapt, a$theta0, a$beta0, a$gamma0,
                           a$tau0, a$delta0, c(a$scale_theta, a$scale_beta, a$scale_gamma),
                           a$Sigma, a$target, ext_prior(a))
  expect_identical(dim(r$accept), c(length(b$name), a$niter))
})
