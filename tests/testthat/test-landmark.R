# The cure probability under delayed entry: reported for a person alive at
# the earliest time with an adequate risk set (the landmark), the cure from
# time 0 only on request and with a warning.

# Age-scale delayed entry: entry ages U(40, 70), nobody at risk before 40;
# promotion times Weibull(4, 60), cure from time 0 exp(-lambda) = 0.30.
landmark_data <- function(n = 400, seed = 3) {
  withr::with_seed(seed, {
    k <- 3 * n
    lam <- -log(0.30)
    u <- runif(k)
    Fq <- -log(pmax(u, exp(-lam))) / lam
    t <- 60 * (-log1p(-pmin(Fq, 1 - 1e-15)))^(1 / 4)
    t[u < exp(-lam)] <- Inf
    entry <- runif(k, 40, 70)
    cens <- entry + runif(k, 5, 35)
    d <- data.frame(entry = entry, exit = pmin(t, cens), status = as.integer(t <= cens))
    d <- d[t > entry, ][seq_len(n), ]
  })
  rownames(d) <- NULL
  d
}
landmark_truth <- function(a) exp(log(0.30) * (1 - (1 - exp(-(a / 60)^4))))

# Short fits stop before the unidentified intercept converges: summaries
# say so, and these tests let that pass.
quiet_summary <- function(...) muffle_convergence(summary(...))
no_identification_warning <- function(expr)
  expect_no_warning(muffle_convergence(expr), class = "corvane_identification_warning")

muffle_identification <- function(expr)
  withCallingHandlers(expr, corvane_identification_warning = function(w)
    invokeRestart("muffleWarning"))

landmark_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit))
      # (ptcm() warns that the intercept is not identified: tested below)
      fit <<- muffle_identification(muffle_convergence(
        ptcm(survival::Surv(entry, exit, status) ~ 1, data = landmark_data(), chains = 2,
             iter = 6000, warmup = 3000, thin = 5, seed = 1, quiet = TRUE)))
    fit
  }
})

test_that("the default landmark is the earliest entry time with 10 at risk, 0 when that is near 0", {
  ns <- asNamespace("Corvane")
  lm_of <- function(entry, exit, t_end = 10) {
    model <- list(extension = list(entry = TRUE), spline = list(xr = t_end),
                  time = list(scale = 1))
    y <- survival::Surv(entry, rep_len(exit, length(entry)), rep(1, length(entry)))
    ns$.ptcm_risk_landmark(model, y)$time
  }
  e <- c(1:12, 20)
  cases <- list(
    # ten enter at 1..10, nobody leaves: the 10th entry
    list(entry = e, exit = e + 100, want = 10),
    # the first two leave before the 11th enters: at risk reaches 10 at 12
    list(entry = e, exit = c(1.5, 2.5, e[-(1:2)] + 100), want = 12),
    # an exit at the landmark time itself no longer counts (entry <= t < exit)
    list(entry = e, exit = c(10, e[-1] + 100), want = 11),
    # ten entries within the first 1% of t_end: as without delayed entry
    list(entry = c(seq(0.001, 0.01, length.out = 10), 5), exit = 20, want = 0),
    # fewer than 10 observations: the time at which all of them are at risk
    list(entry = c(3, 1, 2), exit = 9, want = 3))
  for (k in cases) expect_equal(lm_of(k$entry, k$exit, t_end = 100), k$want)
  # the tolerance is 1% of t_end, its edge included
  expect_equal(lm_of(c(seq(0.01, 0.1, length.out = 10), 5), 20, t_end = 10), 0)
  expect_equal(lm_of(c(seq(0.01, 0.1, length.out = 10), 5), 20, t_end = 5), 0.1)
})

