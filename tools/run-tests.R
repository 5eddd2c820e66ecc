# Runs the test suite against the installed package.
# Usage: Rscript tools/run-tests.R [LIBDIR] [FILTER]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && nzchar(args[1])) args[1] else ".lib"
filter <- if (length(args) >= 2 && nzchar(args[2])) args[2] else NULL
.libPaths(c(normalizePath(lib), .libPaths()))
# The whole suite runs here, including the tests that take a child process or
# a parallel plan (they are skipped on CRAN only).
Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages(library(testthat))
suppressPackageStartupMessages(library(Corvane))
res <- testthat::test_dir("tests/testthat", package = "Corvane",
                          load_package = "installed", filter = filter,
                          reporter = testthat::ProgressReporter$new(
                            show_praise = FALSE, max_failures = 1000,
                            update_interval = if (interactive()) 0.1 else Inf),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
skipped <- sum(df$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
