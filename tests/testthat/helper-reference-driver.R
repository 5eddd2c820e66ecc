# The straightforward reference driver and the one harness that runs it and
# the library's driver (tests/native/reference_driver.R, shared with
# bench/), and rd_reference(), which builds the reference on first use.

rd_native_file <- function(name) {
  candidates <- c(testthat::test_path("..", "native", name),
                  file.path(Sys.getenv("CORVANE_SOURCE", "."), "tests", "native", name))
  hit <- candidates[file.exists(candidates)]
  if (length(hit) == 0L) return(NULL)
  normalizePath(hit[1L])
}

rd_src <- rd_native_file("reference_driver.R")
if (is.null(rd_src)) stop("tests/native/reference_driver.R not found")
source(rd_src, local = TRUE)

# The reference driver for the tests: built on first use, skipped when its
# source is not reachable from the installed tests.
rd_reference <- local({
  loaded <- NULL
  function() {
    if (!is.null(loaded) && loaded %in% names(getLoadedDLLs())) return(invisible(loaded))
    src <- rd_native_file("reference_driver.cpp")
    if (is.null(src)) testthat::skip("reference driver source not found")
    loaded <<- rd_build(src)
    invisible(loaded)
  }
})
