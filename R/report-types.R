# The registry of the reported types: every quantity that predict(),
# augment(), standsurv() and their print() and autoplot() report is one row
# here, with its label, whether it has times, whether it needs a
# population table, and the functions that compute it.  A new type is one
# row and its function.
#
# The per-row draws of a type come from `draws(g, r)`:
#   g  what every row shares (.ptcm_quantity_draws()): the grid cumulative
#      baseline hazards C (ngrid x draws), at the requested times H0 (times x
#      draws) with their grid indices idx, the times on the internal scale u
#      and the time scale ts, the starts of the steps b (internal) and bt
#      (units of the data), cure_level, landmark, and on first use the
#      baseline hazard h0 at the times and the landmark cure draws cl;
#   r  one row: its number i, the long-term factor lam and short-term
#      factor ez of every draw, its cure probability cure and F(t_end) Fend;
# and return a vector over draws (types without times) or a times x draws
# matrix.  The cumulative baseline hazard of a time is the rectangle-rule
# sum of the fit up to and including the time's grid point, so every
# quantity of a time is a step function: it takes the value of grid point
# k on the times whose grid index is k, that is from b_k = (k - 1/2) *
# gridstep (b_1 = 0) up to b_(k+1), and time 0 has cumulative hazard 0.
# The medians, restricted means and times to cure are those of these step
# functions, so that they agree with the curves that predict() reports.
#
# The standardised value of a type (standsurv()) comes from
# `standardise(draws)`, `draws(type)` giving the per-row draws of a type
# for a block of rows: it returns list(num = ) of draws whose weighted mean
# over the rows is the value, or with `ratio = TRUE` list(num = , den = ),
# the value being the ratio of their weighted sums.  The types that combine
# the model with a population table (`population = TRUE`) have no per-row
# draws: their `standardise(pop)` returns the value from the sums over the
# rows that `pop` computes (see .ptcm_standardise_population()).

.ptcm_draws_cure <- function(g, r) if (g$landmark > 0) g$cl$cure[r$i, ] else r$cure

# The product a * b, 0 where it is 0 * Inf.  An extreme but finite
# covariate makes a factor exp(x'beta) or exp(z'gamma) overflow to Inf (or
# underflow to 0); the quantity it multiplies is then exactly 0 at time 0
# (or the factor is), and the limit of the product is 0: S(0) = 1, a dead
# row adds no hazard.  Elsewhere the product is the plain one, bit for bit.
.ptcm_mul0 <- function(a, b) {
  p <- a * b
  nan <- is.nan(p)
  if (any(nan)) p[nan & (a == 0 | b == 0)] <- 0
  p
}

.ptcm_draws_survival <- function(g, r)
  exp(-.ptcm_by_col(-expm1(-.ptcm_by_col(g$H0, r$ez, .ptcm_mul0)), r$lam, .ptcm_mul0))

.ptcm_draws_promotion <- function(g, r) -expm1(-.ptcm_by_col(g$H0, r$ez, .ptcm_mul0))

# lambda h0(t) e^(z'gamma) exp(-H0(t) e^(z'gamma)): where e^(z'gamma) is Inf
# the density exp(-H) falls faster than the factor grows (limit 0).
.ptcm_draws_hazard <- function(g, r) {
  H <- .ptcm_by_col(g$H0, r$ez, .ptcm_mul0)
  .ptcm_by_col(.ptcm_mul0(.ptcm_by_col(g$h0, r$ez, `*`), exp(-H)), r$lam, .ptcm_mul0) / g$ts
}

# cure / S(t) = exp(-lambda (F(t_end) - F(t)))
.ptcm_draws_cure_conditional <- function(g, r) {
  Ft <- -expm1(-.ptcm_by_col(g$H0, r$ez, .ptcm_mul0))
  exp(-.ptcm_by_col(.ptcm_by_col(-Ft, r$Fend, `+`), r$lam, .ptcm_mul0))
}

