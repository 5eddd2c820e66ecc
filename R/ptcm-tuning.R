# The pilot runs that tune the sampler: the proposal covariance of the
# spline block (from the pilots' draws, or from the curvature of the
# log-posterior on large data), on large data those of the long-term and
# short-term blocks (from the curvature), and the proposal scales.

# Proposal covariance from spline draws (rows = draws): the sample
# covariance of the first ncoef - 1 coefficients, symmetrised and made
# positive definite by raising every eigenvalue to at least `floor` times
# the largest.
.ptcm_sigma <- function(theta_draws, floor) {
  m <- ncol(theta_draws) - 1L
  Y <- t(theta_draws[, seq_len(m), drop = FALSE])
  .ptcm_pd(.ptcm_covariance(Y), floor)
}

.ptcm_pd <- function(V, floor) {
  m <- nrow(V)
  if (any(!is.finite(V))) return(diag(m) * 0.01)
  V <- (V + t(V)) / 2
  e <- eigen(V, symmetric = TRUE)
  top <- max(e$values[1L], 1e-12)
  vals <- pmax(e$values, top * floor)
  V <- e$vectors %*% (vals * t(e$vectors))
  (V + t(V)) / 2
}

# New proposal scale from the acceptance rate `acc` observed at scale `s`:
# for a random-walk Metropolis step on a near-Gaussian target the
# acceptance rate is about 2 * pnorm(-c * s) for some c, so the scale that
# hits `target` is s * qnorm(target / 2) / qnorm(acc / 2).  The change is
# limited to a factor of 10 either way.
.ptcm_rescale <- function(s, acc, target, nobs) {
  acc <- min(max(acc, 0.5 / nobs), 1 - 0.5 / nobs)
  ratio <- stats::qnorm(target / 2) / stats::qnorm(acc / 2)
  s * min(max(ratio, 0.1), 10)
}

# One pilot run of `np` iterations from `state` with a fixed kernel, as a
# sequence of driver calls of at most `seglen` iterations each: the draws
# are those of one long call, but only the second part that the tuning
# uses is kept (the spline draws after the first fifth, thinned to at most
# `max_rows` rows) and the states at `picks`, so that memory stays small
# whatever the length of the run.  `setup`: the run set-up (or the
# data side as one list); `threads`, the thread count of the calls (NULL:
# the run's).
.ptcm_pilot_run <- function(setup, np, state, scales, Sigma, target, prior, seglen,
                            picks = integer(0), max_rows = 50000, blocks = NULL,
                            threads = NULL) {
  setup <- .ptcm_as_setup(setup)
  half_from <- floor(np / 5) + 1
  nhalf <- np - half_from + 1
  step <- max(1, ceiling(nhalf / max_rows))
  rows <- seq.int(half_from, np, by = step)
  theta <- matrix(0, length(rows), .ptcm_block(.ptcm_setup_parameters(setup), "theta")$size)
  acc <- double(length(.ptcm_moves()))
  ok <- TRUE
  starts <- vector("list", length(picks))
  done <- 0
  while (done < np) {
    len <- min(seglen, np - done)
    res <- .ptcm_driver_counted(setup, len, 0L, state$theta, state$beta, state$gamma,
                                state$tau, state$delta, scales, Sigma, target, prior,
                                threads = threads, blocks = blocks)
    it <- done + seq_len(len)
    ok <- ok && all(is.finite(res$theta)) && all(is.finite(res$beta)) &&
      all(is.finite(res$gamma))
    acc <- acc + rowSums(res$accept[, it >= half_from, drop = FALSE])
    hit <- match(rows, it, 0L)
    theta[which(hit > 0L), ] <- t(res$theta[, hit[hit > 0L], drop = FALSE])
    for (j in which(picks %in% it)) {
      k <- picks[j] - done
      starts[[j]] <- list(theta = res$theta[, k], beta = res$beta[, k], gamma = res$gamma[, k],
                          tau = res$tau[k + 1L], delta = res$delta[k + 1L])
    }
    state <- list(theta = res$theta[, len], beta = res$beta[, len], gamma = res$gamma[, len],
                  tau = res$tau[len + 1L], delta = res$delta[len + 1L])
    done <- done + len
  }
  list(accept = acc / nhalf, theta = theta, nhalf = nhalf, ok = ok, state = state,
       starts = starts)
}

