# Simulated data of the follow-up-test study: the promotion time cure model
# S(t) = exp(-theta F(t)), cure exp(-theta), with a Weibull promotion time
# F(t) = 1 - exp(-(t / scale)^shape), censoring uniform on (0, cmax).  With a
# covariate, group B has a cure of `cure_b` and a promotion time slower by
# `slow_b` (scale times slow_b).
sim_ptcm <- function(n, cure = 0.4, shape = 1.2, scale = 1, cmax = 8,
                     covariate = FALSE, cure_b = 0.25, slow_b = 1.5) {
  g <- if (covariate) sample(c("A", "B"), n, replace = TRUE) else rep("A", n)
  cu <- ifelse(g == "B", cure_b, cure)
  sc <- ifelse(g == "B", scale * slow_b, scale)
  theta <- -log(cu)
  # the uncured's time: F_u(t) = (1 - exp(-theta F(t))) / (1 - exp(-theta))
  u <- runif(n)
  cured <- runif(n) < cu
  Ft <- -log(1 - u * (1 - cu)) / theta
  t <- sc * (-log(1 - Ft))^(1 / shape)
  t[cured] <- Inf
  c <- runif(n, 0, cmax)
  data.frame(time = pmin(t, c), status = as.integer(t <= c), group = g)
}

# The share of the uncured's events after time `tau` in group A (B):
# 1 - F_u(tau).
tail_after <- function(tau, cure = 0.4, shape = 1.2, scale = 1) {
  theta <- -log(cure)
  F <- 1 - exp(-(tau / scale)^shape)
  1 - (1 - exp(-theta * F)) / (1 - cure)
}
