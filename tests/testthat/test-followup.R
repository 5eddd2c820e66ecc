# The follow-up check: does the data's follow-up show the survival curve
# levelling off, so that the cure fraction is identified?

test_that("the evidence counts the follow-up after the last event", {
  ev <- Corvane:::.ptcm_followup_evidence(c(1, 2, 2, 3, 4, 5), c(1, 1, 0, 1, 0, 0))
  expect_identical(ev$last_event, 3)
  expect_identical(ev$last_followup, 5)
  expect_identical(ev$n_after, 2L)
  expect_equal(ev$stretch, 2 / 3)
  expect_equal(ev$plateau, (5 / 6) * (4 / 5) * (2 / 3))   # Kaplan-Meier at time 3
})

test_that("the rule: lung cancer deaths trip it, data with a plateau do not", {
  reasons <- function(time, status, promotion = 1)
    Corvane:::.ptcm_followup_reasons(Corvane:::.ptcm_followup_evidence(time, status), promotion)
  lung <- survival::lung
  r <- reasons(lung$time, lung$status - 1)
  expect_length(r, 1L)
  expect_match(r, "only 3 observations are followed beyond the last event")
  mel <- boot::melanoma
  expect_length(reasons(mel$time, mel$status == 1), 0L)
  colon <- subset(survival::colon, etype == 1)
  expect_length(reasons(colon$time, colon$status), 0L)
  rot <- survival::rotterdam
  expect_length(reasons(rot$rtime, rot$recur), 0L)
  # follow-up that ends right after the last event, and a model that puts
  # the susceptibles' events beyond its horizon
  expect_match(reasons(c(1:30, 30.5, 30.6), c(rep(1, 30), 0, 0)), "fewer than the 10", all = FALSE)
  expect_match(reasons(c(1:30, 30.5, 30.6), c(rep(1, 30), 0, 0)), "ends 2% of the time", all = FALSE)
  expect_match(reasons(mel$time, mel$status == 1, promotion = c(0.5, 0.7)),
               "only 60% of the susceptibles")
})

test_that("a fit to data without a plateau signals corvane_followup_warning", {
  lung <- survival::lung
  lung$dead <- lung$status - 1
  w <- NULL
  fit <- withCallingHandlers(muffle_convergence(
    ptcm(survival::Surv(time, dead) ~ sex, data = lung, chains = 1, iter = 400,
         warmup = 200, thin = 1, seed = 1, quiet = TRUE,
         control = ptcm_control(pilot_iter = 200, pilot_runs = 1))),
    corvane_followup_warning = function(cond) { w <<- cond; invokeRestart("muffleWarning") })
  expect_s3_class(w, "corvane_followup_warning")
  expect_match(conditionMessage(w), "cure fraction is not identified by these data")
  expect_true(any(grepl("only 3 observations", fit$followup$reasons)))
  out <- capture.output(suppressWarnings(print(fit)))
  expect_true(any(grepl("not identified by these data", out)))
})

test_that("the fall of the curves after the last event is S(last event) - S(t_end), row by row", {
  fit <- point_fit(fixture_fit("short"), ndraw = 1L)
  last <- max(fit$y[fit$y[, 2] == 1, 1])
  tend <- Corvane:::.ptcm_t_end(fit)
  fall <- Corvane:::.ptcm_fall_after_last(fit, last)
  S <- matrix(predict(fit, type = "survival", times = c(last, tend))$estimate, nrow = 2L)
  expect_length(fall, fit$n)
  expect_equal(fall, S[1, ] - S[2, ], tolerance = 1e-12)
  expect_true(all(fall >= 0))
  # large data: rows evenly spaced over them
  some <- Corvane:::.ptcm_fall_after_last(fit, last, max_rows = 50L)
  expect_equal(some, fall[unique(round(seq(1, fit$n, length.out = 50L)))], tolerance = 1e-12)
})

test_that("the extrapolation rule: 5% of the rows falling by more than 0.02 after the last event", {
  reason <- function(q, mx) Corvane:::.ptcm_fall_reason(c(quantile = q, max = mx),
                                                        list(last_event = 9.14), 9.6)
  expect_length(reason(0.0195, 0.032), 0L)     # rotterdam, short-term age only
  expect_length(reason(0.008, 0.008), 0L)      # melanoma, cure part only
  expect_match(reason(0.053, 0.105),
               "5% of the rows fall by more than 0.053 \\(at most 0.105\\) between the last event \\(time 9.14\\) and the end of the model's domain \\(t_end = 9.6\\)")
  fit <- fixture_fit("short")
  rule <- utils::modifyList(Corvane:::.ptcm_followup_rule, list(max_fall = 0))
  fit$followup <- Corvane:::.ptcm_followup_check(fit, rule)
  expect_length(fit$followup$extrapolated, 1L)
  expect_true(any(grepl("fitted survival after the last event is the model's",
                        capture.output(suppressWarnings(print(summary(fit)))))))
  expect_warning(Corvane:::.ptcm_extrapolation_warning(fit$followup$extrapolated),
                 class = "corvane_extrapolation_warning")
})

