# Prior settings of ptcm().

#' Prior of the promotion time cure model
#'
#' Hyper-parameters of the prior used by [ptcm()].
#'
#' Every regression coefficient of the long-term and of the short-term part
#' (on the internal scale, where each covariate column is centred and scaled
#' to standard deviation 1) has an independent normal prior with mean 0 and
#' standard deviation `sd`, unless `beta`, `gamma`, `coef` or `cure` state
#' another (see the section Scales).
#'
#' The spline coefficients `theta` of the log baseline hazard have the
#' P-spline prior: given the smoothing precision `tau`, a Gaussian density
#' proportional to `tau^(r / 2) exp(-tau theta' K theta / 2)`, where `K` is
#' the difference penalty of order `d = penalty_order` and r = `ncoef - d`
#' its rank (`ncoef = nseg + 3` coefficients, the last of which is fixed).
#' The sampler draws `tau` and its rate `delta` by two Gibbs steps,
#' \deqn{\tau \mid \cdot \sim \mathrm{Gamma}\left(\frac{ncoef + 1}{2},
#'   \mathrm{rate} = \frac{1 + \delta + \theta' K \theta}{2}\right), \quad
#'   \delta \mid \cdot \sim \mathrm{Gamma}\left(a_\delta + \frac{1}{2},
#'   \mathrm{rate} = b_\delta + \frac{\tau}{2}\right),}{tau | . ~ Gamma((ncoef + 1) / 2, rate = (1 + delta + theta'K theta) / 2),
#'   delta | . ~ Gamma(a_delta + 1/2, rate = b_delta + tau / 2),}
#' which are the full conditionals of the joint density
#' \deqn{p(\theta, \tau, \delta \mid \mathrm{data}) \propto L \,
#'   e^{-\tau \theta' K \theta / 2} \, \tau^{(ncoef - 1)/2}
#'   e^{-\tau (1 + \delta) / 2} \, \delta^{a_\delta - 1/2} e^{-b_\delta \delta}}{p(theta, tau, delta | data) ~ L exp(-tau theta'K theta / 2) tau^((ncoef - 1)/2) exp(-tau (1 + delta) / 2) delta^(a_delta - 1/2) exp(-b_delta delta)}
#' (`L` the likelihood times the normal prior of the regression
#' coefficients). Taking out the P-spline density of `theta` given `tau`,
#' the prior of `(tau, delta)` that the sampler targets is
#' \deqn{p(\tau, \delta) \propto \tau^{(d - 1)/2} e^{-\tau (1 + \delta) / 2}
#'   \, \delta^{a_\delta - 1/2} e^{-b_\delta \delta},}{p(tau, delta) ~ tau^((d - 1)/2) exp(-tau (1 + delta) / 2) delta^(a_delta - 1/2) exp(-b_delta delta),}
#' that is `tau | delta ~ Gamma((d + 1) / 2, rate = (1 + delta) / 2)` (for
#' the default first-order penalty the exponential distribution with mean
#' `2 / (1 + delta)`), and `delta` with the proper marginal density
#' proportional to `delta^(a_delta - 1/2) (1 + delta)^(-(d + 1)/2)
#' exp(-b_delta delta)`. With the default `a_delta = b_delta = 1e-4` that
#' marginal puts most of its mass near 0 and has a long right tail, so the
#' prior of `tau` is vague; the penalty's strength is learnt from the data.
#'
#' @param sd prior standard deviation of the regression coefficients
#'   (internal scale: centred and scaled columns) that `beta`, `gamma` and
#'   `coef` leave alone; a positive finite number.
#' @param nu must be 1. The Gibbs steps in Details take their constants from
#'   `nu`; only with `nu = 1` are they the full conditionals of one joint
#'   density (for other values the chain would target no posterior at all),
#'   so other values are refused.
#' @param a_delta,b_delta the constants `a_delta` and `b_delta` of the prior
#'   of `delta` in Details; positive finite numbers. The defaults make it vague.
#' @param beta,gamma `NULL`, or the prior of every coefficient of that
#'   part that `coef` does not name, on the coefficient's own scale (the
#'   scale of its draws): [normal()] or [student_t()]. `beta` covers the
#'   slopes of the long-term part; its intercept keeps `normal(0, sd)`
#'   unless `coef` names it. `NULL` keeps `normal(0, sd)` on the centred and
#'   scaled columns.
#' @param coef `NULL`, or a named list of priors of single coefficients,
#'   named as their draws (`"beta[log(thickness)]"`, `"gamma[ulcer]"`), on
#'   the coefficient's own scale; `"beta[(Intercept)]"` names the intercept
#'   of the centred columns, see Scales. A name the model does not have is
#'   refused by [ptcm()], which lists the valid ones.
#' @param cure `NULL`, or [cure_prior()]: a Beta prior on the cure
#'   probability of one profile, in place of the intercept's prior.
#' @param historical `NULL`, or [power_prior()]: the likelihood of an
#'   earlier data set raised to a power.
#' @section Scales:
#' A prior stated for a slope (by `beta`, `gamma` or `coef`) is on the
#' coefficient's own scale, the one of the draws and of [prior_summary()].
#' The sampler works with centred and scaled columns: a slope `b` of a
#' column with standard deviation `s` in the data is `b s` there, so
#' `normal(m, v)` on `b` is `normal(m s, v s)` on the sampler's coefficient
#' (Student's t alike: location and scale times `s`, the same `df`). The
#' centring moves only the intercept: the long-term intercept of the user
#' scale is the sampler's intercept minus the sum of centre times slope, so
#' a prior on it would not be a prior on one coefficient. The intercept's
#' prior is therefore always on the intercept of the centred columns, the
#' log of `lambda` at the columns' means (`sd` and
#' `coef = list("beta[(Intercept)]" = ...)` alike), independent of the
#' slopes'; for a statement about the cure fraction itself use `cure`.
#' With case weights (see [ptcm()]) the centres and scales are weighted.
#'
#' Any prior other than `normal(0, sd)` for every coefficient runs the
#' exact engine of the second library, which sums in the order of
#' Corvane's driver; the default prior keeps today's chains to the last bit.
#' Each density enters the log-posterior without its normalising constant.
#' @return An object of class `ptcm_prior`: `coefficients`, the priors of the
#'   regression coefficients as rows (`block`, `coefficient`, `distribution`,
#'   `parameters`; the coefficient `""` stands for every coefficient of the
#'   block), and the hyper-parameters `nu`, `a_delta` and `b_delta` of the
#'   prior of `tau` and `delta`. `$sd` gives the standard deviation shared by
#'   the coefficient priors.
#' @seealso [ptcm()], [ptcm_control()], [normal()], [cure_prior()],
#'   [power_prior()], [prior_summary()]
#' @examples
#' ptcm_prior()
#' ptcm_prior(sd = 5)
#' ptcm_prior(beta = normal(0, 2),
#'            coef = list("beta[log(thickness)]" = normal(0.5, 0.1)))
#' ptcm_prior()$coefficients
#' @export
ptcm_prior <- function(sd = 10, nu = 1, a_delta = 1e-4, b_delta = 1e-4, beta = NULL,
                       gamma = NULL, coef = NULL, cure = NULL, historical = NULL) {
  .ptcm_check_positive(sd, "sd")
  rows <- .ptcm_prior_row("beta", "", "normal", c(mean = 0, sd = sd))
  if (!is.null(beta)) {
    # a prior for the class covers the slopes; the intercept keeps
    # normal(0, sd) at the columns' means unless a row of coef names it
    .ptcm_check_distribution(beta, "beta")
    rows <- rbind(.ptcm_prior_row("beta", "beta[(Intercept)]", "normal", c(mean = 0, sd = sd)),
                  .ptcm_prior_row("beta", "", beta$distribution, beta$parameters, "user"))
  }
  rows <- rbind(rows, if (is.null(gamma))
    .ptcm_prior_row("gamma", "", "normal", c(mean = 0, sd = sd)) else {
      .ptcm_check_distribution(gamma, "gamma")
      .ptcm_prior_row("gamma", "", gamma$distribution, gamma$parameters, "user")
    })
  rows <- .ptcm_coef_rows(rows, coef)
  hyper <- list(nu = nu, a_delta = a_delta, b_delta = b_delta)
  if (!is.null(cure)) {
    if (!inherits(cure, "ptcm_cure_prior")) .ptcm_input_error("must be made by cure_prior()", "cure")
    if ("beta[(Intercept)]" %in% names(coef))
      .ptcm_input_error("takes the place of the intercept's prior: leave \"beta[(Intercept)]\" out of coef",
                        "cure")
    hyper$stated_cure <- cure
  }
  if (!is.null(historical)) {
    if (!inherits(historical, "ptcm_power_prior"))
      .ptcm_input_error("must be made by power_prior()", "historical")
    hyper$historical <- historical
  }
  .ptcm_new_prior(rows, hyper)
}