test_that("with age-scale delayed entry the reported cure is that of a person alive at the landmark", {
  fit <- landmark_fit()
  d <- landmark_data()
  a <- sort(d$entry)[10]                       # nobody leaves before the 10th entry
  no_identification_warning(s <- summary(fit))
  expect_equal(s$landmark, a)
  # the identified conditional cure is recovered (truth 0.373 at a = 40.x) ...
  expect_lt(abs(s$cure$estimate - landmark_truth(a)), 0.08)
  expect_true(s$cure$lower < landmark_truth(a) && landmark_truth(a) < s$cure$upper)
  # ... and is predict's cure, and its cure_conditional at the landmark, draw by draw
  p <- expect_silent(predict(fit, data.frame(row = 1), type = "cure", summary = FALSE))
  cc <- predict(fit, data.frame(row = 1), type = "cure_conditional", times = a,
                summary = FALSE)
  expect_identical(as.vector(p), as.vector(cc))
  expect_equal(attr(p, "landmark"), a)
  expect_equal(mean(p), s$cure$estimate)
  out <- capture.output(print(s))
  expect_true(any(grepl(sprintf("Cure probability for a person alive at t = %.1f", a), out,
                        fixed = TRUE)))
  # the cure at the landmark is not said to be unidentified (the intercept is)
  expect_false(any(grepl("[Cc]ure probability .{0,40}is not identified", out)))
  expect_true(any(grepl("long-term intercept is not identified", out)))
})

test_that("a landmark set by the user is used as given; below the adequate one it warns", {
  fit <- landmark_fit()
  a <- quiet_summary(fit)$landmark
  nd <- data.frame(row = 1)
  later <- expect_silent(predict(fit, nd, type = "cure", landmark = 55))
  expect_equal(later$estimate,
               predict(fit, nd, type = "cure_conditional", times = 55)$estimate)
  expect_equal(attr(later, "landmark"), 55)
  no_identification_warning(s55 <- summary(fit, landmark = 55))
  expect_equal(s55$landmark, 55)
  # the cure from time 0 and a landmark below the first adequate time rest on
  # the extrapolation below the earliest entries
  for (at in c(0, 38)) {
    w <- tryCatch(predict(fit, nd, type = "cure", landmark = at), warning = identity)
    expect_s3_class(w, "corvane_identification_warning")
    expect_s3_class(w, "corvane_warning")
    expect_match(conditionMessage(w), "not identified")
    expect_match(conditionMessage(w), "extrapolation below the earliest entries")
    expect_match(conditionMessage(w), sprintf("t = %.1f", a), fixed = TRUE)
  }
  cure0 <- muffle_identification(predict(fit, nd, type = "cure", landmark = 0, summary = FALSE))
  expect_identical(as.vector(cure0),
                   as.vector(asNamespace("Corvane")$.ptcm_cure_draws(fit, matrix(1))$cure))
  expect_null(attr(cure0, "landmark"))
  expect_warning(quiet_summary(fit, landmark = 0), class = "corvane_identification_warning")
  s0 <- muffle_identification(quiet_summary(fit, landmark = 0))
  out <- capture.output(print(s0))
  expect_true(any(grepl("^Cure probability at the reference profile", out)))
  expect_true(any(grepl("Warning: The cure probability from time 0 is not identified", out)))
  # the plot: survival of those alive at the landmark, its cure in the legend
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  pl <- expect_silent(plot(fit))
  expect_equal(min(pl$time), a)
  expect_equal(pl$estimate[1], 1)
  expect_equal(attr(pl, "landmark"), a)
  expect_warning(plot(fit, landmark = 0), class = "corvane_identification_warning")
  for (bad in list("40", -1, c(40, 50), NA_real_, Inf))
    expect_error(quiet_summary(fit, landmark = bad), class = "corvane_input_error")
  expect_error(predict(fit, nd, type = "survival", landmark = 50),
               class = "corvane_input_error")
})

test_that("right-censored fits and entries that fill the risk set near 0 report the cure from time 0", {
  d <- ptcm_small()
  fit <- ptcm_quick(survival::Surv(time, status) ~ x1, data = d)
  # the summary and predictions of the cure are those of the cure draws from 0
  no_identification_warning(s <- summary(fit))
  expect_null(s$landmark)
  expect_null(s$identification)
  expect_identical(s$cure_table, quiet_summary(fit, landmark = 0)$cure_table)
  nd <- data.frame(x1 = c(0, 1))
  p <- predict(fit, nd, type = "cure")
  expect_null(attr(p, "landmark"))
  X <- asNamespace("Corvane")$.ptcm_new_design(fit, nd)
  cd <- asNamespace("Corvane")$.ptcm_cure_draws(fit, X$X, X$Z)$cure
  expect_identical(p$estimate, rowMeans(cd))
  expect_silent(predict(fit, nd, type = "cure", landmark = 0))
  # delayed entry with ten entries in the first 1% of t_end: the same
  e <- d
  e$entry <- ifelse(seq_len(nrow(d)) <= 10, 1e-4 * seq_len(nrow(d)), d$time / 2)
  ef <- ptcm_quick(survival::Surv(entry, time, status) ~ x1, data = e)
  no_identification_warning(se <- summary(ef))
  expect_null(se$landmark)
  expect_false(any(grepl("alive at", capture.output(print(se)))))
})

