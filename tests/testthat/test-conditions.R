# Every condition the package signals has a class of its own under the
# package's parent class, and the fields a handler reads.

test_that("each condition has its class, the package's parent and its fields", {
  ns <- asNamespace("Corvane")
  catch <- function(expr) tryCatch(expr, condition = identity)
  # a worker of the plan that fails while the segments run
  failing <- new.env(parent = ns)
  failing$.ptcm_run_futures <- function(...)
    stop(structure(class = c("FutureError", "error", "condition"),
                   list(message = "connection lost", call = NULL)))
  run_round <- ns$.ptcm_run_round
  environment(run_round) <- failing
  cases <- list(
    list(catch(ptcm(survival::Surv(time, status) ~ x1, data = ptcm_small(), chains = 0)),
         "corvane_input_error", "corvane_error"),
    list(catch(run_round(list(), list(list()), list(list()), "other", new.env())),
         "corvane_worker_error", "corvane_error"),
    list(catch(ns$.ptcm_followup_warning("few followed")), "corvane_followup_warning",
         "corvane_warning"),
    list(catch(ns$.ptcm_extrapolation_warning("the curves fall")),
         "corvane_extrapolation_warning", "corvane_warning"),
    list(catch(ns$.ptcm_prior_only_warning(2L)), "corvane_prior_warning", "corvane_warning"),
    list(catch(ns$.ptcm_failure_warning("chain 1 stuck")), "corvane_convergence_warning",
         "corvane_warning"),
    list(catch(ns$.corvane_interrupt("stopped", iterations = 7L)), "corvane_interrupt",
         "interrupt"),
    # a suggested package that is not installed
    list(catch(ns$.ptcm_need_package("notapackage.corvane", "autoplot()")),
         "corvane_dependency_error", "corvane_error"),
    # standsurv() leaves rows with a missing covariate out of its averages
    list(catch(standsurv(fixture_fit("plain"), newdata = data.frame(x = c(0, NA)),
                         type = "cure")), "corvane_missing_warning", "corvane_warning"))
  for (case in cases) {
    cond <- case[[1]]
    label <- case[[2]]
    base <- switch(case[[3]], corvane_error = "error", corvane_warning = "warning", NULL)
    expect_identical(class(cond), c(case[[2]], case[[3]], base, "condition"), label = label)
    expect_true(is.character(conditionMessage(cond)) && nzchar(conditionMessage(cond)),
                label = label)
    expect_true("call" %in% names(cond), label = label)
  }
  expect_identical(cases[[1]][[1]]$arg, "chains")
  expect_match(conditionMessage(cases[[1]][[1]]), "^`chains`: ")
  expect_match(conditionMessage(cases[[2]][[1]]), "connection lost", fixed = TRUE)
  expect_identical(cases[[7]][[1]]$iterations, 7L)
  expect_identical(cases[[8]][[1]]$package, "notapackage.corvane")
  expect_identical(cases[[9]][[1]]$rows, 2L)
})

test_that("an interrupted sampler run is an interrupt, which error handlers let pass", {
  got <- tryCatch(Corvane:::.corvane_interrupt("stopped", iterations = 3L),
                  error = function(e) "error", interrupt = function(i) "interrupt")
  expect_identical(got, "interrupt")
  got <- tryCatch(Corvane:::.corvane_error("corvane_input_error", "bad", arg = "x"),
                  corvane_error = function(e) e$arg)
  expect_identical(got, "x")
})
