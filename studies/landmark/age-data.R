# The age-scale design of the landmark study's default runs (entry U(40, 70),
# n = 2500, Weibull promotion times of scale 60 and shape 4, cure from time
# 0 of 0.30), drawn with set.seed(5).
landmark_age_data <- function() {
  set.seed(5)
  k <- 8000
  lam <- -log(0.3)
  u <- runif(k)
  Fq <- -log(pmax(u, exp(-lam))) / lam
  t <- 60 * (-log1p(-pmin(Fq, 1 - 1e-15)))^(1 / 4)
  t[u < exp(-lam)] <- Inf
  entry <- runif(k, 40, 70)
  cens <- entry + runif(k, 5, 35)
  d <- data.frame(entry = entry, exit = pmin(t, cens), status = as.integer(t <= cens))[t > entry, ]
  d[1:2500, ]
}
