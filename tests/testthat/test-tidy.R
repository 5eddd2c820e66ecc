# tidy() and glance() of ptcm fits.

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
