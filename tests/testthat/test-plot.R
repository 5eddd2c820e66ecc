# plot() for ptcm fits, drawn into a throw-away png device.

with_png <- function(code) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 450)
  on.exit({ grDevices::dev.off(); unlink(file) })
  force(code)
}

test_that("default survival plot: one curve per factor level, Kaplan-Meier by group", {
  fit <- fixture_fit("short")
  p <- with_png(plot(fit))
  expect_setequal(unique(p$label), c("g = a", "g = b"))
  expect_identical(names(p), c("row", "time", "estimate", "lower", "upper", "label"))
  prof <- Corvane:::.ptcm_plot_profiles(fit, NULL)
  expect_identical(lengths(prof$groups), as.vector(table(fit$frame$g)))
  expect_true(all(fit$frame$g[prof$groups[[2]]] == "b"))
})

test_that("survival plots for newdata, models without factors, and options", {
  fit <- fixture_fit("short")
  nd <- data.frame(x = c(-1, 1), g = c("b", "b"), z = 0.5)
  p <- with_png(plot(fit, newdata = nd, labels = c("low", "high"), times = c(0, 1, 2, 3),
                     level = 0.8, km = FALSE, legend = NULL, main = "m"))
  expect_identical(unique(p$label), c("low", "high"))
  expect_identical(nrow(p), 8L)
  # the Kaplan-Meier groups: the factor levels, and for a numeric covariate
  # that differs between the curves, the strata nearest each curve's value;
  # one held fixed is named as taken in whole
  prof <- Corvane:::.ptcm_plot_profiles(fit, nd)
  expect_identical(prof$groups[[1]], which(fit$frame$g == "b" & fit$frame$x < 0))
  expect_identical(prof$groups[[2]], which(fit$frame$g == "b" & fit$frame$x >= 0))
  expect_match(prof$km_note, "by strata of x")
  expect_match(prof$km_note, "all values of z")
  expect_identical(Corvane:::.ptcm_plot_profiles(fit, NULL)$km_note, "all values of x, z")
  # one panel per profile; the graphical parameters are restored afterwards
  with_png({
    before <- par("mfrow")
    p2 <- plot(fit, newdata = nd, separate = TRUE)
    expect_identical(par("mfrow"), before)
  })
  expect_identical(unique(p2$label), c("g = b, x = -1", "g = b, x = 1"))

  plain <- fixture_fit("plain")
  p <- with_png(plot(plain))
  expect_identical(unique(p$label), "Reference profile")
  expect_length(Corvane:::.ptcm_plot_profiles(plain, NULL)$groups[[1]], nobs(plain))
})

test_that("separate panels take the shape of the device", {
  cases <- list(list(3, c(11, 4.5), c(1L, 3L)), list(3, c(5, 10), c(3L, 1L)),
                list(4, c(7, 6), c(2L, 2L)), list(5, c(9, 6), c(2L, 3L)),
                list(2, c(7, 7), c(2L, 1L)))
  for (k in cases)
    expect_identical(Corvane:::.ptcm_panel_layout(k[[1]], k[[2]]), k[[3]], info = k[[1]])
  fit <- fixture_fit("short")
  nd <- data.frame(x = c(-1, 0, 1), g = c("a", "b", "b"), z = 0.5)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 1100, height = 450)
  before <- par(c("mfrow", "oma", "mar"))
  plot(fit, newdata = nd, separate = TRUE)
  expect_identical(par(c("mfrow", "oma", "mar")), before)
  grDevices::dev.off()
  unlink(file)
})

test_that("trace plots run for the default and chosen variables", {
  fit <- fixture_fit("short")
  expect_identical(with_png(plot(fit, type = "trace")),
                   c("beta[(Intercept)]", "beta[x]", "beta[gb]", "gamma[z]", "tau"))
  expect_length(with_png(plot(fit, type = "trace", pars = c("theta", "delta"))),
                fit$model$spline$ncoef + 1L)
})

test_that("bad plot arguments are input errors", {
  fit <- fixture_fit("long")
  with_png({
    expect_error(plot(fit, type = "density"), class = "corvane_input_error")
    expect_error(plot(fit, labels = "one"), class = "corvane_input_error")
    expect_error(plot(fit, newdata = list(x = 1)), class = "corvane_input_error")
    expect_error(plot(fit, times = -1), class = "corvane_input_error")
    expect_error(plot(fit, type = "trace", pars = "omega"), class = "corvane_input_error")
  })
  d <- sim_cure_data()
  d$f <- factor(rep(letters[1:7], length.out = nrow(d)))
  many <- muffle_convergence(ptcm(survival::Surv(time, status) ~ g + f, data = d, chains = 1,
                                  iter = 100, warmup = 50, thin = 1, seed = 1, quiet = TRUE))
  with_png(expect_error(plot(many), "14 level combinations", class = "corvane_input_error"))
})