# The rows of `coef` (a named list of distributions, names those of the
# draws, "beta[x]" or "gamma[z]") in place of any row of the same name.
# Stated on the coefficient's own scale, but the long-term intercept's on
# the sampler's, the intercept at the columns' means (see ?ptcm_prior).
.ptcm_coef_rows <- function(rows, coef) {
  if (is.null(coef)) return(rows)
  if (!is.list(coef) || is.null(names(coef)) || any(!nzchar(names(coef))))
    .ptcm_input_error("must be a named list of priors such as list(\"beta[x]\" = normal(0, 1))",
                      "coef")
  block <- sub("\\[.*$", "", names(coef))
  bad <- names(coef)[!block %in% .ptcm_prior_blocks | !grepl("^[a-z]+\\[.+\\]$", names(coef))]
  if (length(bad))
    .ptcm_input_error(sprintf("names %s; coefficients are named as their draws, \"beta[...]\" or \"gamma[...]\"",
                              paste0("'", bad, "'", collapse = ", ")), "coef")
  for (nm in names(coef)) {
    .ptcm_check_distribution(coef[[nm]], sprintf("coef[[\"%s\"]]", nm))
    rows <- rows[rows$coefficient != nm, , drop = FALSE]
    rows <- rbind(rows, .ptcm_prior_row(sub("\\[.*$", "", nm), nm, coef[[nm]]$distribution,
                                        coef[[nm]]$parameters,
                                        if (nm == "beta[(Intercept)]") "internal" else "user"))
  }
  rownames(rows) <- NULL
  rows
}

