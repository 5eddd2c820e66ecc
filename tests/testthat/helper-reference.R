# Plain R transcriptions of the sampler routines, written with explicit loops
# in the library's order of operations (no sum(), which accumulates in long
# double, and no %*%, which goes to BLAS), so that the native results can be
# compared bit for bit.  Also: wrappers around the native routines, a way to
# put the library's own uniform generator back at its load-time seed, and the
# small data set of the driver tests.

# ---------------------------------------------------------------------------
# Matrix-vector product as the library's matmul forms it: element i is
# summed from +0 over n = 1..k, each product rounded before it is added.
ref_matvec <- function(A, r, k, v) {
  r <- max(r, 0)
  out <- numeric(r)
  for (i in seq_len(r)) {
    s <- 0
    for (j in seq_len(k)) s <- s + A[i + (j - 1) * r] * v[j]
    out[i] <- s
  }
  out
}

# The log-posterior of the cure model.  A censored observation contributes
# exactly -lambda_i F_i; a grid position outside 1..ngrid, or ngrid < 1,
# gives NaN.  With literal = TRUE the status enters the log terms only as a
# factor (status 0 times a log of 0 or Inf then gives NaN); for every finite
# value the two forms agree bit for bit.
ref_logpost <- function(n, status, ncoef, theta, Btime, Bgrid, ngrid, gridstep,
                        gridindex, K, tau, X, beta, nbeta, Z, gamma, ngamma,
                        sd_reg, literal = FALSE) {
  n <- max(n, 0)
  if (ngrid < 1) return(NaN)
  for (i in seq_len(n)) if (gridindex[i] < 1 || gridindex[i] > ngrid) return(NaN)
  eta <- ref_matvec(Btime, n, ncoef, theta)
  w <- ref_matvec(Z, n, ngamma, gamma)
  bg <- ref_matvec(Bgrid, ngrid, ncoef, theta)
  xb <- ref_matvec(X, n, nbeta, beta)
  Kt <- ref_matvec(K, ncoef, ncoef, theta)
  h <- numeric(n)
  for (i in seq_len(n)) h[i] <- exp(eta[i]) * exp(w[i])
  C <- numeric(ngrid)
  for (k in seq_len(ngrid)) {
    g <- exp(bg[k]) * gridstep
    C[k] <- if (k == 1) g else C[k - 1] + g
  }
  F <- f <- lambda <- numeric(n)
  for (i in seq_len(n)) {
    H <- C[gridindex[i]] * exp(w[i])
    S <- exp(-H)
    F[i] <- 1 - S
    f[i] <- h[i] * S
    lambda[i] <- exp(xb[i])
  }
  L1 <- 0; L2 <- 0; L3 <- 0
  for (i in seq_len(n)) L3 <- L3 - lambda[i] * F[i]
  for (i in seq_len(n)) if (literal || status[i] != 0)
    L1 <- L1 + log(lambda[i]) * as.double(status[i])
  for (i in seq_len(n)) if (literal || status[i] != 0)
    L2 <- L2 + log(f[i]) * as.double(status[i])
  Q <- 0
  for (j in seq_len(ncoef)) Q <- Q + theta[j] * Kt[j]
  pen <- (Q * tau) * 0.5
  prior <- 0
  divisor <- sd_reg * sd_reg + sd_reg * sd_reg
  for (j in seq_len(nbeta)) prior <- prior - (beta[j] * beta[j]) / divisor
  for (j in seq_len(ngamma)) prior <- prior - (gamma[j] * gamma[j]) / divisor
  prior + ((L2 + (L1 + L3)) - pen)
}

# ---------------------------------------------------------------------------
# The library's own uniform generator: two 32-bit KISS generators, high and
# low half of a 64-bit value whose top 53 bits make the uniform.  Words are
# doubles holding unsigned 32-bit integers; products stay below 2^53 so every
# step is exact, and XOR works on 16-bit halves.
u32_xor <- function(a, b) {
  hi <- bitwXor(as.integer(a %/% 65536), as.integer(b %/% 65536))
  lo <- bitwXor(as.integer(a %% 65536), as.integer(b %% 65536))
  hi * 65536 + lo
}
u32_shl <- function(a, s) (a * 2^s) %% 2^32
u32_shr <- function(a, s) a %/% 2^s

