# Simulation study of the landmark of the cure probability under delayed
# entry: which number at risk makes the cure probability of a person alive
# at the landmark well estimated, and how early the risk set must fill for
# the cure from time 0 to be estimated as well as without delayed entry.
#
# Designs (promotion time cure model, one long-term factor x with levels
# A (reference) and B, lambda = exp(b0 + 0.5 [x = B]), b0 = log(-log(0.30)),
# so that the cure from time 0 of x = A is 0.30; the promotion time F is
# Weibull; only those event-free at entry are kept):
#   age    age scale: entry ~ U(40, 70), follow-up U(5, 35) years after
#          entry; F Weibull(shape 4, scale 60), F(40) = 0.18, so that the
#          cure of a person alive at 40 is 0.37.  Nobody is at risk before
#          40: the cure from 0 is not identified.
#   tail   as age, but entry = 30 + 40 B with B ~ Beta(3, 1): a thin left
#          tail of early entrants, a few people at risk over many years
#          before the bulk.
#   shift  entry ~ U(c, c + 1.5) with c = SHIFT (years), follow-up
#          U(1.5, 5) after entry; F Weibull(shape 1, scale 1): a constant
#          hazard, with much mass near 0, so that a gap below the earliest
#          entry hides as much as a smooth hazard can.
# Every fit is evaluated, for each candidate rule of the landmark (the
# earliest time at which the number at risk, counted from entry, reaches m),
# at its landmark a: posterior mean and 95% interval of the cure of a person
# alive at a, exp(-lambda (F(t_end) - F(a))), against its truth
# exp(-lambda (1 - F(a))); and the cure from 0 against 0.30.
# Usage: Rscript studies/landmark/simulate.R DESIGN N REPS [SHIFT] [CORES] [LIBDIR]
# Writes studies/landmark/runs/DESIGN-N[-SHIFT].csv, one row per replicate
# and rule.
args <- commandArgs(TRUE)
design <- args[1]
n <- as.integer(args[2])
reps <- as.integer(args[3])
shift <- if (length(args) >= 4) as.numeric(args[4]) else 0
cores <- if (length(args) >= 5) as.integer(args[5]) else 12L
lib <- if (length(args) >= 6) args[6] else ".lib"
suppressMessages({
  library(Corvane, lib.loc = lib)
  library(survival)
  library(parallel)
})
ns <- asNamespace("Corvane")
b0 <- log(-log(0.30))
b1 <- 0.5
par <- switch(design, age = , tail = c(shape = 4, scale = 60), shift = c(shape = 1, scale = 1))
Ftrue <- function(t) 1 - exp(-(t / par[["scale"]])^par[["shape"]])
rules <- c(m1 = 1, m3 = 3, m10 = 10, m25 = 25, m50 = 50, m100 = 100,
           p1 = -0.01, p2 = -0.02, p5 = -0.05)   # negative: a share of n

simulate <- function(n) {
  out <- NULL
  while (is.null(out) || nrow(out) < n) {
    k <- 3 * n
    x <- factor(sample(c("A", "B"), k, replace = TRUE), levels = c("A", "B"))
    lam <- exp(b0 + b1 * (x == "B"))
    u <- runif(k)
    Fq <- -log(pmax(u, exp(-lam))) / lam
    t <- par[["scale"]] * (-log1p(-pmin(Fq, 1 - 1e-15)))^(1 / par[["shape"]])
    t[u < exp(-lam)] <- Inf
    if (design %in% c("age", "tail")) {
      entry <- if (design == "age") runif(k, 40, 70) else 30 + 40 * rbeta(k, 3, 1)
      cens <- entry + runif(k, 5, 35)
    } else {
      entry <- runif(k, shift, shift + 1.5)
      cens <- entry + runif(k, 1.5, 5)
    }
    d <- data.frame(x = x, entry = entry, exit = pmin(t, cens), status = as.integer(t <= cens))
    out <- rbind(out, d[t > entry, ])
  }
  out[seq_len(n), ]
}

# The earliest time at which the number at risk, counted from entry
# (entry <= t < exit), reaches m: an entry time.
landmark_at <- function(entry, exit, m) {
  tt <- sort(unique(entry))
  at_risk <- vapply(tt, function(a) sum(entry <= a & exit > a), 0)
  i <- which(at_risk >= m)
  if (length(i)) tt[i[1L]] else NA_real_
}

one <- function(r) {
  set.seed(7000 + r + round(1000 * shift) + n)
  d <- simulate(n)
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(suppressWarnings(ptcm(Surv(entry, exit, status) ~ x, data = d, chains = 2,
                                        iter = 20000, warmup = 10000, thin = 10, seed = r,
                                        quiet = TRUE)), error = function(e) e)
  if (inherits(fit, "error")) return(data.frame(rep = r, rule = NA, error = conditionMessage(fit)))
  secs <- proc.time()[["elapsed"]] - t0
  m <- ifelse(rules > 0, rules, ceiling(-rules * n))
  a <- vapply(m, function(mm) landmark_at(d$entry, d$exit, mm), 0)
  nd <- data.frame(x = factor("A", levels = c("A", "B")))
  dr <- predict(fit, nd, type = "cure_conditional", times = c(0, a), summary = FALSE)[, 1, ]
  cure0 <- predict(fit, nd, type = "cure", summary = FALSE)[, 1]
  q <- function(v) c(mean(v), quantile(v, c(0.025, 0.975), names = FALSE))
  est <- t(apply(dr[, -1, drop = FALSE], 2, q))
  e0 <- q(cure0)
  lam0 <- exp(b0)
  data.frame(rep = r, n = n, shift = shift, rule = names(rules), m = m, landmark = a,
             t_end = ns$.ptcm_t_end(fit), first_entry = min(d$entry),
             truth = exp(-lam0 * (1 - Ftrue(a))), estimate = est[, 1], lower = est[, 2],
             upper = est[, 3], cure0_truth = exp(-lam0), cure0 = e0[1], cure0_lower = e0[2],
             cure0_upper = e0[3], seconds = secs, error = NA_character_)
}

res <- do.call(rbind, mclapply(seq_len(reps), one, mc.cores = cores, mc.preschedule = FALSE))
tag <- if (design == "shift") sprintf("%s-%d-%g", design, n, shift) else sprintf("%s-%d", design, n)
dir.create("studies/landmark/runs", showWarnings = FALSE, recursive = TRUE)
write.csv(res, file.path("studies/landmark/runs", paste0(tag, ".csv")), row.names = FALSE)
cat("wrote", tag, "\n")