test_that("melanoma warns of the fall with its covariates in both parts, not in the cure part only", {
  mel <- boot::melanoma
  mel <- data.frame(years = mel$time / 365.25, death = as.integer(mel$status == 1),
                    sex = mel$sex, ulcer = mel$ulcer, lthick = log(mel$thickness))
  classes <- function(short) {
    got <- character(0)
    withCallingHandlers(
      ptcm(survival::Surv(years, death) ~ sex + ulcer + lthick, data = mel, short = short,
           chains = 1, iter = 4000, thin = 4, seed = 2, quiet = TRUE,
           control = ptcm_control(run_length = "fixed")),
      warning = function(w) { got <<- c(got, class(w)[1]); invokeRestart("muffleWarning") })
    got
  }
  both <- classes(~ sex + ulcer + lthick)
  expect_true("corvane_extrapolation_warning" %in% both)
  expect_false("corvane_followup_warning" %in% both)
  expect_false("corvane_extrapolation_warning" %in% classes(NULL))
})

# Extended data: each kind has its own evidence of a plateau.
ev_of <- function(s, ...) Corvane:::.ptcm_followup_evidence(s$time, s$status, s$entry, s$left, s$rate, ...)
warns <- function(s) length(Corvane:::.ptcm_followup_reasons(ev_of(s))) > 0L

# melanoma (years) left-truncated at a random entry, and seen at yearly
# visits; a cohort on the age scale (Gompertz deaths) in which everybody
# dies; intervals that all end in an event
ext_sets <- function() {
  mel <- boot::melanoma
  tm <- mel$time / 365.25
  st <- as.numeric(mel$status == 1)
  set.seed(3)
  a <- runif(length(tm), 0, median(tm))
  keep <- tm > a
  age0 <- runif(150, 70, 90)
  death <- age0 + log1p(0.1 * rexp(150) / (1e-5 * exp(0.1 * age0))) / 0.1
  v <- ceiling(tm)     # the first visit after the event or censoring (yearly)
  ic <- list(time = ifelse(st == 1, v, floor(tm)), status = numeric(length(tm)), entry = NULL,
             left = ifelse(st == 1, v - 1, NA))
  ic$time[ic$time == 0] <- tm[ic$time == 0]
  list(
    `entry, plateau` = list(time = tm[keep], status = st[keep], entry = a[keep], plateau = TRUE),
    `entry, everybody dies` = list(time = death, status = rep(1, 150), entry = age0, plateau = FALSE),
    `interval, plateau` = c(ic, plateau = TRUE),
    `interval, all events` = list(time = c(2, 3, 3, 4, 6, 8), status = c(0, 1, 0, 0, 0, 0), entry = NULL,
                                  left = c(0, NA, 1, 2, 3, 5), plateau = FALSE))
}

test_that("delayed entry: Kaplan-Meier from entry, the follow-up after the last event counted on the exits", {
  s <- ext_sets()
  for (nm in c("entry, plateau", "entry, everybody dies")) {
    x <- s[[nm]]
    ev <- ev_of(x)
    km <- survival::survfit(survival::Surv(x$entry, x$time, x$status) ~ 1)
    expect_equal(ev$plateau, summary(km, times = ev$last_event)$surv, tolerance = 1e-12)
    expect_identical(ev$n_after, sum(x$time > max(x$time[x$status == 1])))
    expect_identical(warns(x), !x$plateau, info = nm)
  }
  # a late entrant followed beyond the last event counts; the entry times
  # (the first column of Surv(entry, exit, status)) are not exits
  ev <- ev_of(list(time = c(2, 3, 9), status = c(1, 1, 0), entry = c(0, 1, 5)))
  expect_identical(c(ev$last_event, ev$n_after), c(3, 1))
  expect_equal(ev$plateau, 0)
})