# Pilot runs in this process.  Every run starts where the last one ended,
# runs without adaptation at known scales, and hands on the covariance of
# its spline draws and the scales corrected by its acceptance rates.
# Returns the tuned Sigma and scales, the states to start chains from, and
# the time per iteration; with `curvature`, also the proposal covariances
# of the long-term and short-term blocks (`blocks`, see
# .ptcm_curvature_blocks()).  Large data with delayed entry, intervals or
# a background hazard, whose curvature in these blocks has no closed form
# here, take them from a numerical Hessian (.ptcm_numeric_blocks()) after
# each pilot run, so that the later runs tune their scales.  NULL
# otherwise (small data: independent steps).  The pilot runs take the
# run set-up's pilot thread count (run$pilot_threads, else
# run$threads).
.ptcm_tune <- function(setup, start, prior, control, nchains,
                       seglen = .ptcm_segment_length(setup), runs = control$pilot_runs,
                       curvature = FALSE) {
  setup <- .ptcm_as_setup(setup)
  threads <- setup$run$pilot_threads %||% setup$run$threads
  d <- setup$data
  target <- control$target
  m <- .ptcm_block(.ptcm_setup_parameters(setup), "theta")$free
  Sigma <- diag(m) * 0.05
  scales <- c(theta = 2.38 / sqrt(m),
              beta = 2.38 / sqrt(d$nbeta) / sqrt(max(1, sum(d$status))),
              gamma = if (d$ngamma) 2.38 / sqrt(d$ngamma) / sqrt(max(1, sum(d$status))) else 0.1)
  state <- start
  t0 <- proc.time()[["elapsed"]]
  niter_done <- 0
  history <- list()
  blocks <- NULL
  hessian_blocks <- !curvature && .ptcm_is_extended(d) && d$n >= .ptcm_large_n
  for (r in seq_len(runs)) {
    # Each run is twice as long as the one before: the covariance of the
    # spline block needs many draws, since its chain moves slowly.
    np <- as.integer(control$pilot_iter * 2^(r - 1L))
    # Chains start from states spread over the second half of the last pilot.
    picks <- if (r == runs)
      rep_len(unique(round(seq(floor(np / 2) + 1, np, length.out = nchains))), nchains)
    else integer(0)
    res <- .ptcm_pilot_run(setup, np, state, scales, Sigma, target, prior, seglen, picks,
                           blocks = blocks, threads = threads)
    niter_done <- niter_done + np
    acc <- res$accept
    if (res$ok) {
      # After the first run the covariance changes from the crude initial
      # one to the learnt one, for which the usual random-walk scale
      # 2.38 / sqrt(dimension) is the right start; later runs correct the
      # scale by their acceptance rate.
      scales[1L] <- if (r == 1L) 2.38 / sqrt(m)
                    else .ptcm_rescale(scales[1L], acc[1L], target[1L], res$nhalf)
      Sigma <- .ptcm_sigma(res$theta, control$eigen_floor)
      state <- res$state
    } else {
      scales[1L] <- scales[1L] / 4
    }
    if (d$nbeta) scales[2L] <- .ptcm_rescale(scales[2L], acc[2L], target[2L], res$nhalf)
    if (d$ngamma) scales[3L] <- .ptcm_rescale(scales[3L], acc[3L], target[3L], res$nhalf)
    if (hessian_blocks && res$ok) {
      B <- .ptcm_numeric_blocks(.ptcm_call_data(setup, threads = threads), res$state, prior,
                                control$eigen_floor)
      # a block switches to its covariance once, at 2.38 / sqrt(dimension)
      fresh <- list(beta = if (is.null(blocks$beta)) B$beta,
                    gamma = if (is.null(blocks$gamma)) B$gamma)
      scales <- .ptcm_block_scales(scales, fresh, setup)
      for (b in names(B)) if (!is.null(B[[b]])) blocks[[b]] <- B[[b]]
    }
    history[[r]] <- list(accept = acc, scales = scales)
  }
  # on large data, the shape of the spline block from the curvature at the
  # last state instead of from the few draws a pilot can afford, and that
  # of the long-term and short-term blocks, whose coefficients (an intercept
  # and the dummies of one factor, say) are strongly correlated
  if (curvature) {
    st <- res$state
    I <- if (.ptcm_intercept_move(setup))
      .ptcm_curvature_intercept(setup, st$theta, st$beta, st$gamma, st$tau, prior$sd,
                                control$eigen_floor)
    S <- I$theta %||% .ptcm_curvature_sigma(setup, st$theta, st$beta, st$gamma, st$tau,
                                           control$eigen_floor)
    if (!is.null(S)) {
      Sigma <- S
      scales[1L] <- 2.38 / sqrt(m)
    }
    blocks <- .ptcm_curvature_blocks(setup, st$theta, st$beta, st$gamma,
                                     prior$sd, control$eigen_floor,
                                     joint = .ptcm_joint_move(setup))
    blocks$intercept_shift <- I$shift
    scales <- .ptcm_block_scales(scales, blocks, setup)
  }
  seconds <- proc.time()[["elapsed"]] - t0
  list(Sigma = Sigma, scales = scales, blocks = blocks, starts = res$starts,
       seconds = seconds, per_iter = seconds / niter_done, history = history)
}

