# autoplot() methods: ggplot objects that build and save.

# Builds `g` (every layer's data computed) and saves it as a PNG.
renders <- function(g) {
  expect_s3_class(g, "ggplot")
  b <- ggplot2::ggplot_build(g)
  path <- tempfile(fileext = ".png")
  ggplot2::ggsave(path, g, width = 6, height = 5, dpi = 50)
  expect_gt(file.size(path), 1000)
  invisible(b)
}

test_that("autoplot() of a fit draws plot()'s curves, references and numbers at risk", {
  skip_if_not_installed("ggplot2")
  fit <- fixture_fit("long")
  b <- renders(ggplot2::autoplot(fit, times = seq(0, 5, 0.5)))
  pd <- Corvane:::.ptcm_survival_plot_data(fit, NULL, seq(0, 5, 0.5), 0.95, TRUE, NULL, NULL,
                                           NULL, NULL, NULL)
  # the ribbons and mean lines are the curves of plot()
  ribbons <- b$data[[1L]]
  expect_equal(sort(ribbons$ymax), sort(unlist(lapply(pd$curves, `[[`, "upper"))))
  # numbers at risk: one row per group, counted from the data
  g <- ggplot2::autoplot(fit, risktable = TRUE, risktimes = c(0, 1, 2))
  b <- renders(g)
  txt <- Filter(function(d) "label" %in% names(d) && nrow(d) == 6L, b$data)[[1L]]
  y <- fit$y[, 1]
  want <- unlist(lapply(pd$prof$groups, function(r) vapply(c(0, 1, 2), function(t) sum(y[r] >= t), 0)))
  expect_equal(as.numeric(txt$label), want)
  # a model without factors: one shared reference curve and one row "all"
  renders(ggplot2::autoplot(fixture_fit("plain"), risktable = TRUE))
  # delayed entry: the landmark curves
  d <- ext_small()
  f <- suppressWarnings(ptcm_quick(survival::Surv(entry, time, status) ~ x1 + grp, data = d))
  renders(suppressWarnings(ggplot2::autoplot(f, risktable = TRUE)))
  for (bad in list(list(risktable = NA), list(colour = "red"), list(risktimes = "a", risktable = TRUE))) {
    e <- tryCatch(do.call(ggplot2::autoplot, c(list(fit), bad)), error = identity)
    expect_s3_class(e, "corvane_input_error")
  }
})

test_that("autoplot() of standsurv() draws settings and a contrast panel", {
  skip_if_not_installed("ggplot2")
  fit <- fixture_fit("long")
  at <- list(list(g = "a"), list(g = "b"))
  s <- standsurv(fit, at = at, times = seq(0, 4, 0.5), contrast = "ratio")
  b <- renders(ggplot2::autoplot(s))
  expect_identical(as.character(b$layout$layout$panel), c("Survival", "Ratio with g=a"))
  # untimed types and quantile columns; a single setting has one panel
  renders(ggplot2::autoplot(standsurv(fit, at = at, type = "cure", contrast = "difference")))
  b <- renders(ggplot2::autoplot(standsurv(fit, times = 1:3, probs = c(0.1, 0.5, 0.9))))
  expect_identical(nrow(b$layout$layout), 1L)
  expect_equal(range(b$data[[1L]]$ymin), range(standsurv(fit, times = 1:3, probs = c(0.1, 0.5, 0.9))$Q10))
  e <- tryCatch(ggplot2::autoplot(s[c("at", "time")]), error = identity)
  expect_s3_class(e, "corvane_input_error")
})