kiss_advance <- function(w) {
  w[1] <- (69069 * w[1] + 1327217885) %% 2^32
  t <- u32_xor(w[2], u32_shl(w[2], 13))
  t <- u32_xor(t, u32_shr(t, 17))
  t <- u32_xor(t, u32_shl(t, 5))
  w[2] <- t
  w[3] <- 18000 * (w[3] %% 65536) + u32_shr(w[3], 16)
  w[4] <- 30903 * (w[4] %% 65536) + u32_shr(w[4], 16)
  list(state = w, out = (w[1] + w[2] + u32_shl(w[3], 16) + w[4]) %% 2^32)
}

# A fresh stream at the load-time seed; $next_u() returns the next uniform.
kiss_stream <- function() {
  g1 <- c(123456789, 362436069, 521288629, 316191069)
  g2 <- c(987654321, 458629013, 582859209, 438195021)
  count <- 0
  list(
    next_u = function() {
      a <- kiss_advance(g1); g1 <<- a$state
      b <- kiss_advance(g2); g2 <<- b$state
      count <<- count + 1
      (a$out * 2^21 + b$out %/% 2^11) / 2^53
    },
    drawn = function() count
  )
}

# ---------------------------------------------------------------------------
# One adaptive Metropolis decision, u being the uniform of this call.
ref_mhstep <- function(nblock, current, lp_current, proposal, lp_proposal, iter,
                       nadapt, gain, propscale, target_rate, u) {
  diff <- lp_proposal - lp_current
  alpha <- if (!is.na(diff) && diff > 0) 1 else if (!is.na(diff) && diff < -10) 0 else exp(diff)
  force(u)  # the uniform is drawn on every call, whatever alpha is
  accepted <- 0L
  if (!is.na(alpha) && alpha >= u) {
    for (j in seq_len(max(nblock, 0))) current[j] <- proposal[j]
    lp_current <- lp_proposal
    accepted <- 1L
  }
  if (5L < iter && iter < nadapt) {
    old <- propscale
    new <- ((alpha - target_rate) * gain) / sqrt(as.double(iter)) + old
    if (is.na(new)) new <- old
    propscale <- if (!is.na(new) && new < 0) 0.9 * old else new
  }
  list(current = current, lp_current = lp_current, propscale = propscale,
       accepted = accepted, alpha = alpha)
}

native_mhstep <- function(nblock, current, lp_current, proposal, lp_proposal,
                          iter, nadapt, gain, propscale, target_rate) {
  r <- .C("mhstep_", as.integer(nblock), current = as.double(current),
          lp_current = as.double(lp_current), proposal = as.double(proposal),
          lp_proposal = as.double(lp_proposal), as.integer(iter),
          as.integer(nadapt), gain = as.double(gain),
          propscale = as.double(propscale), target_rate = as.double(target_rate),
          accepted = -1L, NAOK = TRUE, PACKAGE = "Corvane")
  r[c("current", "lp_current", "proposal", "lp_proposal", "gain", "propscale",
      "target_rate", "accepted")]
}

# Unloads and reloads the library, which puts its own uniform generator back
# at the load-time seed.  The library is found again by name afterwards.
reload_corvane <- function() {
  path <- getLoadedDLLs()[["Corvane"]][["path"]]
  dyn.unload(path)
  dyn.load(path)
  invisible(path)
}

# ---------------------------------------------------------------------------
# The sampler driver.  `a` is a named list with the driver's arguments; the
# output arrays are passed in prefilled with `fill` so that untouched
# elements show.
driver_outputs <- function(a, fill = -777) {
  niter <- max(a$niter, 0)
  ncoef <- a$degree + a$nseg
  list(delta_chain = rep(fill, niter + 1), tau_chain = rep(fill, niter + 1),
       accept = rep(-7L, 3 * niter),
       theta_chain = rep(fill, max(ncoef, 0) * niter),
       beta_chain = rep(fill, max(a$nbeta, 0) * niter),
       gamma_chain = rep(fill, max(a$ngamma, 0) * niter))
}

driver_args <- c("degree", "nseg", "n", "time", "status", "X", "Z", "nbeta",
                 "ngamma", "xl", "xr", "ngrid", "grid", "gridindex", "gridstep",
                 "niter", "nadapt", "nu", "delta0", "delta_chain", "a_delta",
                 "b_delta", "scale_theta", "scale_beta", "scale_gamma", "theta0",
                 "beta0", "gamma0", "sd_reg", "target", "accept", "theta_chain",
                 "beta_chain", "gamma_chain", "Sigma", "tau0", "tau_chain", "K")