test_that("interval censoring: the last event is the largest right end, the estimate Turnbull's", {
  s <- ext_sets()
  for (nm in c("interval, plateau", "interval, all events")) {
    expect_identical(warns(s[[nm]]), !s[[nm]]$plateau, info = nm)
  }
  x <- s[["interval, all events"]]
  ev <- ev_of(x)
  expect_identical(c(ev$last_event, ev$n_after), c(8, 0))
  expect_equal(ev$plateau, 0)
  expect_match(Corvane:::.ptcm_followup_reasons(ev)[1], "the largest right end of an interval, time 8")
  # on ends that lie on the grid, the estimate is survfit's
  x <- s[["interval, plateau"]]
  ev <- ev_of(x)
  L <- ifelse(is.na(x$left), x$time, x$left)
  R <- ifelse(is.na(x$left), Inf, x$time)
  tb <- survival::survfit(survival::Surv(L, R, type = "interval2") ~ 1)
  expect_identical(ev$last_event, 10)
  expect_equal(ev$plateau, summary(tb, times = 10)$surv, tolerance = 1e-6)
  expect_identical(ev$n_after, sum(is.na(x$left) & x$time > 10))
  expect_lte(ev$last_mass, 10)
  # a right-censored row is followed to its left end; off-grid ends move
  # out by at most a cell
  g <- Corvane:::.ptcm_turnbull(c(0.13, 1.07, 2.5), c(1.01, 2.02, Inf), 2.02)
  expect_equal(Corvane:::.ptcm_step_at(g$time, g$surv, 2.02),
               summary(survival::survfit(survival::Surv(c(0.13, 1.07, 2.5), c(1.01, 2.02, Inf),
                                                        type = "interval2") ~ 1), times = 2.02)$surv,
               tolerance = 1e-6)
})

test_that("background hazard: the last excess event, net survival, and no background as the right-censored rule", {
  lung <- survival::lung
  rate <- Corvane:::.ptcm_rt_hazard(survival::survexp.us,
    list(age = lung$age * 365.25, sex = ifelse(lung$sex == 1, "male", "female"),
         year = rep(as.Date("1975-07-01"), nrow(lung))), lung$time)
  x <- list(time = lung$time, status = lung$status - 1, rate = rate)
  expect_true(warns(x))
  # rate 0: every event is an excess one, the evidence is the right-censored one's
  x0 <- utils::modifyList(x, list(rate = 0 * rate))
  ev0 <- ev_of(x0)
  rc <- Corvane:::.ptcm_followup_evidence(x$time, x$status)
  expect_identical(c(ev0$last_event, ev0$n_after, ev0$stretch), c(rc$last_event, rc$n_after, rc$stretch))
  expect_equal(ev0$plateau, rc$plateau, tolerance = 1e-12)   # Kaplan-Meier
  # the last excess event against a direct count: the first event after
  # the latest event time s (or 0) after which the events are too many
  # (Poisson, level 0.1) for the background rate times the time at risk
  # after s
  set.seed(5)
  a <- runif(60, 0, 2)
  y <- list(time = a + rexp(60, 0.3), status = rbinom(60, 1, 0.7), entry = a,
            rate = runif(60, 0.05, 0.3))
  ev <- ev_of(y)
  et <- sort(unique(y$time[y$status == 1]))
  brute <- vapply(seq_along(et), function(k) {
    s <- if (k == 1L) 0 else et[k - 1L]
    c(et[k], sum(y$status == 1 & y$time > s), sum(y$rate * pmax(0, y$time - pmax(s, y$entry))))
  }, double(3))
  sig <- brute[1, stats::ppois(brute[2, ] - 1, brute[3, ], lower.tail = FALSE) < 0.1]
  expect_identical(ev$last_event, max(sig))
  expect_equal(ev$expected, brute[3, brute[1, ] == max(sig)])
  expect_lt(ev$last_event, ev$domain_event)
  expect_identical(ev$n_after, sum(y$time > ev$last_event))
  # Ederer II-type net survival: Kaplan-Meier over the expected survival of
  # the risk sets (two rows, rates 0.1 and 0.3, deaths at 1 and 2)
  z <- list(time = c(1, 2, 3), status = c(1, 1, 0), rate = c(0.1, 0.3, 0.2), entry = NULL)
  expect_equal(Corvane:::.ptcm_net_ederer(z$time, z$status == 1, double(3), z$rate, 2),
               (2 / 3) * (1 / 2) * exp(0.6 / 3 + 0.5 / 2))
  skip_if_not_installed("relsurv")
  rd <- relsurv::rdata
  rate <- Corvane:::.ptcm_rt_hazard(relsurv::slopop,
    list(age = rd$age * 365.241, sex = rd$sex, year = rd$year), rd$time)
  expect_false(warns(list(time = rd$time, status = rd$cens, rate = rate)))
})

