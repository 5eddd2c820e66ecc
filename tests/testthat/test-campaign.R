# A fixed sample of the bad-input campaign (tools/campaign.R) on ptcm():
# each case, run in a child R process, ends in a fit with a finite summary
# or in a corvane_input_error that names the problem; never a crash, a
# hang, a NaN summary or an R error from the package's internals.

test_that("a fixed sample of perturbed inputs ends in fits or named input errors", {
  path <- testthat::test_path("..", "..", "tools", "campaign.R")
  if (!file.exists(path)) skip("tools/campaign.R is not in this tree")
  path <- normalizePath(path)
  withr::local_envvar(CAMPAIGN_NO_MAIN = "1", CAMPAIGN_SELF = path)
  env <- new.env()
  sys.source(path, envir = env)
  cases <- env$campaign_cases(40)
  res <- env$campaign_run(cases, chunk = 40)
  s <- env$campaign_summary(cases, res)
  expect_identical(s$other_text, character(0))
  # the sample reaches both good outcomes, not just the first check
  expect_gt(sum(s$kind == "fit"), 3)
  expect_gt(sum(s$kind == "input"), 10)
})
