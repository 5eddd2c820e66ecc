# The run set-up: everything the sampler's calls are given, in
# separate parts.
#   data    the observations on the sampler's scale: n, time, status, the
#           designs X and Z (plain column-major vectors, so that .C copies
#           them no more) with their widths nbeta and ngamma, the grid
#           position of each exit (gridindex) and, for the extended
#           sampler, entryindex, leftindex and bhazard (R/native-ext.R);
#   model   the spline set-up and grid (nseg, xl, xr, ngrid, grid,
#           gridstep, K) and the parameter table (R/parameters.R);
#   rows    the distinct rows of the data with their counts, for the
#           grouped engine (.ptcm_collapse()), or NULL;
#   prior   the prior (ptcm_prior());
#   tuning  the proposals of the chains, once tuned: target, scales, Sigma
#           and blocks (R/ptcm-tuning.R), or NULL;
#   run     how the calls run: threads (the chains' calls), pilot_threads,
#           engine (.ptcm_engine()) and repeats (.ptcm_rows_repeat()).
# The libraries take plain arguments: .ptcm_call_data() lays the parts out
# for one call.

# The names of the fields of the model part that the libraries take.
.ptcm_model_fields <- c("nseg", "xl", "xr", "ngrid", "grid", "gridstep", "K")

# The names of the fields of the run part.
.ptcm_run_fields <- c("threads", "pilot_threads", "engine", "repeats")

.ptcm_new_setup <- function(data, model, prior = NULL, run = list(), rows = NULL,
                           tuning = NULL) {
  structure(list(data = data, model = model, rows = rows, prior = prior, tuning = tuning,
                 run = run), class = "ptcm_setup")
}

# The model part of a run set-up: the spline set-up and grid of the
# model description, and its parameter table.
.ptcm_spline_part <- function(model) {
  sp <- model$spline
  c(sp[.ptcm_model_fields], list(parameters = .ptcm_parameters(model)))
}

# The data part of a run set-up, from the model frame of the fit
# through the model description.
.ptcm_observations <- function(model, frame, bhazard = NULL) {
  m <- .ptcm_matrices(model, frame, evaluated = TRUE, arg = "formula")
  # X and Z as plain vectors: .C would otherwise copy them once more, to
  # drop their dimensions, on every call
  d <- list(n = m$n, time = m$time, status = m$status, X = as.double(m$X),
            Z = as.double(m$Z), nbeta = ncol(m$X), ngamma = ncol(m$Z),
            gridindex = m$gridindex)
  # Delayed entry, intervals and background rates go to the extended sampler
  # (R/native-ext.R).
  # frequency weights of the rows (R/weights.R), for CorvaneExt
  w <- stats::model.weights(frame)
  if (!is.null(w)) d$case_weights <- as.double(w)
  d$entryindex <- m$entryindex
  d$leftindex <- m$leftindex
  if (!is.null(bhazard)) {
    d$bhazard <- .ptcm_internal_rates(model, bhazard)
    # A death after the end of the domain (where a ratetable sets it, at the
    # end of the excess deaths) has excess hazard 0: its term log(h*) does
    # not depend on the parameters, and it counts as censored there.
    d$status[d$status == 1 & d$time > model$spline$xr] <- 0L
  }
  d
}

# A run set-up from the data side of a library call given as one
# plain list (the tests' and benchmarks' form, which also names the run
# settings threads, engine and repeats among the data); a set-up
# stays as it is.  Reads the fields one by one, so that an environment
# does as well as a list.
.ptcm_as_setup <- function(x) {
  if (inherits(x, "ptcm_setup")) return(x)
  nm <- names(x)
  part <- function(keys) {
    keys <- keys[keys %in% nm]
    stats::setNames(lapply(keys, function(k) x[[k]]), keys)
  }
  .ptcm_new_setup(data = part(setdiff(nm, c(.ptcm_model_fields, .ptcm_run_fields))),
                 model = part(.ptcm_model_fields), run = part(.ptcm_run_fields))
}

# The data side of one library call, as the libraries take it (one plain
# list: the spline set-up and the observations, R/native.R and
# R/native-ext.R): the collapsed rows instead of all observations with
# `rows` where the set-up has them, and `threads`, the thread count
# of the call, where given.  A plain list is taken to be that already.
.ptcm_call_data <- function(setup, rows = FALSE, threads = NULL) {
  if (!inherits(setup, "ptcm_setup")) return(setup)
  obs <- if (rows && !is.null(setup$rows)) setup$rows else setup$data
  d <- c(setup$model[intersect(.ptcm_model_fields, names(setup$model))], obs)
  if (!is.null(threads)) d$threads <- as.integer(threads)
  d
}

# The data side of a library call from the model frame of a fit (all
# observations; see .ptcm_observations()).
.ptcm_sampler_data <- function(model, frame, bhazard = NULL) {
  .ptcm_call_data(.ptcm_new_setup(.ptcm_observations(model, frame, bhazard),
                                 .ptcm_spline_part(model)))
}

# The parameter table of a run set-up: the model's, or one from the
# sizes of the data side.
.ptcm_setup_parameters <- function(setup) {
  setup <- .ptcm_as_setup(setup)
  setup$model$parameters %||% .ptcm_data_parameters(c(setup$model, setup$data))
}
