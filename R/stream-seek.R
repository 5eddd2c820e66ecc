# Moving the library's uniform stream: driver calls that cannot be separated
# from the count of R/stream.R, skipping draws, and seeking the position a
# fit chose for a segment of its chains.

# A driver call that an interrupt cannot separate from the count of the
# uniforms it drew: a pending Ctrl-C is delivered after both.  A run of
# CorvaneExt's sampler still stops within a few milliseconds of Ctrl-C: its
# pauses call .ptcm_interrupt_point(), and the run reports the iterations
# it completed, which the count takes before the interrupt is signalled.
.ptcm_driver_counted <- function(...) suspendInterrupts(.ptcm_driver(...))

# The interrupt check of the sampler's pauses (src/corvaneext/init.cpp).
# It lifts the suspension of .ptcm_driver_counted() for the check alone;
# the interrupt, caught in the library, ends the run there.
.ptcm_interrupt_point <- function() {
  allowInterrupts(.ptcm_ext_call(C_ext_check_interrupt))
  invisible(NULL)
}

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
