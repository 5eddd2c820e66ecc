# summary/print, coef/vcov/nobs and the draws conversions of ptcm fits.

stacked <- function(fit, var) as.vector(fit$draws[, , var])

test_that("summary tables carry the covariate names, the columns and the draws' values", {
  fit <- fixture_fit("short")
  s <- suppressWarnings(summary(fit))
  expect_s3_class(s, "summary.ptcm")
  cols <- c("Estimate", "Est.Error", "l-95% CI", "u-95% CI", "Rhat", "Bulk_ESS", "Tail_ESS")
  for (tab in list(s$long, s$short, s$tau)) expect_identical(names(tab), cols)
  expect_identical(rownames(s$long), c("(Intercept)", "x", "gb"))
  expect_identical(rownames(s$short), "z")
  expect_identical(rownames(s$tau), "tau")

  v <- "beta[x]"
  x <- fit$draws[, , v]
  expect_equal(s$long["x", "Estimate"], mean(x))
  expect_equal(s$long["x", "Est.Error"], sd(as.vector(x)))
  expect_equal(unname(unlist(s$long["x", 3:4])), unname(quantile(x, c(0.025, 0.975))))
  expect_equal(s$long["x", "Rhat"], posterior::rhat(x))
  expect_equal(s$long["x", "Bulk_ESS"], posterior::ess_bulk(x))
  expect_equal(s$short["z", "Tail_ESS"], posterior::ess_tail(fit$draws[, , "gamma[z]"]))
  expect_equal(s$draws$total, 2L * dim(fit$draws)[1L])

  s90 <- suppressWarnings(summary(fit, level = 0.9))
  expect_true(all(c("l-90% CI", "u-90% CI") %in% names(s90$long)))
  expect_error(summary(fit, level = 2), class = "corvane_input_error")
})

test_that("the reference cure fraction uses means and reference levels on the user scale", {
  fit <- fixture_fit("long")
  s <- suppressWarnings(summary(fit))
  expect_identical(as.character(s$profile$g), "a")
  expect_equal(s$profile$x, mean(fit$frame$x))
  # lambda from the user-scale draws, independent of the internal scaling;
  # F(t_end) = 1 - exp(-H0(t_end)), H0(t_end) the rectangle rule over the grid
  eta <- stacked(fit, "beta[(Intercept)]") + mean(fit$frame$x) * stacked(fit, "beta[x]")
  # cure = exp(-lambda F(t_end)), F(t_end) from the rectangle rule over the
  # whole grid
  sp <- fit$model$spline
  B <- Corvane:::.ptcm_bspline(sp$grid, sp)
  Fend <- 1 - exp(-colSums(exp(B %*% t(fit$internal$theta))) * sp$gridstep)
  cure <- exp(-exp(eta) * Fend)
  expect_equal(s$cure$estimate, mean(cure), tolerance = 1e-8)
  expect_equal(c(s$cure$lower, s$cure$upper), unname(quantile(cure, c(0.025, 0.975))),
               tolerance = 1e-8)
  # the same profile through predict()
  p <- predict(fit, data.frame(x = mean(fit$frame$x), g = "a"), type = "cure")
  expect_equal(p$estimate, s$cure$estimate)
  # with a short-term part the profile covers it too (a factor there at its
  # reference level, not at the mean of its dummy column), and still agrees
  # (100 iterations: the follow-up check sees whatever F(t_end) they reach)
  fit <- suppressWarnings(
    ptcm(survival::Surv(time, status) ~ x, short = ~ g + z, data = sim_cure_data(),
         chains = 1, iter = 100, warmup = 50, thin = 1, seed = 1, quiet = TRUE))
  s <- suppressWarnings(summary(fit))
  expect_identical(names(s$profile), c("x", "g", "z"))
  p <- predict(fit, data.frame(x = mean(fit$frame$x), g = "a", z = mean(fit$frame$z)),
               type = "cure")
  expect_equal(p[c("estimate", "lower", "upper")], s$cure, ignore_attr = TRUE)
})

test_that("print shows the sections, the draws line and the profile", {
  fit <- fixture_fit("short")
  out <- capture.output(suppressWarnings(print(fit)))
  expect_true(any(grepl("^ *Draws: 2 chains, each with iter = 600; warmup = 300; thin = 1", out)))
  expect_true(any(grepl("total post-warmup draws = 600", out)))
  for (h in c("Long-term \\(cure\\) effects", "Short-term effects", "Smoothing precision",
              "Cure probability at the reference profile", "x = .*, g = a"))
    expect_true(any(grepl(h, out)), info = h)
  expect_true(any(grepl("^gb ", out)))
})