# The number of observations from which data count as large for the
# tuning: .ptcm_warmup_stages(), and the block covariances of .ptcm_tune().
.ptcm_large_n <- 20000

# Where the spline proposal covariance of large data sets is learnt.  On
# many observations an iteration is costly, and the pilot runs (one chain
# in this process) cannot afford the many draws the spline block needs:
# its late coefficients, which the penalty rather than the data holds, move
# slowly, and their spread is missed (bench/warmup-covariance.md compares
# both ways by the size of the data).  From
# `large` observations on, only the first pilot run is made, for the scales
# and the chains' starting states; the covariance comes from the curvature
# of the log-posterior (.ptcm_curvature_sigma()) after it, and again at the
# iterations `at` of the chains' warm-up at the mean of the pooled draws of
# all chains, each time followed by `adapt` iterations in which the scales
# adapt again; so do the covariances of the long-term and short-term
# blocks (.ptcm_curvature_blocks()), which registry data with factor
# covariates need most (bench/mixing.md measures the gain).  Not for the prior alone, nor for delayed entry,
# intervals or a background hazard (`other`), whose likelihood the
# curvature does not describe.
.ptcm_warmup_stages <- function(n, other = FALSE, large = .ptcm_large_n) {
  if (other || n < large) return(list(at = double(0), adapt = 0))
  list(at = c(4000, 10000), adapt = 2000)
}

# Proposal covariance of the spline block from the curvature of the
# log-posterior in theta at a given state: the inverse of minus its Hessian
# in the first ncoef - 1 coefficients (the last one is fixed), the other
# blocks and tau held where they are.  This is the shape of the conditional
# posterior the block moves in, in every direction at once, also in those
# that the draws of a short run have not explored yet (the late
# coefficients, which the penalty rather than the data holds).
#
# With H_i = e_i C(g_i), C(g) = step * sum_{k <= g} exp(b_k' theta) the
# rectangle-rule cumulative hazard at grid point g, e_i = exp(z_i'gamma),
# lambda_i = exp(x_i'beta) and s_i = lambda_i exp(-H_i), the likelihood of
# observation i depends on theta through -status_i H_i - lambda_i F_i (F_i =
# 1 - exp(-H_i)) and the linear log-hazard term, so its Hessian is
#   -(status_i + s_i) e_i M(g_i) + s_i e_i^2 G(g_i) G(g_i)'
# with G(g) = step * sum_{k <= g} exp(b_k' theta) b_k and M(g) the same sum
# over b_k b_k'; the penalty adds -tau K.  The sums over observations go by
# grid point.  Directions of non-positive curvature (far from the mode) get
# the smallest curvature allowed by `floor` times the largest.
.ptcm_curvature_sigma <- function(d, theta, beta, gamma, tau, floor) {
  d <- .ptcm_call_data(d)
  P <- .ptcm_spline_curvature(d, theta, beta, gamma, tau)
  m <- d$nseg + 2L
  .ptcm_floored_inverse(P$theta[seq_len(m), seq_len(m), drop = FALSE], floor)
}

