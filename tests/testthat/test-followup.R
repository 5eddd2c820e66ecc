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
