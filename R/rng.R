# R's random-number state around the fitting: saving and restoring the
# caller's state, and the generator streams of the chains.

# The caller's random-number state, kinds included; the function returned
# puts it back.  Without a .Random.seed the caller had not used the generator
# yet: the kinds are reset and the seed removed again.
.ptcm_save_rng <- function() {
  genv <- globalenv()
  had_seed <- exists(".Random.seed", envir = genv, inherits = FALSE)
  saved <- if (had_seed) get(".Random.seed", envir = genv, inherits = FALSE)
  kinds <- RNGkind()
  function() {
    if (had_seed) {
      assign(".Random.seed", saved, envir = genv)
    } else {
      suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
      if (exists(".Random.seed", envir = genv, inherits = FALSE))
        rm(".Random.seed", envir = genv)
    }
    invisible(NULL)
  }
}

# R's generator for each chain: an L'Ecuyer-CMRG stream per chain derived
# from the fit's seed, carried from segment to segment.
.ptcm_chain_seeds <- function(seed, nchains) {
  restore <- .ptcm_save_rng()
  on.exit(restore())
  set.seed(seed, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion")
  s <- get(".Random.seed", envir = globalenv())
  out <- vector("list", nchains)
  for (c in seq_len(nchains)) {
    s <- parallel::nextRNGStream(s)
    out[[c]] <- s
  }
  out
}
