# Unloading and loading the library again restarts its own uniform generator
# from the default seed.  The generator is seen through mhstep_: with
# lp_current = 0 and lp_proposal = log(a) the step accepts exactly when a >= u.

first_uniform <- 0.9975595900926172

mh_accepts <- function(lp_proposal) {
  .C("mhstep_", 1L, current = 0, lp_current = 0, proposal = 1,
     lp_proposal = lp_proposal, iter = 1L, nadapt = 0L, gain = 0, propscale = 1,
     target = 0.5, accepted = 0L, PACKAGE = "Corvane")$accepted
}

# dyn.unload + dyn.load of the package's own DLL; the library is loaded again
# whatever happens in between.
unload_and_load <- function() {
  path <- getLoadedDLLs()[["Corvane"]][["path"]]
  dyn.unload(path)
  withr::defer(if (!"Corvane" %in% names(getLoadedDLLs())) dyn.load(path))
  dyn.load(path)
  invisible(path)
}

test_that("a reloaded library starts its uniforms from the default seed", {
  withr::defer(expect_true(is.loaded("mhstep_", PACKAGE = "Corvane")))
  for (i in 1:3) mh_accepts(0)                    # move the stream on
  set.seed(77)
  state <- .Random.seed

  unload_and_load()
  expect_identical(mh_accepts(log(first_uniform) + 1e-13), 1L)  # just above u: accept
  unload_and_load()
  expect_identical(mh_accepts(log(first_uniform) - 1e-13), 0L)  # just below u: reject
  expect_identical(.Random.seed, state)           # loading draws nothing from R

  # the reloaded routines work as before
  expect_identical(.C("coefbin_", 4L, c = double(5), PACKAGE = "Corvane")$c,
                   c(1, 4, 6, 4, 1))
  expect_identical(getLoadedDLLs()[["Corvane"]][["path"]],
                   normalizePath(system.file("libs", paste0("Corvane", .Platform$dynlib.ext),
                                             package = "Corvane")))
})
