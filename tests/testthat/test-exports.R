# The shared library exports exactly the 22 routines, unmangled, and R
# resolves each of them by name.

corvane_routines <- c(
  "promtimerightcensoring_", "logpost_", "mhstep_",
  "cubicbsplines_", "seq_", "penmat_", "coefbin_",
  "cholesky_", "inverse_", "covariance_",
  "rnorm_", "rgamma_", "rndstart_", "rndend_", "normrnd_", "poisrnd_", "betarnd_",
  "gammarnd_", "normcdf_", "gammadens_", "gammacdf_", "gammaquant_")

test_that("the dynamic symbol table holds exactly the 22 routines", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["Corvane"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  names <- vapply(fields, function(f) f[length(f)], "")
  types <- vapply(fields, function(f) f[length(f) - 1L], "")
  expect_setequal(names, corvane_routines)
  expect_length(names, 22L)
  expect_true(all(types == "T"))                  # functions in the text section
  expect_false("R_init_Corvane" %in% names)
})

test_that("every routine resolves by name and nothing is registered", {
  for (name in corvane_routines) {
    expect_true(is.loaded(name, PACKAGE = "Corvane"), label = name)
    info <- getNativeSymbolInfo(name, PACKAGE = "Corvane")
    expect_identical(info$name, name)
    expect_s3_class(info$address, "NativeSymbol")
  }
  # internal functions stay hidden, under their C++ names as well
  # (R also tries a name with "_" appended, so "rnorm" would find rnorm_)
  for (name in c("R_init_Corvane", "matmul", "next_uniform", "uniform_init",
                 "_ZN7corvane6matmulEPKdbS1_blllPd", "_ZN7corvane12next_uniformEv",
                 "_ZN7corvane15scratch_failureEPKc"))
    expect_false(is.loaded(name, PACKAGE = "Corvane"), label = name)
  dll <- getLoadedDLLs()[["Corvane"]]
  expect_true(dll[["dynamicLookup"]])
  expect_identical(sum(lengths(getDLLRegisteredRoutines(dll))), 0L)
})
