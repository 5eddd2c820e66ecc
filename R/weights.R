# Case weights and the rows of a power prior: both enter the fit as
# frequency weights of rows (d$case_weights, R/native-ext.R), each row's
# log-likelihood terms times its weight.
#
# The weights are evaluated in the data, as survival's coxph() does (a
# column, or an expression in the columns), and checked before the model
# frame is built: non-negative, finite, not missing, one per row.  Rows of
# weight 0 are not data: they are dropped with the rows that `subset`
# drops, so they count nowhere (the centring and scaling of the covariates,
# the end of the spline domain, the start, the follow-up check, nobs()).
# The covariates are centred and scaled by their weighted mean and
# standard deviation, so that whole weights give the model, and the
# posterior, of the data with each row repeated that many times.

# The weights of the rows of `data` from the matched call, or NULL.
.ptcm_eval_weights <- function(mcall, data, env) {
  e <- mcall$weights
  if (is.null(e)) return(NULL)
  w <- tryCatch(eval(e, if (is.null(data)) NULL else data, env), error = function(err)
    .ptcm_input_error(paste("could not be evaluated:", conditionMessage(err)), "weights"))
  if (is.null(w)) return(NULL)
  n <- if (is.data.frame(data)) nrow(data) else NA_integer_
  if (!is.numeric(w) && !is.logical(w)) .ptcm_input_error("must be numeric", "weights")
  if (!is.na(n) && length(w) != n)
    .ptcm_input_error(sprintf("has %d values for %d rows of data", length(w), n), "weights")
  if (anyNA(w)) .ptcm_input_error(sprintf("has %d missing value(s)", sum(is.na(w))), "weights")
  if (any(!is.finite(w))) .ptcm_input_error("must be finite", "weights")
  if (any(w < 0)) .ptcm_input_error(sprintf("must be >= 0 (found %d negative value(s))", sum(w < 0)),
                                    "weights")
  if (!any(w > 0)) .ptcm_input_error("are all 0: no row is data", "weights")
  as.double(w)
}

# The data and call of a fit with its weights and the rows of a power
# prior made explicit: with `historical` (power_prior()) the historical
# rows follow the current ones, the call's `subset` applies to the
# current rows only and every historical row has weight a0 times its own.
# list(data, mcall); without weights or historical rows both as they are.
.ptcm_weighted_input <- function(mcall, data, env, historical, formula, short) {
  w <- .ptcm_eval_weights(mcall, data, env)
  if (is.null(historical)) {
    if (!is.null(w)) mcall$weights <- w
    return(list(data = data, mcall = mcall))
  }
  if (!is.data.frame(data))
    .ptcm_input_error("a power prior needs the current data as a data frame", "data")
  h <- historical$data
  # (a formula that cannot be evaluated is reported by .ptcm_build_frame())
  vars <- tryCatch(unique(c(all.vars(formula), if (!is.null(short)) all.vars(short),
                            all.vars(mcall$weights), all.vars(mcall$bhazard),
                            all.vars(mcall$rmap))), error = function(e) character(0))
  vars <- intersect(vars, names(data))
  miss <- setdiff(vars, names(h))
  if (length(miss))
    .ptcm_input_error(sprintf("lacks the variable%s %s of the fit", if (length(miss) > 1L) "s" else "",
                              paste0("'", miss, "'", collapse = ", ")), "historical$data")
  wh <- .ptcm_eval_weights(mcall, h, env) %||% rep(1, nrow(h))
  keep <- rep(TRUE, nrow(data))
  if (!is.null(mcall$subset)) {
    keep <- tryCatch(eval(mcall$subset, data, env), error = function(e)
      .ptcm_input_error(paste("could not be evaluated:", conditionMessage(e)), "subset"))
    keep <- if (is.logical(keep)) keep & !is.na(keep) else seq_len(nrow(data)) %in% keep
  }
  both <- tryCatch(rbind(data[vars], h[vars]), error = function(e)
    .ptcm_input_error(paste("could not be joined to the current data:", conditionMessage(e)),
                      "historical$data"))
  mcall$subset <- c(keep, rep(TRUE, nrow(h)))
  mcall$weights <- c(w %||% rep(1, nrow(data)), historical$a0 * wh)
  list(data = both, mcall = mcall, historical = list(n = nrow(h), a0 = historical$a0,
                                                     current = sum(keep)))
}

# The model frame without its rows of weight 0 (its terms and na.action
# kept).
.ptcm_drop_weightless <- function(frame) {
  w <- stats::model.weights(frame)
  if (is.null(w) || all(w > 0)) return(frame)
  att <- attributes(frame)[c("terms", "na.action")]
  frame <- frame[w > 0, , drop = FALSE]
  for (a in names(att)) if (!is.null(att[[a]])) attr(frame, a) <- att[[a]]
  frame
}
