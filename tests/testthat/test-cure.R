# The cure probability: the population survival from the end of the spline
# domain on, exp(-lambda F(t_end | z)), reported alike by predict(),
# summary() and plot().

nd_cure <- data.frame(x = c(-1, 0, 1.5), g = c("a", "b", "b"), z = c(0.2, 0.5, 0.9))

# The fit with its posterior cut down to draw j (repeated), so that every
# prediction is that draw's value.
one_draw <- function(fit, j, ndraw = 2L) {
  pick <- function(m) {
    m <- as.matrix(m)
    m[rep(j, ndraw), , drop = FALSE]
  }
  fit$internal$beta <- pick(fit$internal$beta)
  fit$internal$gamma <- pick(fit$internal$gamma)
  fit$internal$theta <- pick(fit$internal$theta)
  fit
}

test_that("the survival at and after t_end is the cure probability, draw by draw", {
  fit <- fixture_fit("short")
  t_end <- Corvane:::.ptcm_t_end(fit)
  times <- c(t_end, t_end * 1.5, 10 * max(fit$y[, 1]))
  for (j in c(1L, 250L, nrow(fit$internal$theta))) {
    f1 <- one_draw(fit, j)
    cure <- predict(f1, nd_cure, type = "cure")
    surv <- predict(f1, nd_cure, type = "survival", times = times)
    expect_identical(surv$estimate, cure$estimate[surv$row])
  }
  # and so over the whole posterior: means and quantiles agree to the bit
  cure <- predict(fit, nd_cure, type = "cure")
  surv <- predict(fit, nd_cure, type = "survival", times = times)
  for (col in c("estimate", "lower", "upper"))
    expect_identical(surv[[col]], cure[[col]][surv$row])
  # before t_end the survival is still above the plateau
  early <- predict(fit, nd_cure, type = "survival", times = t_end / 2)
  expect_true(all(early$estimate > cure$estimate))
})

test_that("the cure probability is exp(-lambda F(t_end | z)), not exp(-lambda)", {
  fit <- fixture_fit("short")
  f1 <- one_draw(fit, 100L)
  t_end <- Corvane:::.ptcm_t_end(fit)
  F_end <- predict(f1, nd_cure, type = "promotion", times = t_end)$estimate
  X <- Corvane:::.ptcm_matrices(fit$model, nd_cure)$X
  lambda <- drop(exp(X %*% f1$internal$beta[1, ]))
  expect_equal(predict(f1, nd_cure, type = "cure")$estimate, unname(exp(-lambda * F_end)))
  # F(t_end | z) depends on z: profiles that differ only in z differ in cure
  # (far enough apart that F(t_end | z) is not 1 for both)
  zz <- predict(f1, data.frame(x = 0, g = "a", z = c(-3, 0)), type = "cure")$estimate
  expect_false(zz[1] == zz[2])
})

test_that("summary reports the cure probability and F(t_end) with diagnostics", {
  fit <- fixture_fit("short")
  s <- suppressWarnings(summary(fit))
  expect_identical(rownames(s$cure_table), c("cure probability", "F(t_end)"))
  expect_identical(names(s$cure_table), names(s$long))
  expect_false(anyNA(unlist(s$cure_table[1, ])))
  # F(t_end) by its median and quantiles only: its mean and sd rest on a thin tail
  fe <- s$cure_table["F(t_end)", ]
  des <- Corvane:::.ptcm_matrices(fit$model, s$profile, evaluated = TRUE)
  pr <- Corvane:::.ptcm_cure_draws(fit, des$X, des$Z)$promotion[1, ]
  expect_equal(fe$Estimate, stats::median(pr))
  expect_equal(unlist(fe[3:4], use.names = FALSE), unname(stats::quantile(pr, c(0.025, 0.975))))
  expect_true(all(is.na(fe[c("Est.Error", "Rhat", "Bulk_ESS", "Tail_ESS")])))
  prof <- data.frame(x = mean(fit$frame$x), g = "a", z = mean(fit$frame$z))
  p <- predict(fit, prof, type = "cure")
  expect_equal(s$cure$estimate, p$estimate)
  expect_equal(c(s$cure$lower, s$cure$upper), c(p$lower, p$upper))
  expect_equal(s$t_end, Corvane:::.ptcm_t_end(fit))
  out <- capture.output(print(s))
  expect_true(any(grepl("^Cure probability at the reference profile", out)))
  expect_true(any(grepl("^F\\(t_end\\)|^ *F\\(t_end\\) ", out)))
  # the plot legend names the same number
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit, newdata = prof, legend = NULL)
  expect_equal(min(drawn$estimate), p$estimate, tolerance = 0.02)
})

test_that("the spline domain ends domain_end x the last event time", {
  fit <- fixture_fit("plain")
  last <- max(fit$y[fit$y[, 2] == 1, 1])
  expect_equal(Corvane:::.ptcm_t_end(fit), ptcm_control()$domain_end * last)
  for (bad in list(0.5, 11, NA, "1"))
    expect_error(ptcm_control(domain_end = bad), class = "corvane_input_error")
  err <- tryCatch(ptcm_control(domain_end = 0.9), error = function(e) e)
  expect_identical(err$arg, "domain_end")
})
