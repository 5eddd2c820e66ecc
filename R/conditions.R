# Conditions signalled by the fitting front end.

#' Signal an input error
#'
#' Every check of user input in the fitting functions ends here, so that a
#' caller can catch bad input with `tryCatch(..., corvane_input_error = )`
#' and tell it apart from any other failure.
#'
#' @param message what is wrong and what was expected.
#' @param arg name of the offending argument or data column, or `NULL`.
#'   When given and not already quoted in backticks in the message, it is
#'   put in front of it.
#' @param call the call reported with the condition.
#' @return Does not return; signals a condition of class
#'   `c("corvane_input_error", "error", "condition")` with fields `message`,
#'   `call` and `arg`.
#' @keywords internal
#' @noRd
.ptcm_input_error <- function(message, arg = NULL, call = NULL) {
  message <- paste(as.character(message), collapse = " ")
  if (!is.null(arg)) {
    arg <- paste(as.character(arg), collapse = ", ")
    if (!grepl(paste0("`", arg, "`"), message, fixed = TRUE))
      message <- paste0("`", arg, "`: ", message)
  }
  cond <- structure(class = c("corvane_input_error", "error", "condition"),
                    list(message = message, call = call, arg = arg))
  stop(cond)
}