.ptcm_check_distribution <- function(x, arg) {
  if (!inherits(x, "ptcm_distribution"))
    .ptcm_input_error("must be a prior distribution such as normal(0, 1) or student_t(3, 0, 1)", arg)
  invisible(x)
}

# The distributions a coefficient prior may take, with their parameters and
# the check of their values.
.ptcm_prior_distributions <- list(
  normal = list(parameters = c("mean", "sd"), check = function(p, arg) {
    if (!is.finite(p[["mean"]])) .ptcm_input_error("must have a finite mean", arg)
    .ptcm_check_positive(p[["sd"]], arg)
  }),
  student_t = list(parameters = c("df", "location", "scale"), check = function(p, arg) {
    .ptcm_check_positive(p[["df"]], arg)
    if (!is.finite(p[["location"]])) .ptcm_input_error("must have a finite location", arg)
    .ptcm_check_positive(p[["scale"]], arg)
  }))

# The blocks whose coefficients have a prior of their own (the regression
# coefficients; the spline block's is the P-spline prior of tau).
.ptcm_prior_blocks <- c("beta", "gamma")

# One row of the coefficient priors: `coefficient` "" for every coefficient
# of the block that has no row of its own; `scale` "internal" for a prior
# on the sampler's coefficient (centred and scaled columns, as `sd`),
# "user" for one on the coefficient's own scale.
.ptcm_prior_row <- function(block, coefficient, distribution, parameters, scale = "internal") {
  data.frame(block = block, coefficient = coefficient, distribution = distribution,
             parameters = I(list(stats::setNames(as.double(parameters), names(parameters)))),
             scale = scale, stringsAsFactors = FALSE)
}

# A prior object from its coefficient rows and hyper-parameters, checked.
.ptcm_new_prior <- function(coefficients, hyper) {
  prior <- structure(c(list(coefficients = coefficients), hyper), class = "ptcm_prior")
  .ptcm_check_prior(prior)
}

# A prior as ptcm() takes it: an object of ptcm_prior() (checked again, as
# its fields may have been changed), or a list of its arguments.
.ptcm_as_prior <- function(prior) {
  if (inherits(prior, "ptcm_prior") && !is.null(.subset2(prior, "coefficients")))
    return(.ptcm_check_prior(prior, "prior$"))
  args <- unclass(prior)
  if (!is.list(args) || is.null(names(args)) || !all(names(args) %in% names(formals(ptcm_prior))))
    .ptcm_input_error("must be made by ptcm_prior()", "prior")
  tryCatch(do.call(ptcm_prior, args), corvane_input_error = function(e)
    .ptcm_input_error(conditionMessage(e), "prior"))
}

# The checks of a prior, in one place (ptcm_prior() and ptcm() call them):
# every coefficient row names a known block and distribution with finite
# parameters, one row per (block, coefficient), an sd set on the object
# positive, and the hyper-parameters positive with nu = 1.  `prefix`
# goes before the names of the fields in the messages.  Returns the prior
# with its numbers as doubles.
.ptcm_check_prior <- function(prior, prefix = "") {
  rows <- .subset2(prior, "coefficients")
  if (!is.data.frame(rows) || !nrow(rows))
    .ptcm_input_error("must be made by ptcm_prior()", "prior")
  for (i in seq_len(nrow(rows))) {
    arg <- sprintf("prior for %s", if (nzchar(rows$coefficient[i]))
      rows$coefficient[i] else rows$block[i])
    if (!rows$block[i] %in% .ptcm_prior_blocks)
      .ptcm_input_error(paste("names an unknown block", .ptcm_show(rows$block[i])), arg)
    dist <- .ptcm_prior_distributions[[rows$distribution[i]]]
    if (is.null(dist))
      .ptcm_input_error(paste("has an unknown distribution", .ptcm_show(rows$distribution[i])), arg)
    p <- rows$parameters[[i]]
    if (!is.numeric(p) || !identical(names(p), dist$parameters) || anyNA(p))
      .ptcm_input_error(paste("needs the parameters", paste(dist$parameters, collapse = ", ")), arg)
    dist$check(p, arg)
  }
  if (anyDuplicated(rows[c("block", "coefficient")]))
    .ptcm_input_error("has two priors for one coefficient", "prior")
  # the sd of the coefficient priors, where it was set on the object itself
  if (!is.null(.subset2(prior, "sd")))
    .ptcm_check_positive(.subset2(prior, "sd"), paste0(prefix, "sd"))
  for (nm in c("nu", "a_delta", "b_delta")) {
    .ptcm_check_positive(.subset2(prior, nm), paste0(prefix, nm))
    prior[[nm]] <- as.double(.subset2(prior, nm))
  }
  .ptcm_check_nu(.subset2(prior, "nu"))
  prior
}

