# The library's own uniform stream as the front end sees it: how many
# acceptance uniforms this process has drawn since the library was loaded.
# The calls that draw from the stream (R/native.R, R/native-ext.R) add
# theirs here; moving the stream to a position a fit chose is in
# R/stream-seek.R, above the calls.

# Number of acceptance uniforms the library has drawn through this package
# since it was loaded into this process.  The library's generator starts at
# its fixed seed whenever the shared library is loaded, and every driver
# iteration draws exactly .ptcm_uniforms_per_iter() uniforms from it (one
# per Metropolis block of the parameter table, R/parameters.R), so counting
# iterations is enough to know where the stream stands.  The count lives in the package
# namespace, which loads the library, so both start together; it is also
# reset when R reports a different handle or path for the library.  Calls
# of the library made outside this package (or a reload of the library
# behind the namespace's back) are not seen; a fit then still keeps its
# chains apart within one process, but fresh-session reproducibility and
# the separation of chains across processes rely on the count.
.ptcm_stream <- new.env(parent = emptyenv())

.ptcm_dll_id <- function() {
  dll <- getLoadedDLLs()[["Corvane"]]
  if (is.null(dll)) return("")
  paste(format(dll[["handle"]]), dll[["path"]])
}

.ptcm_stream_position <- function() {
  id <- .ptcm_dll_id()
  if (!identical(.ptcm_stream$id, id)) {
    .ptcm_stream$id <- id
    .ptcm_stream$drawn <- 0
  }
  .ptcm_stream$drawn
}

.ptcm_stream_advanced <- function(niter) {
  .ptcm_stream_position()
  .ptcm_stream$drawn <- .ptcm_stream$drawn + .ptcm_uniforms_per_iter() * max(0, niter)
  invisible(.ptcm_stream$drawn)
}
