# The straightforward reference driver (tests/native/reference_driver.cpp),
# built with R CMD SHLIB once per R session, and the tools to run it and the
# library's driver on the same inputs from the same state of both random
# streams.  bench/run.sh sources this file too, so nothing here needs
# testthat except rd_reference().

# Builds the reference driver from `src` into a fresh temporary folder and
# loads it; returns the DLL name.  Contraction is off and LAPACK is the
# host's, as in the library's own build.
rd_build <- function(src) {
  dir <- tempfile("corvane-reference-")
  dir.create(dir)
  file.copy(src, file.path(dir, "reference_driver.cpp"))
  writeLines(c("PKG_CXXFLAGS = -ffp-contract=off -fvisibility=hidden -fvisibility-inlines-hidden",
               "PKG_LIBS = $(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)"),
             file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "reference_driver.cpp"),
                 stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0("reference_driver", .Platform$dynlib.ext))
  if (!file.exists(so))
    stop("could not build the reference driver:\n", paste(out, collapse = "\n"))
  dyn.load(so)
  "reference_driver"
}

# The reference driver for the tests: built on first use, skipped when its
# source is not reachable from the installed tests.
rd_reference <- local({
  loaded <- NULL
  function() {
    if (!is.null(loaded) && loaded %in% names(getLoadedDLLs())) return(invisible(loaded))
    candidates <- c(testthat::test_path("..", "native", "reference_driver.cpp"),
                    file.path(Sys.getenv("CORVANE_SOURCE", "."), "tests", "native",
                              "reference_driver.cpp"))
    hit <- candidates[file.exists(candidates)]
    if (length(hit) == 0L) testthat::skip("reference driver source not found")
    loaded <<- rd_build(normalizePath(hit[1L]))
    invisible(loaded)
  }
})

# Unloads and loads the library's DLL again, which puts its own uniform
# generator back to the default seed.
rd_reload_corvane <- function() {
  path <- getLoadedDLLs()[["Corvane"]][["path"]]
  dyn.unload(path)
  dyn.load(path)
  invisible(path)
}

# The 38 driver arguments, in order, for data (time, status, X, Z) on a grid
# of `ngrid` cells of [0, xr]; each observation sums its cumulative hazard up
# to the cell holding its time.  K is the second-order difference penalty
# and Sigma a scaled inverse of (K + I) without its last row and column.
# The output arrays come prefilled with `fill` (accept with -7) so that an
# element a driver leaves alone shows.
rd_inputs <- function(time, status, X = NULL, Z = NULL, nseg = 20L, ngrid = 300L,
                      niter = 50L, nadapt = 30L, xr = max(time[is.finite(time)]),
                      theta0 = NULL, beta0 = NULL, gamma0 = NULL, tau0 = 1,
                      scales = c(0.3, 0.2, 0.2), gridindex = NULL, sd_reg = 10,
                      fill = -777) {
  n <- length(time)
  X <- if (is.null(X)) matrix(0, n, 0) else as.matrix(X)
  Z <- if (is.null(Z)) matrix(0, n, 0) else as.matrix(Z)
  ncoef <- 3L + as.integer(nseg)
  gridstep <- xr / ngrid
  grid <- (seq_len(ngrid) - 0.5) * gridstep
  if (is.null(gridindex)) {
    cell <- pmin(ngrid, pmax(1, ceiling(time / gridstep)))
    cell[is.na(cell)] <- ngrid
    gridindex <- as.integer(cell)
  }
  K <- .C("penmat_", 3L, as.integer(nseg), 2L, K = double(ncoef * ncoef),
          PACKAGE = "Corvane")$K
  Kmat <- matrix(K, ncoef)
  Sigma <- solve(Kmat + diag(ncoef))[-ncoef, -ncoef] * 0.5
  if (is.null(theta0)) theta0 <- c(rep(0, ncoef - 1L), 10)
  if (is.null(beta0)) beta0 <- rep(0, ncol(X))
  if (is.null(gamma0)) gamma0 <- rep(0, ncol(Z))
  list(degree = 3L, nseg = as.integer(nseg), n = as.integer(n), time = as.double(time),
       status = as.integer(status), X = as.double(X), Z = as.double(Z),
       nbeta = as.integer(ncol(X)), ngamma = as.integer(ncol(Z)), xl = 0, xr = as.double(xr),
       ngrid = as.integer(ngrid), grid = as.double(grid),
       gridindex = as.integer(gridindex), gridstep = as.double(gridstep),
       niter = as.integer(niter), nadapt = as.integer(nadapt), nu = 2, delta0 = 1,
       delta_chain = rep(fill, max(niter, 0) + 1), a_delta = 1, b_delta = 1e-4,
       scale_theta = scales[1], scale_beta = scales[2], scale_gamma = scales[3],
       theta0 = as.double(theta0), beta0 = as.double(beta0), gamma0 = as.double(gamma0),
       sd_reg = as.double(sd_reg), target = c(0.25, 0.3, 0.3),
       accept = rep(-7L, 3 * max(niter, 0)),
       theta_chain = rep(fill, ncoef * max(niter, 0)),
       beta_chain = rep(fill, ncol(X) * max(niter, 0)),
       gamma_chain = rep(fill, ncol(Z) * max(niter, 0)), Sigma = as.double(Sigma),
       tau0 = as.double(tau0), tau_chain = rep(fill, max(niter, 0) + 1), K = as.double(K))
}

rd_outputs <- c("delta_chain", "accept", "theta_chain", "beta_chain", "gamma_chain",
                "tau_chain")

# Runs one driver on `a` from a freshly loaded library and R seed `seed`;
# `which` is "library" or "reference".  Returns the six outputs, with the
# seconds of the call itself, as `clock` tells them, as attribute "seconds"
# and R's generator state after the call as attribute "seed".
rd_run <- function(a, which = c("library", "reference"), seed = 1L,
                   clock = function() as.numeric(Sys.time())) {
  which <- match.arg(which)
  fun <- if (which == "library") "promtimerightcensoring_" else "reference_promtimerightcensoring"
  pkg <- if (which == "library") "Corvane" else rd_reference_dll()
  args <- c(list(fun), unname(a), list(NAOK = TRUE, PACKAGE = pkg))
  rd_reload_corvane()
  set.seed(seed)
  t0 <- clock()
  res <- do.call(.C, args)
  seconds <- clock() - t0
  names(res) <- names(a)
  structure(res[rd_outputs], seconds = seconds,
            seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

rd_reference_dll <- function() "reference_driver"

# Bit patterns of a double vector, so that comparisons see NaN payloads and
# the sign of zero.
rd_bits <- function(x) {
  if (length(x) == 0L) return(character(0))
  r <- writeBin(as.double(x), raw(), size = 8L, endian = "little")
  apply(matrix(as.character(r), nrow = 8L), 2L, paste, collapse = "")
}

# TRUE when the two output lists agree to the last bit.
rd_identical <- function(x, y) {
  all(vapply(rd_outputs, function(k) {
    if (is.integer(x[[k]])) identical(x[[k]], y[[k]])
    else identical(rd_bits(x[[k]]), rd_bits(y[[k]]))
  }, logical(1)))
}