# Minus the Hessian of the log-posterior in theta (.ptcm_curvature_sigma()),
# and, with `intercept`, its cross block with the long-term intercept
# (beta's first coefficient, its column of X all ones) and the intercept's
# own curvature (`sd` the prior's): the likelihood of observation i
# depends on the intercept through -lambda_i F_i, so
#   d2/dtheta dbeta_1 = -s_i e_i G(g_i),  d2/dbeta_1^2 = -lambda_i F_i,
# summed over the observations, with -1 / sd^2 from the prior.
# list(theta = ncoef x ncoef, cross = ncoef, own = a number).
.ptcm_spline_curvature <- function(d, theta, beta, gamma, tau, intercept = FALSE, sd = Inf) {
  d <- .ptcm_call_data(d)
  Bg <- .ptcm_bspline(d$grid, d)
  e <- exp(drop(Bg %*% theta)) * d$gridstep
  C <- cumsum(e)
  ncoef <- d$nseg + 3L
  P <- matrix(tau * d$K, ncoef, ncoef)
  g <- d$gridindex
  ok <- g >= 1L & g <= d$ngrid
  out <- list(theta = P, cross = double(ncoef), own = 1 / sd^2)
  if (d$n > 0L && any(ok)) {
    lam <- exp(drop(matrix(d$X, d$n) %*% beta))
    ez <- if (d$ngamma) exp(drop(matrix(d$Z, d$n) %*% gamma)) else rep(1, d$n)
    H <- ez * C[pmin(pmax(g, 1L), d$ngrid)]
    s <- lam * exp(-H)
    cw <- d$case_weights %||% 1                     # (x * 1 is x to the bit)
    w1 <- ((d$status != 0) + s) * ez * cw
    w2 <- s * ez^2 * cw
    W1 <- .ptcm_sum_by(g[ok], w1[ok], d$ngrid)
    W2 <- .ptcm_sum_by(g[ok], w2[ok], d$ngrid)
    R1 <- rev(cumsum(rev(W1)))                      # sum over g >= k
    G <- apply(Bg * e, 2L, cumsum)                  # row g: G(g)'
    if (!is.matrix(G)) G <- matrix(G, nrow = d$ngrid)
    out$theta <- P + crossprod(Bg, Bg * (e * R1)) - crossprod(G, G * W2)
    if (intercept) {
      out$cross <- drop(crossprod(G, .ptcm_sum_by(g[ok], (s * ez * cw)[ok], d$ngrid)))
      out$own <- out$own + sum((lam * -expm1(-H) * cw)[ok])
    }
  }
  out
}

# The spline step's move of the long-term intercept (Tuning::shift_intercept,
# src/sampler/sampler.h), from the curvature P of the log-posterior in
# (theta, intercept) at a state, the other coefficients held: theta moves by
# d and the intercept by a'd, a = -P_theta,b / P_bb, the intercept's
# conditional mean under P; the spline block's proposal covariance is then
# that of theta in the margin of the two, the inverse of P_thth - P_thb
# P_bth / P_bb (floored as .ptcm_floored_inverse()).  The intercept and the
# late spline coefficients trade off (the hazard of the susceptibles
# against the cure fraction) and, moved in turn by their own blocks, mix
# slowly on large data.  list(theta, shift), or NULL when the curvature is
# not finite.
.ptcm_curvature_intercept <- function(d, theta, beta, gamma, tau, sd, floor) {
  d <- .ptcm_call_data(d)
  m <- d$nseg + 2L
  P <- .ptcm_spline_curvature(d, theta, beta, gamma, tau, intercept = TRUE, sd = sd)
  it <- seq_len(m)
  pb <- P$cross[it]
  if (!all(is.finite(pb)) || !is.finite(P$own) || !(P$own > 0)) return(NULL)
  S <- .ptcm_floored_inverse(P$theta[it, it, drop = FALSE] - tcrossprod(pb) / P$own, floor)
  if (is.null(S)) return(NULL)
  list(theta = S, shift = -pb / P$own)
}

# Whether the spline step of a fit moves the long-term intercept too
# (.ptcm_curvature_intercept()): on the fast engine, which keeps the
# intercept out of its rows, so that the move costs no pass over them, and
# where the long-term part has an intercept (X's first column all ones).
.ptcm_intercept_move <- function(setup) {
  setup <- .ptcm_as_setup(setup)
  d <- setup$data
  .ptcm_engine(setup) == "fast" && d$nbeta > 0L && d$n > 0L && all(d$X[seq_len(d$n)] == 1)
}

