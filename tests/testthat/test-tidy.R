# tidy(), glance() and as.array() of ptcm fits: the summaries and draws that
# the broom and bayesplot families read.

test_that("tidy gives broom's columns with the summary's numbers", {
  fit <- fixture_fit("short")
  td <- tidy(fit)
  expect_identical(names(td), c("component", "term", "estimate", "std.error", "conf.low",
                                "conf.high", "rhat", "ess", "ess_tail"))
  expect_identical(td$term, c("(Intercept)", "x", "gb", "z", "tau"))
  expect_identical(td$component, c("long", "long", "long", "short", "tau"))
  s <- suppressWarnings(summary(fit, level = 0.9))
  td90 <- tidy(fit, conf.level = 0.9)
  expect_equal(td90$estimate[1:3], s$long$Estimate)
  expect_equal(td90$conf.low[4], s$short[["l-90% CI"]])
  expect_equal(td90$rhat[5], s$tau$Rhat)
  expect_equal(td90$ess[2], s$long$Bulk_ESS[2])
  expect_false(any(c("conf.low", "conf.high") %in% names(tidy(fit, conf.int = FALSE))))
  expect_identical(tidy(fit, component = "short")$term, "z")
  expect_identical(nrow(tidy(fixture_fit("long"), component = "short")), 0L)
  expect_error(tidy(fit, component = "cure"), class = "corvane_input_error")
})

test_that("glance describes the fit in one row, loo on request", {
  fit <- fixture_fit("long")
  g <- glance(fit)
  expect_identical(nrow(g), 1L)
  expect_identical(g$nobs, fit$n)
  expect_equal(g$draws, prod(dim(fit$draws)[1:2]))
  expect_equal(g$max_rhat, max(tidy(fit)$rhat))
  gl <- glance(fit, loo = TRUE)
  l <- suppressWarnings(loo(fit))
  expect_equal(gl$looic, l$estimates["looic", "Estimate"])
  expect_equal(gl$max_pareto_k, max(loo::pareto_k_values(l)))
})

test_that("exponentiate gives the summaries of exp(coefficient); unused arguments are errors", {
  fit <- fixture_fit("short")
  td <- tidy(fit)
  te <- tidy(fit, exponentiate = TRUE)
  coefs <- td$component != "tau"
  draws <- exp(as.array(fit, variable = c("beta[(Intercept)]", "beta[x]", "beta[gb]", "gamma[z]")))
  expect_equal(te$estimate[coefs], unname(apply(draws, 3, mean)))
  expect_equal(te$std.error[coefs], unname(apply(draws, 3, sd)))
  expect_equal(te$conf.low[coefs], exp(td$conf.low[coefs]))
  expect_equal(te$conf.high[coefs], exp(td$conf.high[coefs]))
  expect_identical(te[!coefs, ], td[!coefs, ])
  for (call in list(quote(tidy(fit, conf.lvl = 0.9)), quote(tidy(fit, 0.9)),
                    quote(glance(fit, looic = TRUE)), quote(tidy(fit, exponentiate = NA)))) {
    e <- tryCatch(eval(call), error = identity)
    expect_s3_class(e, "corvane_input_error")
  }
})

test_that("as.array gives the draws array that bayesplot's mcmc functions plot", {
  skip_if_not_installed("bayesplot")
  fit <- fixture_fit("long")
  a <- as.array(fit)
  ref <- posterior::as_draws_array(fit)
  expect_false(inherits(a, "draws"))
  expect_identical(dimnames(a), dimnames(ref))
  expect_equal(as.vector(a), as.vector(unclass(ref)))
  expect_identical(dimnames(as.array(fit, variable = "tau"))[[3]], "tau")
  expect_s3_class(bayesplot::mcmc_trace(fit, regex_pars = "beta"), "ggplot")
  expect_s3_class(bayesplot::mcmc_intervals(fit, pars = c("beta[x]", "beta[gb]")), "ggplot")
})