driver_ints <- c("degree", "nseg", "n", "status", "nbeta", "ngamma", "ngrid",
                 "gridindex", "niter", "nadapt", "accept")

# Calls promtimerightcensoring_ and returns every argument after the call.
# Each output array is passed `pad` elements longer than its extent, filled
# like the rest; $pad_intact tells whether the call left that tail alone, and
# the outputs are returned without it.
native_driver <- function(a, fill = -777, pad = 3L) {
  outs <- driver_outputs(a, fill)
  extent <- lengths(outs)
  padding <- function(v) rep(if (is.integer(v)) -7L else fill, pad)
  a <- utils::modifyList(a, lapply(outs, function(v) c(v, padding(v))))
  args <- lapply(driver_args, function(nm) {
    if (nm %in% driver_ints) as.integer(a[[nm]]) else as.double(a[[nm]])
  })
  names(args) <- driver_args
  r <- do.call(.C, c("promtimerightcensoring_", args, NAOK = TRUE, PACKAGE = "Corvane"))
  r$pad_intact <- TRUE
  for (nm in names(outs)) {
    tail <- r[[nm]][extent[[nm]] + seq_len(pad)]
    if (!identical(tail, padding(outs[[nm]]))) r$pad_intact <- FALSE
    r[[nm]] <- r[[nm]][seq_len(extent[[nm]])]
  }
  r
}

# The driver in R: the same set-up, the same steps and the same order of
# draws, normals and gammas from rnorm() and rgamma() and the acceptance
# uniforms from `stream` (a kiss_stream()).  The bases and the Cholesky
# factor come from the library's own routines.
ref_driver <- function(a, stream, fill = -777) {
  out <- driver_outputs(a, fill)
  ncoef <- a$degree + a$nseg
  niter <- a$niter
  out$tau_chain[1] <- a$tau0
  out$delta_chain[1] <- a$delta0
  if (a$degree != 3) {
    for (i in seq_len(max(niter, 0))) {
      out$tau_chain[i + 1] <- NaN
      out$delta_chain[i + 1] <- NaN
    }
    out$accept[] <- 0L
    out$theta_chain[] <- NaN
    out$beta_chain[] <- NaN
    out$gamma_chain[] <- NaN
    return(out)
  }
  m <- ncoef - 1
  L <- .C("cholesky_", L = double(m * m), as.integer(m), as.double(a$Sigma),
          PACKAGE = "Corvane")$L
  s <- c(a$scale_theta, a$scale_beta, a$scale_gamma)
  Bgrid <- .C("cubicbsplines_", as.double(a$grid), as.integer(a$ngrid),
              as.double(a$xl), as.double(a$xr), as.integer(a$nseg),
              B = double(a$ngrid * ncoef), PACKAGE = "Corvane")$B
  Btime <- .C("cubicbsplines_", as.double(a$time), as.integer(a$n),
              as.double(a$xl), as.double(a$xr), as.integer(a$nseg),
              B = double(a$n * ncoef), PACKAGE = "Corvane")$B
  theta <- as.double(a$theta0)
  beta <- as.double(a$beta0)
  gamma <- as.double(a$gamma0)
  lp <- function(th, be, ga, tau)
    ref_logpost(a$n, a$status, ncoef, th, Btime, Bgrid, a$ngrid, a$gridstep,
                a$gridindex, a$K, tau, a$X, be, a$nbeta, a$Z, ga, a$ngamma,
                a$sd_reg)
  lp_current <- lp(theta, beta, gamma, out$tau_chain[1])
  trace <- list()
  for (i in seq_len(max(niter, 0))) {
    # spline block
    eps <- rnorm(m)
    Leps <- ref_matvec(L, m, m, eps)
    prop <- theta
    for (j in seq_len(m)) prop[j] <- Leps[j] * s[1] + theta[j]
    prop[ncoef] <- 10
    r <- ref_mhstep(ncoef, theta, lp_current, prop,
                    lp(prop, beta, gamma, out$tau_chain[i]), i, a$nadapt,
                    a$scale_theta, s[1], a$target[1], stream$next_u())
    theta <- r$current; lp_current <- r$lp_current; s[1] <- r$propscale
    out$accept[3 * (i - 1) + 1] <- r$accepted
    out$theta_chain[(i - 1) * ncoef + seq_len(ncoef)] <- theta
    # smoothing precision and its rate
    Kt <- ref_matvec(a$K, ncoef, ncoef, theta)
    Q <- 0
    for (j in seq_len(ncoef)) Q <- Q + theta[j] * Kt[j]
    # (a non-finite shape or rate gives NaN without a draw, as in the library;
    # only R warns about it)
    out$tau_chain[i + 1] <- suppressWarnings(
      rgamma(1, shape = (as.double(ncoef) + a$nu) * 0.5,
             rate = ((a$nu + out$delta_chain[i]) + Q) * 0.5))
    out$delta_chain[i + 1] <- suppressWarnings(
      rgamma(1, shape = a$nu * 0.5 + a$a_delta,
             rate = (a$nu * out$tau_chain[i + 1]) * 0.5 + a$b_delta))
    tau <- out$tau_chain[i + 1]
    lp_current <- lp(theta, beta, gamma, tau)
    # long-term block
    eps <- rnorm(a$nbeta)
    prop <- beta
    for (j in seq_len(a$nbeta)) prop[j] <- eps[j] * s[2] + beta[j]
    r <- ref_mhstep(a$nbeta, beta, lp_current, prop, lp(theta, prop, gamma, tau),
                    i, a$nadapt, a$scale_beta, s[2], a$target[2], stream$next_u())
    beta <- r$current; lp_current <- r$lp_current; s[2] <- r$propscale
    out$accept[3 * (i - 1) + 2] <- r$accepted
    out$beta_chain[(i - 1) * a$nbeta + seq_len(a$nbeta)] <- beta
    # short-term block
    eps <- rnorm(a$ngamma)
    prop <- gamma
    for (j in seq_len(a$ngamma)) prop[j] <- eps[j] * s[3] + gamma[j]
    r <- ref_mhstep(a$ngamma, gamma, lp_current, prop, lp(theta, beta, prop, tau),
                    i, a$nadapt, a$scale_gamma, s[3], a$target[3], stream$next_u())
    gamma <- r$current; lp_current <- r$lp_current; s[3] <- r$propscale
    out$accept[3 * (i - 1) + 3] <- r$accepted
    out$gamma_chain[(i - 1) * a$ngamma + seq_len(a$ngamma)] <- gamma
    trace[[i]] <- s
  }
  out$scales <- do.call(rbind, trace)
  out
}

