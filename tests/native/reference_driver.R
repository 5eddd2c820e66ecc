# The straightforward reference driver (reference_driver.cpp beside this
# file) and the one way to run it and the library's driver on the same
# inputs from the same state of both random streams.  Used by the tests
# (through helper-reference-driver.R) and by bench/.  Every call goes
# through the package's own .ptcm_driver(), which assembles the 38
# arguments.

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

# Unloads and loads the library's DLL again, which puts its own uniform
# generator back to the default seed.  The library is found again by name
# afterwards.
reload_corvane <- function() {
  path <- getLoadedDLLs()[["Corvane"]][["path"]]
  dyn.unload(path)
  dyn.load(path)
  invisible(path)
}

# The driver's 38 arguments by name, as a flat list `a`; the six outputs are
# not part of `a` (see rd_prefill()).
rd_outputs <- c("delta_chain", "accept", "theta_chain", "beta_chain", "gamma_chain",
                "tau_chain")
rd_data_args <- c("nseg", "n", "time", "status", "X", "Z", "nbeta", "ngamma", "xl", "xr",
                  "ngrid", "grid", "gridindex", "gridstep", "K")
rd_int_args <- c("degree", "nseg", "n", "status", "nbeta", "ngamma", "ngrid", "gridindex",
                 "niter", "nadapt")

# The arguments of a driver on data (time, status, X, Z) on a grid of
# `ngrid` cells of [0, xr]; each observation sums its cumulative hazard up
# to the cell holding its time.  K is the second-order difference penalty
# and Sigma a scaled inverse of (K + I) without its last row and column.
rd_inputs <- function(time, status, X = NULL, Z = NULL, nseg = 20L, ngrid = 300L,
                      niter = 50L, nadapt = 30L, xr = max(time[is.finite(time)]),
                      theta0 = NULL, beta0 = NULL, gamma0 = NULL, tau0 = 1,
                      scales = c(0.3, 0.2, 0.2), gridindex = NULL, sd_reg = 10) {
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
       a_delta = 1, b_delta = 1e-4,
       scale_theta = scales[1], scale_beta = scales[2], scale_gamma = scales[3],
       theta0 = as.double(theta0), beta0 = as.double(beta0), gamma0 = as.double(gamma0),
       sd_reg = as.double(sd_reg), target = c(0.25, 0.3, 0.3), Sigma = as.double(Sigma),
       tau0 = as.double(tau0), K = as.double(K))
}

# The six output arrays for the sizes in `a`, prefilled with `fill` (accept
# with -7) so that an element a driver leaves alone shows, each `pad`
# elements longer than its extent.
rd_prefill <- function(a, fill = -777, pad = 0L) {
  niter <- max(a$niter, 0)
  ncoef <- max(a$degree + a$nseg, 0)
  extent <- c(delta_chain = niter + 1, accept = 3 * niter, theta_chain = ncoef * niter,
              beta_chain = max(a$nbeta, 0) * niter, gamma_chain = max(a$ngamma, 0) * niter,
              tau_chain = niter + 1)
  out <- lapply(names(extent), function(nm)
    if (nm == "accept") rep(-7L, extent[[nm]] + pad) else rep(fill, extent[[nm]] + pad))
  structure(setNames(out, names(extent)), extent = extent)
}

# The arguments of .ptcm_driver() for `a` and the driver `which`.
rd_driver_args <- function(a, which = c("library", "reference")) {
  which <- match.arg(which)
  list(d = a[rd_data_args], niter = a$niter, nadapt = a$nadapt, theta0 = a$theta0,
       beta0 = a$beta0, gamma0 = a$gamma0, tau0 = a$tau0, delta0 = a$delta0,
       scales = c(a$scale_theta, a$scale_beta, a$scale_gamma), Sigma = a$Sigma,
       target = a$target,
       prior = list(nu = a$nu, a_delta = a$a_delta, b_delta = a$b_delta, sd = a$sd_reg),
       routine = if (which == "library") "promtimerightcensoring_"
                 else "reference_promtimerightcensoring",
       package = if (which == "library") "Corvane" else "reference_driver")
}

# One call of a driver on `a` (which = "library" or "reference"), through
# .ptcm_driver(), at the current state of both random streams.  Returns the
# six outputs at their extents, with attribute "touched": what the call
# changed beyond them (an input, or an output element past its extent),
# empty when nothing.
rd_call <- function(a, which = c("library", "reference"), fill = -777, pad = 3L) {
  which <- match.arg(which)
  outs <- rd_prefill(a, fill, pad)
  extent <- attr(outs, "extent")
  res <- do.call(Corvane:::.ptcm_driver,
                 c(rd_driver_args(a, which), list(degree = a$degree, outputs = outs)))
  touched <- character(0)
  for (nm in setdiff(names(res), rd_outputs)) {
    want <- if (nm %in% rd_int_args) as.integer(a[[nm]]) else as.double(a[[nm]])
    if (!identical(res[[nm]], want)) touched <- c(touched, paste("input", nm))
  }
  got <- list()
  for (nm in rd_outputs) {
    k <- extent[[nm]]
    if (!identical(res[[nm]][-seq_len(k)], outs[[nm]][-seq_len(k)]))
      touched <- c(touched, paste("past the end of", nm))
    got[[nm]] <- res[[nm]][seq_len(k)]
  }
  structure(got, touched = touched)
}

# rd_call() from a freshly loaded library (reload = TRUE) and R seed
# `seed`.  Adds the seconds of the call, as `clock` tells them, as attribute
# "seconds" and R's generator state after the call as attribute "seed".
rd_run <- function(a, which = c("library", "reference"), seed = 1L, reload = TRUE,
                   clock = function() as.numeric(Sys.time()), ...) {
  which <- match.arg(which)
  if (reload) reload_corvane()
  set.seed(seed)
  t0 <- clock()
  res <- rd_call(a, which, ...)
  seconds <- clock() - t0
  structure(res, seconds = seconds,
            seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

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