# The proposal covariance from P, minus the Hessian of the log-posterior:
# P^-1 with every curvature below `floor` times the largest raised to it
# (directions of non-positive curvature, far from the mode, included), made
# positive definite by .ptcm_pd(); NULL when P is not finite.
.ptcm_floored_inverse <- function(P, floor) {
  if (any(!is.finite(P))) return(NULL)
  ev <- eigen((P + t(P)) / 2, symmetric = TRUE)
  top <- max(ev$values[1L], 1e-12)
  vals <- pmax(ev$values, top * floor)
  .ptcm_pd(ev$vectors %*% (t(ev$vectors) / vals), floor)
}

# Proposal covariances of the long-term and short-term blocks from the
# curvature of the log-posterior at a state: minus the inverse of its
# Hessian in beta (resp. gamma), the other blocks held where they are.
# With lambda_i = exp(x_i'beta), H_i = exp(z_i'gamma) C(g_i) (C as in
# .ptcm_curvature_sigma()) and F_i = 1 - exp(-H_i), observation i adds
# status_i (x_i'beta + z_i'gamma - H_i) - lambda_i F_i to the
# log-posterior (besides terms free of both), so
#   d2/dbeta2  = -sum_i lambda_i F_i x_i x_i' - I / sd^2,
#   d2/dgamma2 = -sum_i [status_i H_i + lambda_i H_i exp(-H_i) (1 - H_i)] z_i z_i'
#                - I / sd^2,
# each row counted d$weights times on collapsed data (the collapsed rows of
# a run set-up are used where it has them).  Eigenvalues of the covariance
# below `floor` times the largest are raised to it, as in .ptcm_pd();
# directions of non-positive curvature get the smallest curvature allowed.
# Returns list(beta, gamma), each NULL for a block without coefficients or
# whose curvature is not finite.
#
# With `joint` (and both blocks present) the covariance of (beta, gamma)
# together, from the whole Hessian with the cross block
#   d2/dbeta dgamma' = -sum_i lambda_i exp(-H_i) H_i x_i z_i',
# for the joint move of the short-term step (Tuning::shift_beta,
# src/sampler/sampler.h): list(beta = the conditional covariance of beta
# given gamma, as without `joint`; gamma = the marginal covariance of
# gamma; shift = Sigma_bg Sigma_gg^-1, nbeta x ngamma).  All three NULL when
# the joint curvature is not finite.
.ptcm_curvature_blocks <- function(d, theta, beta, gamma, sd, floor, joint = FALSE) {
  r <- .ptcm_call_data(d, rows = TRUE)
  n <- r$n
  out <- list(beta = NULL, gamma = NULL)
  if (n == 0L || r$ngrid < 1L || (!r$nbeta && !r$ngamma)) return(out)
  # (case weights count as the counts of collapsed rows do)
  w <- rep_len(r$weights %||% 1, n) * rep_len(r$case_weights %||% 1, n)
  C <- cumsum(exp(drop(.ptcm_bspline(r$grid, r) %*% theta)) * r$gridstep)
  X <- matrix(r$X, n)
  Z <- matrix(r$Z, n)
  lam <- exp(drop(X %*% beta))
  ez <- if (r$ngamma) exp(drop(Z %*% gamma)) else rep(1, n)
  H <- ez * C[pmin(pmax(r$gridindex, 1L), r$ngrid)]
  S <- exp(-H)
  cov_of <- function(M, v)
    .ptcm_floored_inverse(crossprod(M, M * (w * v)) + diag(ncol(M)) / sd^2, floor)
  vb <- lam * (1 - S)
  vg <- (r$status != 0) * H + lam * H * S * (1 - H)
  if (joint && r$nbeta && r$ngamma) {
    P <- -.ptcm_joint_hessian(X, Z, w, vb, vg, lam * H * S, sd)
    return(.ptcm_joint_blocks(P, r$nbeta, floor))
  }
  if (r$nbeta) out$beta <- cov_of(X, vb)
  if (r$ngamma) out$gamma <- cov_of(Z, vg)
  out
}

# The Hessian of the log-posterior in (beta, gamma) from the weights of its
# blocks (.ptcm_curvature_blocks()): vb, vg of the diagonal blocks and vx of
# the cross block, each row counted w times.
.ptcm_joint_hessian <- function(X, Z, w, vb, vg, vx, sd) {
  Hbg <- -crossprod(X, Z * (w * vx))
  P <- rbind(cbind(crossprod(X, X * (w * vb)), -Hbg),
             cbind(-t(Hbg), crossprod(Z, Z * (w * vg))))
  -(P + diag(ncol(P)) / sd^2)
}

