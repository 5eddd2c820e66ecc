# Plain R transcriptions of the sampler routines, written with explicit loops
# in the library's order of operations (no sum(), which accumulates in long
# double, and no %*%, which goes to BLAS), so that the native results can be
# compared bit for bit.  Also: a wrapper around mhstep_, and the small data
# set of the driver tests.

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
    F[i] <- if (!is.na(H) && H < 2^-26) -expm1(-H) else 1 - S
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