# (S(t) - cure) / (1 - cure).  Where the cure probability rounds to 1 (a
# tiny lambda) that is 0 / 0; there it is computed as
#   exp(-lambda F(t)) (1 - exp(-lambda (F_end - F(t)))) / (1 - exp(-lambda F_end)),
# and where lambda is 0 as its limit (F_end - F(t)) / F_end.  Without any
# uncured (F_end = 0) it is not defined and stays NaN.
.ptcm_draws_uncured_survival <- function(g, r) {
  St <- .ptcm_draws_survival(g, r)
  out <- .ptcm_by_col(.ptcm_by_col(St, r$cure, `-`), 1 - r$cure, `/`)
  bad <- !is.finite(out)
  if (!any(bad)) return(out)
  Ft <- -expm1(-.ptcm_by_col(g$H0, r$ez, .ptcm_mul0))
  lam <- rep(r$lam, each = nrow(Ft))
  Fend <- rep(r$Fend, each = nrow(Ft))
  lam <- lam[bad]
  Fend <- Fend[bad]
  Ft <- Ft[bad]
  alt <- exp(-.ptcm_mul0(lam, Ft)) * -expm1(-.ptcm_mul0(lam, Fend - Ft)) /
    -expm1(-.ptcm_mul0(lam, Fend))
  lim <- !is.finite(alt) & lam == 0 & Fend > 0
  alt[lim] <- (Fend[lim] - Ft[lim]) / Fend[lim]
  out[bad] <- alt
  out
}

# The survival of the uncured is at most 1/2 where lambda F >= q, that is
# where the cumulative baseline hazard reaches c_star.
.ptcm_draws_uncured_median <- function(g, r) {
  lam <- r$lam
  ez <- r$ez
  cure <- r$cure
  q <- -log((1 + cure) / 2) / lam
  Su_at <- function(Ck, j)
    (exp(-((-expm1(-(Ck * ez[j]))) * lam[j])) - cure[j]) / (1 - cure[j])
  k <- .ptcm_first_step(g$C, -log1p(-q) / ez, function(Ck, j) Su_at(Ck, j) <= 0.5)
  g$bt[k]
}

# P(cured | event-free at t) = exp(-lambda (F(t_end) - F(t))) rises with t;
# the first step on which it reaches the level.
.ptcm_draws_time_to_cure <- function(g, r) {
  lam <- r$lam
  ez <- r$ez
  Fend <- r$Fend
  Fc <- Fend + log(g$cure_level) / lam
  ratio_at <- function(Ck, j) exp(-((-(-expm1(-(Ck * ez[j]))) + Fend[j]) * lam[j]))
  k <- .ptcm_first_step(g$C, ifelse(Fc > 0, -log1p(-Fc) / ez, 0),
                        function(Ck, j) ratio_at(Ck, j) >= g$cure_level)
  g$bt[k]
}

.ptcm_draws_rmst <- function(g, r) {
  idx <- g$idx
  b <- g$b
  K <- max(idx)                                  # the steps up to the last time
  Ck <- g$C[seq_len(K), , drop = FALSE]
  Sg <- exp(-.ptcm_by_col(-expm1(-.ptcm_by_col(Ck, r$ez, `*`)), r$lam, `*`))   # K x ndraw
  # the whole steps before each time's own step, width times value
  w <- c(diff(b), 0)[seq_len(K)]
  M <- outer(seq_len(K), idx, `<`) * w                  # K x ntimes
  (crossprod(M, Sg) + Sg[idx, , drop = FALSE] * (g$u - b[idx])) * g$ts
}

