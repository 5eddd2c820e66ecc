# The conditions the package signals.  Every one is built here, with a
# class of its own under a common parent: errors are "corvane_error" (then
# "error"), warnings "corvane_warning" (then "warning"), so that a caller can
# catch all of the package's conditions, or one kind of them, by class.  An
# interrupted sampler run is an "interrupt", not an error, so that it stops
# a fit the way Ctrl-C does and error handlers let it pass.

# A condition of class `class` under `parent`, with fields message, call
# and the named fields in `...`.
.corvane_condition <- function(class, message, parent, ..., call = NULL) {
  structure(class = c(class, parent, "condition"),
            list(message = paste(as.character(message), collapse = ""), call = call, ...))
}

# Signals an error of class c(class, "corvane_error", "error", "condition").
.corvane_error <- function(class, message, ..., call = NULL) {
  stop(.corvane_condition(class, message, c("corvane_error", "error"), ..., call = call))
}

# Signals a warning of class c(class, "corvane_warning", "warning",
# "condition").
.corvane_warning <- function(class, message, ..., call = NULL) {
  warning(.corvane_condition(class, message, c("corvane_warning", "warning"), ...,
                             call = call))
}

# Signals an interrupt of class c("corvane_interrupt", "interrupt",
# "condition"); `...` carries its fields (such as `iterations`).
.corvane_interrupt <- function(message, ..., call = NULL) {
  stop(.corvane_condition("corvane_interrupt", message, "interrupt", ..., call = call))
}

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
#'   `c("corvane_input_error", "corvane_error", "error", "condition")` with fields `message`,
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
  .corvane_error("corvane_input_error", message, arg = arg, call = call)
}

# A suggested package that a method needs: an error of class
# "corvane_dependency_error" (field `package`) when it is not installed.
.ptcm_need_package <- function(package, what) {
  if (!requireNamespace(package, quietly = TRUE))
    .corvane_error("corvane_dependency_error",
                   sprintf("the %s package is needed for %s", package, what), package = package)
  invisible(TRUE)
}
