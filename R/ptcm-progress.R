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