# The standard deviation of the coefficient priors, which the sampler takes
# as one number: every row a normal prior with mean 0 and the same sd.  A
# prior saved before the rows existed holds it as `sd`.
.ptcm_prior_sd <- function(prior) {
  rows <- .subset2(prior, "coefficients")
  if (is.null(rows)) return(.subset2(prior, "sd"))
  if (any(rows$distribution != "normal") || any((rows$scale %||% "internal") != "internal"))
    .ptcm_input_error("the sampler takes one normal(0, sd) prior for all regression coefficients",
                      "prior")
  p <- do.call(rbind, rows$parameters)
  if (any(p[, "mean"] != 0) || any(p[, "sd"] != p[1L, "sd"]))
    .ptcm_input_error("the sampler takes one normal(0, sd) prior for all regression coefficients",
                      "prior")
  unname(p[1L, "sd"])
}

# `prior$sd` reads the coefficient rows; an element set on the object
# itself (as utils::modifyList() does) comes first.
#' @export
`$.ptcm_prior` <- function(x, name) {
  v <- .subset2(x, name)
  if (is.null(v) && identical(name, "sd")) v <- .ptcm_prior_sd(x)
  v
}

# The sampler's Gibbs draws of tau and delta are the full conditionals of
# one joint density only when nu = 1 (the rate of tau adds nu to delta, the
# rate of delta multiplies tau by nu: the two agree only for nu = 1).
.ptcm_check_nu <- function(nu) {
  if (as.double(nu) != 1)
    .ptcm_input_error(paste0("must be 1, not ", .ptcm_show(nu), ": the sampler's Gibbs draws of tau and delta ",
                             "are the full conditionals of one joint density only for nu = 1; ",
                             "with any other value the chain would target no posterior distribution"),
                      "nu")
  invisible(1)
}

#' @export
print.ptcm_prior <- function(x, ...) {
  cat("Prior of the promotion time cure model\n")
  rows <- .subset2(x, "coefficients")
  # one normal(0, sd) for every coefficient, as ptcm_prior() makes it
  sd <- tryCatch(x$sd, corvane_input_error = function(e) NULL)
  if (!is.null(sd) && all(!nzchar(rows$coefficient))) {
    cat(sprintf("  regression coefficients ~ N(0, %g^2) (centred and scaled covariates)\n", sd))
  } else for (i in seq_len(nrow(rows))) {
    p <- rows$parameters[[i]]
    user <- identical(rows$scale[i], "user")
    cat(sprintf("  %s ~ %s(%s) (%s)\n",
                if (nzchar(rows$coefficient[i])) rows$coefficient[i]
                else paste0(rows$block[i], "[...]"),
                rows$distribution[i], paste(vapply(p, format, ""), collapse = ", "),
                if (user) "the coefficient's own scale"
                else if (rows$coefficient[i] == "beta[(Intercept)]") "covariates at their means"
                else "centred and scaled covariates"))
  }
  cp <- .subset2(x, "stated_cure")
  if (!is.null(cp))
    cat(sprintf("  cure probability at the profile `at` ~ beta(%g, %g), in place of the intercept's prior\n",
                cp$shape[[1L]], cp$shape[[2L]]))
  h <- .subset2(x, "historical")
  if (!is.null(h))
    cat(sprintf("  historical data: %d rows, their log-likelihood times a0 = %g\n", nrow(h$data), h$a0))
  cat("  spline coefficients: P-spline prior with precision tau (penalty of order d)\n")
  cat("  tau | delta ~ Gamma((d + 1) / 2, rate = (1 + delta) / 2)\n")
  cat(sprintf("  delta ~ density proportional to delta^(%g - 1/2) (1 + delta)^(-(d + 1)/2) exp(-%g delta)\n",
              x$a_delta, x$b_delta))
  invisible(x)
}