# For every draw (column of the grid cumulative hazards C, increasing down
# each column), the first grid step k at which `holds(C_k, draw)` is TRUE, for a
# condition that, once true, stays true as C grows.  `cstar` (one per draw)
# is where the condition turns true in exact arithmetic; the step found from
# it is then moved by the condition itself, evaluated as the predictions do,
# so that rounding cannot shift it.  The last step when it never holds.
.ptcm_first_step <- function(C, cstar, holds) {
  ng <- nrow(C)
  nd <- ncol(C)
  cs <- ifelse(is.na(cstar), Inf, cstar)
  k <- as.integer(colSums(C < rep(cs, each = ng))) + 1L
  k <- pmin(k, ng)
  all <- seq_len(nd)
  repeat {                                      # forward while it fails
    up <- !holds(C[cbind(k, all)], all) & k < ng
    up[is.na(up)] <- FALSE
    if (!any(up)) break
    k[up] <- k[up] + 1L
  }
  repeat {                                      # back while it already held
    dn <- k > 1L
    j <- which(dn)
    dn[j] <- holds(C[cbind(k[j] - 1L, j)], j)
    dn[is.na(dn)] <- FALSE
    if (!any(dn)) break
    k[dn] <- k[dn] - 1L
  }
  k
}

# The standardised values: the mean over the rows, or (`ratio`) the ratio
# of two sums over the rows.
.ptcm_mean_of <- function(type) function(draws) list(num = draws(type))

# the hazard among the rows still event-free at t: sum S h / sum S
.ptcm_standardise_hazard <- function(draws) {
  S <- draws("survival")
  list(num = .ptcm_mul0(S, draws("hazard")), den = S)
}

# P(cured | event-free at t) of the standardised population: sum pi / sum S
.ptcm_standardise_cure_conditional <- function(draws)
  list(num = draws("cure"), den = draws("survival"))

# The population types.  With the times E_0 = 0 < E_1 < ... of the sums
#   allcause(E_m)     = sum_i S*_i(E_m) S_i(E_m),
#   crude_excess(E_m) = sum_{j <= m} sum_i S*_i(E_j) (S_i(E_{j-1}) - S_i(E_j)),
#   crude_other(E_m)  = sum_{j <= m} sum_i S_i(E_{j-1}) (S*_i(E_{j-1}) - S*_i(E_j)),
# the crude probabilities being the integrals of S* S h and S* h* S exactly
# when every step start up to the last time is among the E, so that with
# the all-cause survival they add up to 1; the life expectancy is
# sum_j S_i(E_{j-1}) (A_i(E_j) - A_i(E_{j-1})) over all the step starts,
# A being the integral of S*, and after the last step S_i is the cure
# probability.  Each is the mean over the rows.
.ptcm_population_allcause <- function(pop) {
  E <- sort(unique(c(0, pop$times)))
  s <- pop$sums(E, function(S, P, k, j) S(j) %*% P$S[k, j])
  s$acc[, match(pop$times, E), drop = FALSE] / pop$n
}

.ptcm_population_crude_excess <- function(pop)
  .ptcm_population_crude(pop, function(S, P, k, j)
    if (j > 1L) (S(j - 1L) - S(j)) %*% P$S[k, j] else 0)

.ptcm_population_crude_other <- function(pop)
  .ptcm_population_crude(pop, function(S, P, k, j)
    if (j > 1L) S(j - 1L) %*% (P$S[k, j - 1L] - P$S[k, j]) else 0)

# A crude probability: the sums of `term` over the steps up to each time.
.ptcm_population_crude <- function(pop, term) {
  steps <- pop$steps
  E <- sort(unique(c(0, pop$times, steps[steps <= max(pop$times)])))
  acc <- pop$sums(E, term)$acc
  for (j in seq_len(length(E))[-1L]) acc[, j] <- acc[, j - 1L] + acc[, j]
  acc[, match(pop$times, E), drop = FALSE] / pop$n
}

.ptcm_population_life_expectancy <- function(pop) .ptcm_population_life(pop)$value

# the population's own life expectancy (the integral of S*) less the rows'
.ptcm_population_loss_of_lifetime <- function(pop) {
  life <- .ptcm_population_life(pop)
  sum(life$Ainf) / pop$n - life$value
}

