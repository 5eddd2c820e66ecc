# Registry-like relative-survival data simulated on a real ratetable
# (survival::survexp.us): ages at diagnosis about 66 (sd 11, 25 to 95),
# both sexes, diagnoses spread over 1985-2004, follow-up to the end of 2012
# (8 to 28 years), no other censoring.  Deaths of other causes come from the
# ratetable (rates per day, by age, sex and calendar year), excess deaths
# from a promotion time cure model: cure fraction `cure` by group (a two-level
# factor `group`), a Weibull promotion time (shape 1.2, median 1.2 years),
# so that 99% of the excess deaths fall within 8 years.  Times in days.
# With `early` > 0 the promotion-time distribution is a mixture: a share
# `early` of the latent times falls within the first 30 days (uniform), as
# deaths after surgery do, the rest is the Weibull.
rs_simulate <- function(n, cure = c(a = 0.75, b = 0.35), ratetable = survival::survexp.us,
                        shape = 1.2, median_years = 1.2, early = 0) {
  yr <- 365.25
  group <- factor(sample(names(cure), n, replace = TRUE), levels = names(cure))
  age <- pmin(pmax(stats::rnorm(n, 66, 11), 25), 95)
  sex <- factor(sample(c("male", "female"), n, replace = TRUE))
  diag <- as.Date("1985-01-01") + floor(stats::runif(n, 0, 20 * yr))
  fu <- as.numeric(as.Date("2012-12-31") - diag)
  # background death: the table's rate at the middle of each step of 0.05
  # years (the table's cells are a year of age and a calendar year wide)
  ns <- asNamespace("Corvane")
  rm <- list(age = age * yr, sex = sex, year = diag)
  tb <- rep(Inf, n)
  left <- stats::rexp(n)               # unit exponential to spend
  step <- 0.05 * yr
  for (k in 0:(30 / 0.05)) {
    open <- which(is.infinite(tb) & k * step < fu)
    if (!length(open)) break
    h <- ns$.ptcm_rt_hazard(ratetable, lapply(rm, `[`, open),
                                   rep((k + 0.5) * step, length(open)))
    need <- left[open] / h
    done <- need <= step
    tb[open[done]] <- k * step + need[done]
    left[open[!done]] <- left[open[!done]] - h[!done] * step
  }
  # excess death: cured with probability cure, otherwise a Weibull time
  lam <- -log(cure[as.integer(group)])
  N <- stats::rpois(n, lam)            # promotion time: the first of N latent times
  scale <- median_years * yr / log(2)^(1 / shape)
  # (the minimum of N Weibull(shape, scale) times survives t with
  # probability (1 - F(t))^N = exp(-N (t / scale)^shape))
  te <- ifelse(N > 0, scale * (stats::rexp(n) / pmax(N, 1))^(1 / shape), Inf)
  if (early > 0) {
    # each of the N latent times is early with probability `early`: the
    # promotion time is the earliest early one when there is one
    ne <- stats::rbinom(n, N, early)
    tw <- ifelse(N - ne > 0, scale * (stats::rexp(n) / pmax(N - ne, 1))^(1 / shape), Inf)
    # (the earliest of ne uniform times on (0, 30) days)
    tx <- ifelse(ne > 0, 30 * (1 - stats::runif(n)^(1 / pmax(ne, 1))), Inf)
    te <- pmin(tw, tx)
  }
  t <- pmin(tb, te, fu)
  data.frame(time = pmax(t, 0.5), status = as.integer(pmin(tb, te) <= fu), group = group,
             age = age * yr, sex = sex, diag = diag)
}