# The run length's view of a fit: the monitored values of its kept draws.
monitor_values <- function(fit) {
  ns <- asNamespace("Corvane")
  mon <- ns$.ptcm_monitor(fit$model, ns$.ptcm_decided(fit),
                          ns$.ptcm_sampler_data(fit$model, fit$frame))
  post <- ns$.ptcm_posterior(fit)
  list(mon = mon, values = ns$.ptcm_monitor_values(mon, c(post, list(tau = fit$internal$tau))))
}

test_that("under delayed entry the run length watches the landmark cure and the contrasts, not the intercept", {
  fit <- landmark_fit()
  a <- quiet_summary(fit)$landmark
  m <- monitor_values(fit)
  expect_equal(m$mon$landmark, a)
  # intercept-only: the landmark cure and tau, nothing else
  expect_equal(ncol(m$values), 2L)
  cure <- asNamespace("Corvane")$.ptcm_cure_draws(fit, matrix(1), landmark = a)$cure
  expect_equal(m$values[, 1L], as.vector(cure), tolerance = 1e-12)
  # with a long-term contrast it is watched on the user's scale, beside the cure
  d <- landmark_data()
  d$grp <- factor(rep(c("a", "b"), length.out = nrow(d)))
  fg <- muffle_identification(ptcm_quick(survival::Surv(entry, exit, status) ~ grp, data = d))
  mg <- monitor_values(fg)
  expect_equal(ncol(mg$values), 3L)
  expect_equal(mg$values[, 1L], as.vector(fg$draws[, , "beta[grpb]"]), tolerance = 1e-10)
  # right-censored: every coefficient, the cure from 0 and exp(-lambda), tau
  rc <- ptcm_quick(survival::Surv(time, status) ~ x1, data = ptcm_small())
  mr <- monitor_values(rc)
  expect_null(mr$mon$beta_keep)
  expect_null(mr$mon$landmark)
  expect_equal(ncol(mr$values), 2L + 2L + 1L)
})

