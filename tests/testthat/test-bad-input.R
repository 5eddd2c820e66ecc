# Bad input, case by case: each is refused or reported with a classed
# condition that names the variable and what was expected; and covariates
# far outside the data give the predictions their limits, not NaN.

test_that("extreme covariates give the limits of the predictions, and NaN only where undefined", {
  fit <- fixture_fit("short")
  # the signs of beta[x] and gamma[z] in every draw
  sgn <- apply(sign(fit$draws[, , c("beta[x]", "gamma[z]")]), 3L, function(s) unique(as.vector(s)))
  expect_length(sgn, 2L)
  # row 1: lambda = Inf; row 2: lambda = 0 (cure 1); row 3: exp(z'gamma) = Inf;
  # row 4: an ordinary row, to show that the others do not touch it
  nd <- data.frame(x = c(1e5, -1e5, 0, 0.3) * c(sgn[1], sgn[1], 1, 1), g = "a",
                   z = c(0.5, 0.5, 1e5 * sgn[2], 0.5))
  times <- c(0, 1, 4)
  S <- predict(fit, nd, type = "survival", times = times)
  expect_false(anyNA(S$estimate))
  expect_identical(S$estimate[S$time == 0], rep(1, 4))
  expect_identical(S$estimate[S$row == 1 & S$time > 0], c(0, 0))
  expect_identical(S$estimate[S$row == 2], c(1, 1, 1))
  # the ordinary row is the one predicted alone, bit for bit
  expect_identical(S[S$row == 4, -1], `row.names<-`(
    predict(fit, nd[4, ], type = "survival", times = times)[, -1], 10:12))
  # cure 1: the survival of the uncured is the limit (F_end - F(t)) / F_end
  U <- expect_no_warning(predict(fit, nd[1:3, ], type = "uncured_survival", times = times))
  expect_false(anyNA(U$estimate))
  expect_true(all(U$estimate >= 0 & U$estimate <= 1))
  expect_identical(U$estimate[U$time == 0], rep(1, 3))
  expect_true(all(diff(U$estimate[U$row == 2]) < 0))
  for (type in c("hazard", "cure_conditional", "promotion", "rmst"))
    expect_false(anyNA(predict(fit, nd, type = type, times = times)$estimate), info = type)
  expect_false(anyNA(predict(fit, nd, type = "cure")$estimate))
  # one extreme row leaves the standardised hazard defined
  h <- standsurv(fit, newdata = nd, type = "hazard", times = c(0.5, 2))
  expect_false(anyNA(h$estimate))
  # exp(z'gamma) = 0: no one uncured, so their survival is not defined
  nd0 <- data.frame(x = -1e5 * sgn[1], g = "a", z = -1e5 * sgn[2])
  expect_warning(u0 <- predict(fit, nd0, type = "uncured_survival", times = 1),
                 class = "corvane_undefined_warning", regexp = "uncured_survival.*row")
  expect_true(is.nan(u0$estimate))
})
