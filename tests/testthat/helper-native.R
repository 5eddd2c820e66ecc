# Builds and loads the native test helper (tests/native/corvane_test_helper.c)
# once per test run.  It lets R read the values of logpost_ and normrnd_,
# which .C discards.

native_helper_source <- function() {
  candidates <- c(testthat::test_path("..", "native", "corvane_test_helper.c"),
                  file.path(Sys.getenv("CORVANE_SOURCE", "."), "tests", "native",
                            "corvane_test_helper.c"))
  hit <- candidates[file.exists(candidates)]
  if (length(hit) == 0L) testthat::skip("native test helper source not found")
  normalizePath(hit[1L])
}

native_helper <- local({
  loaded <- NULL
  function() {
    if (!is.null(loaded) && loaded %in% names(getLoadedDLLs())) return(invisible(loaded))
    src <- native_helper_source()
    dir <- tempfile("corvane-native-")
    dir.create(dir)
    file.copy(src, dir)
    inc <- system.file("include", package = "Corvane")
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    out <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", "corvane_test_helper.c"),
                   env = paste0("PKG_CPPFLAGS=-I", shQuote(inc)),
                   stdout = TRUE, stderr = TRUE)
    so <- file.path(dir, paste0("corvane_test_helper", .Platform$dynlib.ext))
    if (!file.exists(so)) stop("could not build the native test helper:\n",
                               paste(out, collapse = "\n"))
    dyn.load(so)
    loaded <<- "corvane_test_helper"
    invisible(loaded)
  }
})

# The log-posterior through logpost_, arguments as named in the library;
# non-finite inputs are passed on as they are.
native_logpost <- function(n, status, ncoef, theta, Btime, Bgrid, ngrid, gridstep,
                           gridindex, K, tau, X, beta, nbeta, Z, gamma, ngamma,
                           sd_reg) {
  native_helper()
  .C("call_logpost", as.integer(n), as.integer(status), as.integer(ncoef),
     as.double(theta), as.double(Btime), as.double(Bgrid), as.integer(ngrid),
     as.double(gridstep), as.integer(gridindex), as.double(K), as.double(tau),
     as.double(X), as.double(beta), as.integer(nbeta), as.double(Z),
     as.double(gamma), as.integer(ngamma), as.double(sd_reg),
     value = double(1), NAOK = TRUE, PACKAGE = "corvane_test_helper")$value
}

# k successive values of normrnd_ (the caller brackets with rndstart_/rndend_).
native_normrnd <- function(k) {
  native_helper()
  .C("call_normrnd", as.integer(k), draws = double(k),
     PACKAGE = "corvane_test_helper")$draws
}
