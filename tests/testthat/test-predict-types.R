# The registry of the reported types (R/report-types.R): what predict(),
# augment(), standsurv() and their print() and autoplot() offer and show is
# read from its rows.

test_that("the methods offer the registry's types, in the order of their arguments", {
  ns <- asNamespace("Corvane")
  reg <- ns$.ptcm_report_types
  # predict() and augment() take the types with per-row draws, in
  # predict()'s order (the default is the first)
  expect_identical(eval(formals(predict.ptcm)$type), ns$.ptcm_types)
  expect_identical(ns$.ptcm_types, names(Filter(function(t) !is.null(t$draws), reg)))
  # standsurv() the types with a rule (those of a population table too)
  stand <- names(Filter(function(t) !is.null(t$standardise), reg))
  expect_setequal(eval(formals(standsurv)$type), stand)
  for (t in reg) {
    expect_true(is.character(t$label) && nzchar(t$label), label = t$name)
    expect_false(t$population && !is.null(t$draws), label = t$name)
    expect_true(!t$population || is.function(t$standardise), label = t$name)
    expect_identical(t$ratio, t$name %in% c("hazard", "cure_conditional"), label = t$name)
  }
  expect_identical(ns$.ptcm_type_label("cure_conditional", sentence = TRUE),
                   "cure probability given survival to t")
  expect_identical(ns$.ptcm_type_label("edited"), "edited")
})

test_that("a type's times decide the shape of its draws in predict() and standsurv()", {
  fit <- fixture_fit("short")
  nd <- sim_cure_data()[1:2, ]
  reg <- asNamespace("Corvane")$.ptcm_report_types
  for (t in Filter(function(t) !is.null(t$draws), reg)) {
    d <- suppressWarnings(predict(fit, nd, type = t$name, times = c(1, 2), summary = FALSE))
    expect_identical(length(dim(d)), if (t$timed) 3L else 2L, label = t$name)
    if (!is.null(t$standardise)) {
      s <- standsurv(fit, type = t$name, times = if (t$timed) c(1, 2))
      expect_identical(anyNA(s$time), !t$timed, label = t$name)
      # the printed header and the plot's axis carry the registry's label
      expect_match(capture.output(print(s))[1L],
                   paste0("^Standardised ", tolower(substr(t$label, 1, 1))), label = t$name)
      if (requireNamespace("ggplot2", quietly = TRUE))
        expect_identical(ggplot2::autoplot(s)$labels$y, t$label, label = t$name)
    }
  }
})
