# The library's own uniform stream as the front end sees it: how many
# acceptance uniforms this process has drawn since the library was loaded,
# driver calls that cannot be separated from that count, and moving the
# stream to a position a fit chose.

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

# A driver call that an interrupt cannot separate from the count of the
# uniforms it drew: a pending Ctrl-C is delivered after both.
.ptcm_driver_counted <- function(...) suspendInterrupts(.ptcm_driver(...))

# Advances the library's own uniform stream by the draws of `niter`
# iterations, leaving R's generator exactly as it was, and counts them.  An
# interrupt cannot come between the skip and its count.
.ptcm_skip_uniforms <- function(niter) {
  niter <- as.double(niter)
  if (is.na(niter) || niter <= 0) return(invisible(0))
  suspendInterrupts({
    .ptcm_native_skip_uniforms(.ptcm_uniforms_per_iter() * niter)
    .ptcm_stream_advanced(niter)
  })
  invisible(niter)
}

# Moves this process's uniform stream to `want`, a position the fit chose.
# A process that is already past it (it served an earlier fit) moves on to
# the same place in a later copy of the fit's layout, `period` draws on, so
# that the segments of one fit never share a uniform whichever process runs
# them.  Returns the position reached.
.ptcm_seek_stream <- function(want, period) {
  pos <- .ptcm_stream_position()
  if (pos > want) want <- want + ceiling((pos - want) / period) * period
  if (want > pos) .ptcm_skip_uniforms((want - pos) / .ptcm_uniforms_per_iter())
  want
}