# ---------------------------------------------------------------------------
# A small data set with covariates in both parts: 30 observations on [0, 4],
# spline domain [0, 5] in 5 segments (the last one beyond the data), a grid
# of 20 midpoints, second-order difference penalty.
driver_fixture <- function(niter = 40L, nadapt = 25L) {
  withr::with_seed(20240611, {
    n <- 30L
    X <- cbind(1, rnorm(n))
    Z <- cbind(rbinom(n, 1, 0.5))
    time <- round(runif(n, 0.05, 3.95), 3)
    status <- rbinom(n, 1, 0.6)
  })
  ngrid <- 20L
  gridstep <- 4 / ngrid
  nseg <- 5L
  K <- .C("penmat_", 3L, nseg, 2L, K = double(64), PACKAGE = "Corvane")$K
  Sigma <- 0.04 * (0.7 * diag(7) + 0.3)
  list(degree = 3L, nseg = nseg, n = n, time = time, status = status,
       X = as.vector(X), Z = as.vector(Z), nbeta = 2L, ngamma = 1L,
       xl = 0, xr = 5, ngrid = ngrid, grid = (seq_len(ngrid) - 0.5) * gridstep,
       gridindex = as.integer(ceiling(time / gridstep)), gridstep = gridstep,
       niter = niter, nadapt = nadapt, nu = 2, delta0 = 0.5, a_delta = 1,
       b_delta = 0.01, scale_theta = 1, scale_beta = 0.6, scale_gamma = 0.8,
       theta0 = c(-1.5, -1.2, -1, -0.8, -0.7, -0.6, -0.5, 10),
       beta0 = c(0.3, 0), gamma0 = 0, sd_reg = 10,
       target = c(0.3, 0.4, 0.45), Sigma = as.vector(Sigma), tau0 = 1,
       K = K)
}

# The chains of a native or reference run, for comparison.
driver_result <- function(r) {
  r[c("delta_chain", "tau_chain", "accept", "theta_chain", "beta_chain",
      "gamma_chain")]
}