# The mean life expectancy of the rows, and the integrals of S* of the
# groups of equal rows (Ainf) up to the horizon.
.ptcm_population_life <- function(pop) {
  E <- sort(unique(c(0, pop$steps)))
  s <- pop$sums(E, function(S, P, k, j)
    if (j > 1L) S(j - 1L) %*% (P$A[k, j] - P$A[k, j - 1L]) else 0,
    tail = function(S, P, k, J) S(J) %*% (P$Ainf[k] - P$A[k, J]))
  list(value = (rowSums(s$acc) + s$tail) / pop$n, Ainf = s$P$Ainf)
}

# One row of the registry.
.ptcm_type <- function(name, label, timed, draws = NULL, standardise = NULL, ratio = FALSE,
                       population = FALSE) {
  list(name = name, label = label, timed = timed, draws = draws, standardise = standardise,
       ratio = ratio, population = population)
}

# The rows in the order in which predict() lists its types, then the types
# of a population table.
.ptcm_report_types <- (function(rows) stats::setNames(rows, vapply(rows, `[[`, "", "name")))(list(
  .ptcm_type("cure", "Cure probability", FALSE, .ptcm_draws_cure, .ptcm_mean_of("cure")),
  .ptcm_type("survival", "Survival", TRUE, .ptcm_draws_survival, .ptcm_mean_of("survival")),
  .ptcm_type("promotion", "Promotion-time distribution", TRUE, .ptcm_draws_promotion),
  .ptcm_type("hazard", "Hazard", TRUE, .ptcm_draws_hazard, .ptcm_standardise_hazard,
             ratio = TRUE),
  .ptcm_type("cure_conditional", "Cure probability given survival to t", TRUE,
             .ptcm_draws_cure_conditional, .ptcm_standardise_cure_conditional, ratio = TRUE),
  .ptcm_type("uncured_survival", "Survival of the uncured", TRUE,
             .ptcm_draws_uncured_survival),
  .ptcm_type("uncured_median", "Median event time of the uncured", FALSE,
             .ptcm_draws_uncured_median),
  .ptcm_type("rmst", "Restricted mean survival time", TRUE, .ptcm_draws_rmst,
             .ptcm_mean_of("rmst")),
  .ptcm_type("time_to_cure", "Time to cure", FALSE, .ptcm_draws_time_to_cure),
  .ptcm_type("allcause", "All-cause survival", TRUE,
             standardise = .ptcm_population_allcause, population = TRUE),
  .ptcm_type("crude_excess", "Crude probability of death from the disease", TRUE,
             standardise = .ptcm_population_crude_excess, population = TRUE),
  .ptcm_type("crude_other", "Crude probability of death from other causes", TRUE,
             standardise = .ptcm_population_crude_other, population = TRUE),
  .ptcm_type("life_expectancy", "Life expectancy", FALSE,
             standardise = .ptcm_population_life_expectancy, population = TRUE),
  .ptcm_type("loss_of_lifetime", "Loss of lifetime", FALSE,
             standardise = .ptcm_population_loss_of_lifetime, population = TRUE)))

# The row of a type.
.ptcm_report_type <- function(type) .ptcm_report_types[[type]]

# The names of the types with per-row draws (predict(), augment()), in
# predict()'s order; those with times among them; those of a population
# table.
.ptcm_types <- names(Filter(function(t) !is.null(t$draws), .ptcm_report_types))
.ptcm_timed_types <- names(Filter(function(t) !is.null(t$draws) && t$timed,
                                  .ptcm_report_types))
.ptcm_population_types <- names(Filter(function(t) t$population, .ptcm_report_types))

# The label of a type for titles and axes ("Cure probability"), or within a
# sentence ("cure probability"); the name itself for a type the registry
# does not know (a result edited by hand).
.ptcm_type_label <- function(type, sentence = FALSE) {
  row <- .ptcm_report_types[[type]]
  if (is.null(row)) return(type)
  if (sentence) paste0(tolower(substr(row$label, 1L, 1L)), substring(row$label, 2L))
  else row$label
}
