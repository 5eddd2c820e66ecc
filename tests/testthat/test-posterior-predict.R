# Posterior predictive draws of event times and the Kaplan-Meier check.

test_that("replicated times have the fit's shape, censoring and reproducibility", {
  fit <- fixture_fit("short")
  y <- posterior_predict(fit, ndraws = 7, seed = 1)
  st <- attr(y, "status")
  expect_identical(dim(y), c(7L, fit$n))
  expect_identical(dim(st), dim(y))
  # without censoring the cured have no event, everyone else has one
  expect_identical(st == 1L, is.finite(y))
  expect_true(all(y[is.finite(y)] > 0))
  expect_true(all(y[is.finite(y)] <= Corvane:::.ptcm_t_end(fit) * (1 + 1e-12)))
  # the seed fixes the draws and leaves the caller's generator alone
  set.seed(99); before <- runif(1); set.seed(99)
  expect_identical(posterior_predict(fit, ndraws = 7, seed = 1), y)
  expect_identical(runif(1), before)

  obs <- posterior_predict(fit, ndraws = 20, censoring = "observed", seed = 2)
  ost <- attr(obs, "status")
  expect_true(all(is.finite(obs)))
  cens <- fit$y[, 2] == 0
  # censored rows never run past their follow-up; event rows' follow-up is
  # at least their event time
  expect_true(all(sweep(obs[, cens, drop = FALSE], 2, fit$y[cens, 1], `<=`)))
  expect_true(all(ost[obs < rep(fit$y[, 1], each = 20) & rep(cens, each = 20)] == 1L))

  nd <- data.frame(x = c(0, 1), g = c("a", "b"), z = c(0.5, 0.5))
  fix <- posterior_predict(fit, nd, ndraws = 5, censoring = 2, seed = 3)
  expect_true(all(fix <= 2))
  expect_identical(attr(fix, "status") == 1L, fix < 2)
  expect_error(posterior_predict(fit, nd, censoring = "observed"), class = "corvane_input_error")
  expect_error(posterior_predict(fit, nd, censoring = c(1, 2, 3)), class = "corvane_input_error")
  expect_error(posterior_predict(fit, ndraws = 1e6), class = "corvane_input_error")
})

test_that("the Kaplan-Meier curve of replicated times follows the predicted survival", {
  fit <- point_fit(fixture_fit("short"), ndraw = 4L)
  nd <- data.frame(x = rep(0.3, 1000), g = "b", z = 0.7)
  y <- posterior_predict(fit, nd, seed = 4)            # 4 x 1000 times
  times <- c(0.5, 1, 2, 4, 2 * max(fit$y[, 1]))
  emp <- vapply(times, function(t) mean(y > t), 0)
  pred <- predict(fit, nd[1, ], type = "survival", times = times)$estimate
  expect_lt(max(abs(emp - pred)), 0.03)
  # the share never having the event is the long-term survival
  expect_lt(abs(mean(!is.finite(y)) - pred[length(pred)]), 0.02)
})

test_that("pp_check overlays replicated Kaplan-Meier curves on the data's", {
  skip_if_not_installed("ggplot2")
  fit <- fixture_fit("long")
  km <- Corvane:::.ptcm_ppc_km(fit, 5, seed = 1)
  expect_setequal(unique(km$set), c(as.character(1:5), "y"))
  expect_true(all(km$surv >= 0 & km$surv <= 1))
  sf <- survival::survfit(survival::Surv(fit$y[, 1], fit$y[, 2]) ~ 1)
  expect_equal(km$surv[km$set == "y"], c(1, sf$surv))
  # by group: each group's curves from its own observations, of the data
  # and of the same replicated data sets
  kg <- Corvane:::.ptcm_ppc_km(fit, 5, seed = 1, groups = Corvane:::.ptcm_ppc_groups(fit, "g"))
  b <- fit$frame$g == "b"
  sf <- survival::survfit(survival::Surv(fit$y[b, 1], fit$y[b, 2]) ~ 1)
  expect_equal(kg$surv[kg$set == "y" & kg$group == "b"], c(1, sf$surv))
  expect_setequal(unique(kg$group), c("a", "b"))
  yrep <- posterior_predict(fit, ndraws = 5, censoring = "observed", seed = 1)
  sr <- survival::survfit(survival::Surv(yrep[2, b], attr(yrep, "status")[2, b]) ~ 1)
  expect_equal(kg$surv[kg$set == "2" & kg$group == "b"], c(1, sr$surv))
  # what cannot group, and what is not a variable, says so
  cases <- list(list("x", "numeric variable"), list("sex", "not a variable of the model"),
                list(1:3, "one value per observation"),
                list(rep(c(0.5, 1.5), length.out = nobs(fit)), "numeric variable"))
  for (k in cases) {
    e <- tryCatch(Corvane:::.ptcm_ppc_groups(fit, k[[1]]), error = identity)
    expect_s3_class(e, "corvane_input_error")
    expect_match(conditionMessage(e), k[[2]])
  }
  skip_if_not_installed("bayesplot")
  expect_s3_class(bayesplot::pp_check(fit, ndraws = 5, seed = 1), "ggplot")
  g <- bayesplot::pp_check(fit, ndraws = 3, seed = 1, group = "g")
  expect_s3_class(g$facet, "FacetWrap")
  expect_error(bayesplot::pp_check(fit, ndraws = 3, colour = "red"), class = "corvane_input_error")
})

test_that("posterior_epred gives predict()'s draws", {
  fit <- fixture_fit("plain")
  nd <- data.frame(x = c(0, 1))
  expect_identical(posterior_epred(fit, nd), predict(fit, nd, type = "cure", summary = FALSE))
  e <- posterior_epred(fit, nd, type = "rmst", times = c(1, 2))
  expect_identical(dim(e), c(length(fit$internal$tau), 2L, 2L))
})
