# What a fit tells while it runs: the expected duration before the chains
# start, and their progress.
#
# Progress of the chains, reported through progressr.  The user chooses how
# it is shown (progressr::handlers()); every update carries the iterations
# done and the estimated time left as its message, which the bars of the
# progress and cli packages and most other handlers show beside the bar.
# The plain text bar (the progressr default) and the Tk and Windows bars
# show no message; with those the same text goes out now and then as a
# "sticky" update, which they print on a line of its own above the bar:
# once the estimate is first known and at least `every` seconds (a quarter
# of the time spent, when that is longer) after the last one, and only
# while at least `min_left` seconds remain.

# Whether one of the handlers in use shows a bar without the message.
.ptcm_handlers_hide_message <- function(hs = NULL) {
  if (is.null(hs)) hs <- tryCatch(progressr::handlers(), error = function(e) list())
  if (is.function(hs)) hs <- list(hs)
  kinds <- c("txtprogressbar", "tkprogressbar", "winprogressbar")
  ns <- asNamespace("progressr")
  ctors <- lapply(paste0("handler_", kinds), get0, envir = ns, inherits = FALSE)
  for (h in hs) {
    if (inherits(h, paste0(kinds, "_progression_handler"))) return(TRUE)
    for (ctor in ctors) if (!is.null(ctor) && identical(h, ctor)) return(TRUE)
  }
  FALSE
}

# A function that reports `amount` steps with `message`, at `elapsed`
# seconds into the run with `left` seconds estimated to remain.  The
# progress ends when the caller's frame is left, as a progressor made there.
.ptcm_progress <- function(steps, enable, sticky = enable && .ptcm_handlers_hide_message(),
                           every = 30, min_left = 10) {
  p <- progressr::progressor(steps = steps, enable = enable, envir = parent.frame())
  last <- NA_real_
  function(amount, message, elapsed, left) {
    due <- sticky && is.finite(left) && left >= min_left &&
      (is.na(last) || elapsed - last >= max(every, elapsed / 4))
    if (due) {
      last <<- elapsed
      p(amount = amount, message = message, class = "sticky")
    } else {
      p(amount = amount, message = message)
    }
  }
}

# The message with the expected duration of the chains.
.ptcm_announce <- function(job, per_iter) {
  chains <- job$nchains
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1)
  if (!is.numeric(workers) || length(workers) != 1L || is.na(workers) || workers < 1) workers <- 1
  est <- per_iter * job$niter * ceiling(chains / min(workers, chains))
  if (identical(job$run_length, "fixed"))
    message(sprintf("Sampling %d chain%s x %d iterations, %s", chains,
                    if (chains > 1L) "s" else "", job$niter, .ptcm_format_seconds(est)))
  else
    message(sprintf("Sampling %d chain%s until converged, at most %d iterations each (%s)",
                    chains, if (chains > 1L) "s" else "", job$niter,
                    sub("^about ", "at most about ", .ptcm_format_seconds(est))))
}

.ptcm_format_seconds <- function(s) {
  if (!is.finite(s)) return("time unknown")
  if (s < 1) return("less than 1 s")
  if (s < 120) return(sprintf("about %.0f s", s))
  sprintf("about %.1f min", s / 60)
}