test_that("fits of extended data run the check: a cohort in which everybody dies warns, one with a plateau does not", {
  s <- ext_sets()
  quick <- function(formula, data)
    withCallingHandlers(
      ptcm(formula, data = data, chains = 1, iter = 400, warmup = 200, thin = 1, seed = 1,
           quiet = TRUE, control = ptcm_control(pilot_iter = 200, pilot_runs = 1, run_length = "fixed")),
      corvane_convergence_warning = function(w) invokeRestart("muffleWarning"),
      corvane_extrapolation_warning = function(w) invokeRestart("muffleWarning"),
      corvane_identification_warning = function(w) invokeRestart("muffleWarning"))
  d <- as.data.frame(s[["entry, everybody dies"]][c("time", "status", "entry")])
  expect_warning(fit <- quick(survival::Surv(entry, time, status) ~ 1, d),
                 class = "corvane_followup_warning")
  expect_identical(fit$followup$evidence$kind, "entry")
  expect_true(any(grepl("not identified by these data", capture.output(suppressWarnings(print(summary(fit)))))))
  x <- s[["interval, plateau"]]
  d <- data.frame(L = ifelse(is.na(x$left), x$time, x$left), R = ifelse(is.na(x$left), NA, x$time))
  fit <- quick(survival::Surv(L, R, type = "interval2") ~ 1, d)
  expect_identical(fit$followup$evidence$kind, "interval")
  expect_length(fit$followup$reasons, 0L)
})

test_that("the follow-up check ends on interval data where unbounded Turnbull iterations do not", {
  skip_on_cran()
  # 80 rows, 54 of them intervals (left, time], the rest right-censored:
  # survfit()'s Turnbull iterations on the check's grid never end here
  time <- c(3.484, 0.1272, 0.2248, 2.822, 3.64, 0.1157, 3.961, 3.961, 3.564,
    0.9167, 0.08837, 0.6419, 3.961, 3.258, 0.1385, 3.564, 0.5813,
    0.4998, 0.6427, 0.2329, 1.495, 0.09464, 0.2017, 0.1905, 0.08592,
    0.7134, 0.2771, 3.258, 4.536, 0.1454, 0.8682, 1.019, 0.08578,
    3.967, 0.1136, 3.922, 0.2092, 0.1885, 3.922, 0.157, 0.1246, 1.995,
    0.1072, 3.258, 0.04071, 3.564, 2.815, 0.2089, 4.193, 0.7076,
    4.168, 0.3936, 0.2771, 0.09336, 0.2561, 1.11, 3.147, 3.564, 4.217,
    0.556, 2.163, 2.135, 0.04098, 0.1447, 1.457, 3.564, 1.917, 4.128,
    3.258, 4.756, 0.2311, 0.6423, 1.707, 0.3164, 1.658, 3.037, 0.3549,
    3.258, 2.685, 0.3318)
  left <- c(NA, 0.1133, 0.1936, 2.428, NA, 0, NA, NA, NA, 0.8441, 0.07666,
    0.6174, NA, NA, 0.06145, NA, 0.4562, 0.1062, 0.08667, 0.22, 1.457,
    0.05036, 0.03974, 0.05383, 0.06317, 0.3198, 0, NA, NA, 0.103,
    0.5911, 0.742, 0.07626, NA, 0.06927, NA, 0.0691, 0.02398, NA,
    0.07397, 0.1074, 1.833, 0, NA, 0.02137, NA, 2.69, 0, NA, 0.6676,
    NA, 0, 0, 0.002294, 0, 1.097, NA, NA, NA, 0, 2.001, 1.995, 0.02164,
    0.1032, 1.413, NA, 1.816, NA, NA, NA, 0, 0.6045, 1.655, 0, 1.634,
    NA, 0.03848, NA, 2.682, 0.2592)
  ev <- run_in_child(c(sprintf("time <- %s", paste(deparse(time), collapse = "")),
                       sprintf("left <- %s", paste(deparse(left), collapse = "")),
                       "result <- Corvane:::.ptcm_followup_evidence(time, double(80), left = left)"),
                     timeout = 60)
  expect_identical(ev$estimate, "Turnbull")
  expect_true(ev$plateau > 0 && ev$plateau < 1)
})