test_that("summary warns about poor convergence and only then", {
  fit <- fixture_fit("long")
  good <- fit
  nd <- dim(fit$draws)
  good$draws[] <- withr::with_seed(1, rnorm(prod(nd)))
  # the cure probability comes from the internal draws: shuffled, they are
  # as good as independent
  perm <- withr::with_seed(1, sample(nrow(fit$internal$theta)))
  for (b in c("beta", "gamma", "theta"))
    good$internal[[b]] <- as.matrix(fit$internal[[b]])[perm, , drop = FALSE]
  expect_no_warning(summary(good))
  s <- summary(good)
  expect_length(s$problems, 0L)
  expect_false(any(grepl("Warning", capture.output(print(s)))))

  bad <- good
  bad$draws[, 2L, "beta[x]"] <- bad$draws[, 2L, "beta[x]"] + 3   # chains disagree
  expect_warning(s <- summary(bad), class = "corvane_convergence_warning")
  expect_match(s$problems[1], "^Rhat at or above 1.01 for x \\(largest [0-9.]+\\)$")
  expect_true(any(grepl("Warning: the chains may not have converged", capture.output(print(s)))))

  sticky <- good
  sticky$draws[, , "tau"] <- rep(withr::with_seed(2, cumsum(rnorm(nd[1L]))), 2L)  # tiny ESS
  expect_warning(s <- summary(sticky), "effective sample size below 400 for .*tau \\(smallest [0-9]+\\)")
})

test_that("coef, vcov and nobs agree with the draws", {
  fit <- fixture_fit("short")
  expect_identical(names(coef(fit)), c("(Intercept)", "x", "gb"))
  expect_equal(coef(fit)[["x"]], mean(fit$draws[, , "beta[x]"]))
  expect_equal(coef(fit, "short"), c(z = mean(fit$draws[, , "gamma[z]"])))
  expect_identical(names(coef(fit, "all")),
                   c("beta[(Intercept)]", "beta[x]", "beta[gb]", "gamma[z]"))
  v <- vcov(fit, "all")
  expect_identical(dimnames(v), list(names(coef(fit, "all")), names(coef(fit, "all"))))
  expect_equal(v["beta[x]", "gamma[z]"],
               cov(stacked(fit, "beta[x]"), stacked(fit, "gamma[z]")))
  expect_length(coef(fixture_fit("long"), "short"), 0L)
  expect_error(coef(fit, "cure"), class = "corvane_input_error")

  expect_identical(nobs(fit), 160L)
  d <- sim_cure_data()
  d$x[c(3, 7)] <- NA
  fit_na <- muffle_convergence(ptcm(survival::Surv(time, status) ~ x, data = d, chains = 1,
                                    iter = 100, warmup = 50, thin = 1, seed = 1, quiet = TRUE))
  expect_identical(nobs(fit_na), 158L)
})

test_that("draws conversions keep the draws, chains and names of the fit", {
  fit <- fixture_fit("short")
  vars <- dimnames(fit$draws)[[3L]]
  a <- posterior::as_draws_array(fit)
  expect_s3_class(a, "draws_array")
  expect_identical(posterior::variables(a), vars)
  expect_equal(unclass(a), fit$draws, ignore_attr = TRUE)
  expect_s3_class(posterior::as_draws(fit), "draws_array")

  df <- posterior::as_draws_df(fit)
  expect_equal(nrow(df), prod(dim(fit$draws)[1:2]))
  expect_equal(df[["beta[x]"]][df$.chain == 2], fit$draws[, 2L, "beta[x]"])

  sub <- posterior::as_draws_array(fit, variable = c("tau", "gamma[z]"))
  expect_identical(posterior::variables(sub), c("tau", "gamma[z]"))
  expect_error(posterior::as_draws_df(fit, variable = "nope"), class = "corvane_input_error")

  skip_if_not_installed("coda")
  m <- coda::as.mcmc.list(fit)
  expect_length(m, 2L)
  expect_equal(unclass(m[[2L]])[, "gamma[z]"], fit$draws[, 2L, "gamma[z]"], ignore_attr = TRUE)
  expect_identical(coda::varnames(m), vars)
  # iteration numbers count the sampler's iterations: warm-up 300, thin 1
  expect_equal(range(time(m[[1L]])), c(301, 600))
  thinned <- fit
  thinned$sampler$thin <- 10L
  thinned$draws <- fit$draws[seq(10, 300, by = 10), , , drop = FALSE]
  expect_equal(coda::thin(coda::as.mcmc.list(thinned)), 10)
  expect_equal(range(time(coda::as.mcmc.list(thinned)[[1L]])), c(310, 600))
})