test_that("a default-length delayed-entry fit stops on the landmark cure and says that the intercept is not identified", {
  d <- landmark_data()
  ws <- list()
  fit <- withCallingHandlers(
    ptcm(survival::Surv(entry, exit, status) ~ 1, data = d, iter = 400000, seed = 1,
         quiet = TRUE),
    warning = function(w) {
      ws[[length(ws) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  # it stops on convergence, well before the cap, without a convergence warning
  expect_identical(fit$sampler$run$reason, "converged")
  expect_lt(fit$sampler$run$iterations, 400000)
  cls <- vapply(ws, function(w) class(w)[1L], "")
  expect_identical(cls, "corvane_identification_warning")
  expect_match(conditionMessage(ws[[1L]]), "long-term intercept is not identified")
  expect_identical(ws[[1L]]$parameter, "(Intercept)")
  # the summary keeps the intercept's row, marked, out of the convergence check
  expect_no_warning(s <- summary(fit), class = "corvane_convergence_warning")
  expect_identical(s$unidentified$rows, "(Intercept)")
  expect_identical(rownames(s$long), "(Intercept)")
  expect_length(s$problems, 0L)
  expect_lt(s$cure_table["cure probability", "Rhat"], 1.01)
  out <- capture.output(print(s))
  expect_true(any(grepl("^\\(Intercept\\) \\(not identified\\)", out)))
  expect_true(any(grepl("Warning: The long-term intercept is not identified", out)))
  expect_match(gsub("\\s+", " ", paste(out, collapse = " ")),
               "every reported quantity but \\(Intercept\\) \\(not identified\\) reached")
  # right-censored data and entries filling the risk set near 0: nothing of it
  expect_null(quiet_summary(ptcm_quick(survival::Surv(time, status) ~ x1,
                                       data = ptcm_small()))$unidentified)
})

test_that("fitted(), augment(), standsurv() and posterior_epred() report the cure as predict() does", {
  fit <- landmark_fit()
  d <- landmark_data()
  a <- quiet_summary(fit)$landmark
  nd <- data.frame(row = 1)
  p <- predict(fit, nd, type = "cure")
  p0 <- muffle_identification(predict(fit, nd, type = "cure", landmark = 0))
  p55 <- predict(fit, nd, type = "cure", landmark = 55)
  # every method, at the default landmark, at 0 (with the warning) and at 55
  methods <- list(
    fitted = function(...) fitted(fit, type = "cure", ...)[[1L]],
    augment = function(...) augment(fit, ...)$.fitted[1L],
    augment_new = function(...) augment(fit, newdata = nd, ...)$.fitted,
    standsurv = function(...) standsurv(fit, type = "cure", ...)$estimate,
    epred = function(...) mean(posterior_epred(fit, nd, ...)))
  for (nm in names(methods)) {
    f <- methods[[nm]]
    no_identification_warning(v <- f())
    expect_equal(v, p$estimate, info = nm)
    expect_warning(v0 <- f(landmark = 0), class = "corvane_identification_warning")
    expect_equal(v0, p0$estimate, info = nm)
    expect_equal(f(landmark = 55), p55$estimate, info = nm)
  }
  # the landmark is recorded as predict() records it
  expect_equal(attr(fitted(fit, type = "cure"), "landmark"), a)
  expect_equal(attr(augment(fit), "landmark"), a)
  ss <- standsurv(fit, type = "cure")
  expect_equal(attr(ss, "landmark"), a)
  expect_true(any(grepl("alive at t = ", capture.output(print(ss)), fixed = TRUE)))
  expect_equal(attr(standsurv(fit, type = "cure", summary = FALSE), "landmark"), a)
  expect_null(attr(muffle_identification(standsurv(fit, type = "cure", landmark = 0)),
                   "landmark"))
  # a landmark is for the cure only
  expect_error(fitted(fit, type = "survival", landmark = 50), class = "corvane_input_error")
  expect_error(augment(fit, type = "survival", landmark = 50), class = "corvane_input_error")
  expect_error(standsurv(fit, type = "survival", times = 50, landmark = 50),
               class = "corvane_input_error")
  expect_error(posterior_epred(fit, nd, type = "survival", times = 50, landmark = 50),
               class = "corvane_input_error")
  # a contrast between settings is one of landmark cures
  d$grp <- factor(rep(c("a", "b"), length.out = nrow(d)))
  fg <- muffle_identification(ptcm_quick(survival::Surv(entry, exit, status) ~ grp, data = d))
  at <- list(list(grp = "a"), list(grp = "b"))
  sd <- standsurv(fg, at = at, type = "cure", contrast = "difference", summary = FALSE)
  pg <- predict(fg, data.frame(grp = c("a", "b")), type = "cure", summary = FALSE)
  expect_equal(unname(sd[, 3L]), unname(pg[, 2L] - pg[, 1L]))
})

test_that("a fit keeps what it decided, the methods read it, and an older fit gets the same", {
  ns <- asNamespace("Corvane")
  fit <- muffle_identification(ptcm_quick(survival::Surv(entry, exit, status) ~ 1,
                                          data = landmark_data()))
  dec <- fit$decided
  expect_identical(dec$t_end, fit$model$spline$xr * fit$model$time$scale)
  expect_identical(dec$landmark, ns$.ptcm_risk_landmark(fit$model, fit$y))
  expect_true(dec$landmark$time > 0)
  expect_identical(dec$profile, ns$.ptcm_profile_of(fit$model, fit$frame))
  # a fit made before the decisions were stored: the same numbers
  old <- fit
  old$decided <- NULL
  nd <- data.frame(x = 1)
  same <- function(f) list(quiet_summary(f)[c("cure_table", "landmark", "t_end", "profile")],
                           predict(f, nd, type = "cure"), fitted(f, type = "cure"),
                           standsurv(f, type = "cure"), augment(f)$.fitted)
  expect_identical(same(old), same(fit))
  # the methods take the stored landmark, not one recomputed from the data
  moved <- fit
  moved$decided$landmark$time <- dec$landmark$time + 1
  expect_identical(attr(predict(moved, nd, type = "cure"), "landmark"), dec$landmark$time + 1)
  expect_identical(quiet_summary(moved)$landmark, dec$landmark$time + 1)
  expect_identical(attr(standsurv(moved, type = "cure"), "landmark"), dec$landmark$time + 1)
})