# The joint move's covariances from P, minus the Hessian of the
# log-posterior in (beta, gamma) (the first nb coordinates beta): Sigma =
# P^-1 floored as in .ptcm_pd(); list(beta = the conditional covariance of
# beta given gamma, gamma = the marginal one of gamma, shift = Sigma_bg
# Sigma_gg^-1); all NULL when P is not finite.
.ptcm_joint_blocks <- function(P, nb, floor) {
  V <- .ptcm_floored_inverse(P, floor)
  if (is.null(V)) return(list(beta = NULL, gamma = NULL, shift = NULL))
  ib <- seq_len(nb)
  ig <- nb + seq_len(ncol(V) - nb)
  Vgg <- V[ig, ig, drop = FALSE]
  A <- t(solve(Vgg, V[ig, ib, drop = FALSE]))
  # the conditional covariance Vbb - A Vgb, the inverse of the floored
  # precision's beta block
  Vb <- V[ib, ib, drop = FALSE] - A %*% V[ig, ib, drop = FALSE]
  list(beta = .ptcm_pd(Vb, floor), gamma = Vgg, shift = A)
}

# Whether the short-term step of a fit with block covariances moves beta
# too (the joint move, .ptcm_curvature_blocks()): where both blocks have
# coefficients.  Asked where the curvature is analytic, on right-censored
# large data, where it was measured against the block covariances alone
# (bench/mixing.md); data with delayed entry, intervals or background
# rates keep the block covariances alone.
.ptcm_joint_move <- function(d) {
  d <- .ptcm_call_data(d)
  d$nbeta > 0L && d$ngamma > 0L
}

# The proposal scales when the long-term and short-term blocks switch to
# the covariances `blocks`: 2.38 / sqrt(dimension), the random-walk scale
# for a proposal of the target's shape, for each block that has one.
.ptcm_block_scales <- function(scales, blocks, d) {
  d <- .ptcm_call_data(d)
  if (!is.null(blocks$beta)) scales[2L] <- 2.38 / sqrt(d$nbeta)
  if (!is.null(blocks$gamma)) scales[3L] <- 2.38 / sqrt(d$ngamma)
  scales
}

# Proposal covariances of the long-term and short-term blocks from a
# numerical Hessian of the log-posterior (.ptcm_ext_logpost(), any kind of
# data) at `state`: central differences, k^2 + k + 1 evaluations for a block
# of k coefficients, with the step of each coefficient a fifth of its
# standard deviation under the right-censored curvature
# (.ptcm_curvature_blocks(), which leaves out entry times, intervals and
# background rates but has their scale).  Floored as there; list(beta,
# gamma), each NULL when it cannot be formed.
.ptcm_numeric_blocks <- function(d, state, prior, floor) {
  d <- .ptcm_call_data(d)
  approx <- .ptcm_curvature_blocks(d, state$theta, state$beta, state$gamma, prior$sd, floor)
  lp <- function(b, g) .ptcm_ext_logpost(d, state$theta, b, g, state$tau, prior)
  one <- function(x, V, f) {
    if (is.null(V)) return(NULL)
    k <- length(x)
    h <- sqrt(diag(V)) / 5
    E <- diag(h, k)
    f0 <- f(x)
    fp <- vapply(seq_len(k), function(i) f(x + E[, i]), 0)
    fm <- vapply(seq_len(k), function(i) f(x - E[, i]), 0)
    H <- diag((fp + fm - 2 * f0) / h^2, k)
    for (i in seq_len(k)) for (j in seq_len(i - 1L)) {
      v <- (f(x + E[, i] + E[, j]) - fp[i] - fp[j] + 2 * f0 - fm[i] - fm[j] +
              f(x - E[, i] - E[, j])) / (2 * h[i] * h[j])
      H[i, j] <- H[j, i] <- v
    }
    .ptcm_floored_inverse(-H, floor)
  }
  out <- list(beta = NULL, gamma = NULL)
  if (d$nbeta) out$beta <- one(state$beta, approx$beta, function(b) lp(b, state$gamma))
  if (d$ngamma) out$gamma <- one(state$gamma, approx$gamma, function(g) lp(state$beta, g))
  out
}

# Sums of w by the bins g in 1..nbins.
.ptcm_sum_by <- function(g, w, nbins) {
  out <- double(nbins)
  s <- rowsum(w, g, reorder = TRUE)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}
