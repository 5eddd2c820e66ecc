# Priors an analyst states: the distributions of a coefficient prior
# (normal(), student_t()), a Beta prior on the cure probability of one
# profile (cure_prior()) and the borrowing of an earlier data set
# (power_prior()), and their translation to the sampler's scale once the
# model is described (.ptcm_resolve_prior()).

#' Distributions of coefficient priors
#'
#' The prior of a regression coefficient in [ptcm_prior()], on the
#' coefficient's own scale (the scale of the draws `beta[...]` and
#' `gamma[...]` and of [prior_summary()]).
#'
#' @param mean,location the centre of the prior; a finite number.
#' @param sd,scale its standard deviation or scale; a positive finite number.
#' @param df degrees of freedom of Student's t; a positive finite number.
#' @return An object of class `ptcm_distribution`: the distribution's name
#'   and its parameters.
#' @seealso [ptcm_prior()]
#' @examples
#' normal(0.5, 0.1)
#' student_t(3, 0, 1)
#' @export
normal <- function(mean = 0, sd = 1) {
  .ptcm_distribution("normal", c(mean = .ptcm_prior_number(mean, "mean"),
                                 sd = .ptcm_prior_number(sd, "sd")))
}

#' @rdname normal
#' @export
student_t <- function(df, location = 0, scale = 1) {
  .ptcm_distribution("student_t", c(df = .ptcm_prior_number(df, "df"),
                                    location = .ptcm_prior_number(location, "location"),
                                    scale = .ptcm_prior_number(scale, "scale")))
}

.ptcm_prior_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x))
    .ptcm_input_error("must be a single number", arg)
  as.double(x)
}

.ptcm_distribution <- function(name, parameters) {
  .ptcm_prior_distributions[[name]]$check(parameters, name)
  structure(list(distribution = name, parameters = parameters), class = "ptcm_distribution")
}

#' @export
print.ptcm_distribution <- function(x, ...) {
  cat(.ptcm_distribution_text(x$distribution, x$parameters), "\n")
  invisible(x)
}

# "normal(0.5, 0.1)" and the like.
.ptcm_distribution_text <- function(distribution, parameters) {
  sprintf("%s(%s)", distribution,
          paste(vapply(unname(parameters), function(v) format(signif(v, 4)), ""), collapse = ", "))
}

#' A prior on the cure probability of one profile
#'
#' For `cure` in [ptcm_prior()]: a Beta(`a`, `b`) prior on the cure
#' probability `exp(-lambda F(t_end | z))` of the profile `at`, in place of
#' the prior of the long-term intercept (with the Jacobian of the change
#' from the intercept to that probability, so that without data the cure
#' probability of `at` follows Beta(a, b) whatever the other coefficients
#' are). Beta(2, 8), for example, says "about 20\% cured, give or take 12\%".
#'
#' With delayed entry the reported cure probability is that of the
#' landmark (see [summary.ptcm()]); the prior covers the cure from time 0
#' only, so a fit whose landmark is later than 0 refuses it.
#'
#' @param a,b the shapes of the Beta prior; positive finite numbers.
#' @param at a data frame with one row holding the covariates of both parts
#'   of the model (as `newdata` of [predict.ptcm()]).
#' @return An object of class `ptcm_cure_prior`.
#' @seealso [ptcm_prior()]
#' @examples
#' cure_prior(2, 8, at = data.frame(sex = 1, ulcer = 0, thickness = 2))
#' @export
cure_prior <- function(a, b, at) {
  a <- .ptcm_prior_number(a, "a")
  b <- .ptcm_prior_number(b, "b")
  .ptcm_check_positive(a, "a")
  .ptcm_check_positive(b, "b")
  if (!is.data.frame(at) || nrow(at) != 1L)
    .ptcm_input_error("must be a data frame with one row (the profile)", "at")
  structure(list(shape = c(a = a, b = b), at = at), class = "ptcm_cure_prior")
}

#' A power prior from historical data
#'
#' For `historical` in [ptcm_prior()]: the likelihood of an earlier data set
#' with the same model, raised to the power `a0`. The fit runs on the
#' current rows and the historical ones together, each historical row with
#' case weight `a0` (times its own weight, when the fit has `weights`), so
#' `a0 = 0` is the fit of the current data alone and `a0 = 1` the fit of
#' both pooled. The historical rows then also count, by their weights, in
#' the centring and scaling of the covariates and in the end of the spline
#' domain (the last event of either data set with positive weight), so that
#' the baseline hazard covers both follow-ups. The fit's model frame
#' (`fit$frame`), `n`, `nevent`, the follow-up check and the pointwise
#' [log_lik()] hold the current rows followed by the historical ones (their
#' weights in the column `(weights)`); `fit$historical` records how many
#' rows were borrowed and with which `a0`. The `subset` of the fit applies
#' to the current rows only, `na.action` to both.
#'
#' @param data a data frame with every variable of the fit's formulas (and
#'   of `weights`, `bhazard` and `rmap`, when the fit has them).
#' @param a0 the power, a number in \[0, 1\].
#' @return An object of class `ptcm_power_prior`.
#' @seealso [ptcm_prior()]
#' @export
power_prior <- function(data, a0) {
  if (!is.data.frame(data) || nrow(data) == 0L)
    .ptcm_input_error("must be a data frame with at least one row", "data")
  a0 <- .ptcm_prior_number(a0, "a0")
  if (a0 < 0 || a0 > 1) .ptcm_input_error(sprintf("must lie in [0, 1], not %g", a0), "a0")
  structure(list(data = data, a0 = a0), class = "ptcm_power_prior")
}

# ---- the prior on the sampler's scale ---------------------------------------

# Whether a prior is the one normal(0, sd) of today's sampler for every
# coefficient, which Corvane's driver takes (every chain of such a fit is
# today's to the last bit).
.ptcm_prior_plain <- function(prior) {
  !is.null(tryCatch(.ptcm_prior_sd(prior), corvane_input_error = function(e) NULL))
}

# The coefficient priors of every coefficient of the model, by draw name:
# the row naming the coefficient, else its block's row.  A data frame
# (name, block, distribution, parameters, scale) in the order of the draws.
.ptcm_prior_table <- function(prior, model) {
  rows <- .subset2(prior, "coefficients")
  if (is.null(rows$scale)) rows$scale <- rep("internal", nrow(rows))
  br <- function(b, x) if (length(x)) paste0(b, "[", x, "]") else character(0)
  names <- c(br("beta", model$names$long), br("gamma", model$names$short))
  named <- rows$coefficient[nzchar(rows$coefficient)]
  bad <- setdiff(named, names)
  if (length(bad))
    .ptcm_input_error(sprintf("names %s, which the model does not have; its coefficients are %s",
                              paste0("'", bad, "'", collapse = ", "),
                              paste0("'", names, "'", collapse = ", ")), "prior$coef")
  block <- rep(c("beta", "gamma"), c(length(model$names$long), length(model$names$short)))
  pick <- vapply(seq_along(names), function(j) {
    i <- match(names[j], rows$coefficient)
    if (is.na(i)) i <- which(rows$block == block[j] & !nzchar(rows$coefficient))[1L]
    i
  }, 1L)
  data.frame(name = names, block = block, distribution = rows$distribution[pick],
             parameters = I(rows$parameters[pick]), scale = rows$scale[pick],
             stringsAsFactors = FALSE)
}

# The factor from a coefficient's own scale to the sampler's, by draw:
# a slope of a column with standard deviation s is s times the sampler's
# coefficient's reciprocal, so a prior of location m and scale v on the
# slope is one of location s m and scale s v on the sampler's coefficient.
# The long-term intercept is the sampler's own (the intercept at the
# columns' means): factor 1.
.ptcm_prior_factors <- function(model) {
  unname(c(1, model$long$scale, model$short$scale))
}

# The prior of the sampler, from the stated prior and the model
# description: `coef` (list(family, location, scale, df), one value per
# coefficient, beta's first, see .ptcm_ext_args()) where any coefficient
# prior differs from today's common normal(0, sd); `cure` (the Beta prior
# on the cure of a profile) where one is stated; `sd` the common sd where
# the sampler reads it, else the widest internal scale (only the tuning's
# curvature reads it then).  Today's prior comes back as it is (without
# its historical data).
.ptcm_resolve_prior <- function(prior, model, decided = NULL) {
  # the historical rows are part of the data by now (R/weights.R); the
  # fit keeps what was borrowed as fit$historical
  prior$historical <- NULL
  cp <- .subset2(prior, "stated_cure")
  if (.ptcm_prior_plain(prior) && is.null(cp)) return(prior)
  tab <- .ptcm_prior_table(prior, model)
  if (!.ptcm_prior_plain(prior)) {
    f <- .ptcm_prior_factors(model)
    par <- tab$parameters
    get <- function(i, key) unname(par[[i]][key])
    normal <- tab$distribution == "normal"
    fac <- ifelse(tab$scale == "user", f, 1)
    loc <- vapply(seq_len(nrow(tab)), function(i) get(i, if (normal[i]) "mean" else "location"), 0)
    sc <- vapply(seq_len(nrow(tab)), function(i) get(i, if (normal[i]) "sd" else "scale"), 0)
    df <- vapply(seq_len(nrow(tab)), function(i) if (normal[i]) NA_real_ else get(i, "df"), 0)
    prior$coef <- list(family = tab$distribution, location = loc * fac, scale = sc * fac,
                       df = df)
    prior$sd <- max(sc * fac)
  } else prior$sd <- .ptcm_prior_sd(prior)
  if (!is.null(cp)) prior$cure <- .ptcm_resolve_cure(cp, model, decided)
  prior
}

# The Beta prior on the cure of a profile on the sampler's scale: its
# design rows (the long-term one with the intercept's 1) and the grid
# index of t_end, where every profile's cure probability is read.
.ptcm_resolve_cure <- function(cp, model, decided) {
  lm <- decided$landmark$time
  if (isTRUE(lm > 0))
    .ptcm_input_error(sprintf(paste("puts its prior on the cure from time 0, but with this delayed entry the",
                                    "reported cure is that of the landmark %g; a prior on that cure is not",
                                    "available"), lm), "prior$cure")
  at <- cp$at
  need <- setdiff(all.vars(stats::delete.response(model$frame_terms)), names(at))
  if (length(need))
    .ptcm_input_error(sprintf("lacks the covariate column%s %s", if (length(need) > 1L) "s" else "",
                              paste0("'", need, "'", collapse = ", ")), "prior$cure$at")
  m <- .ptcm_matrices(model, at, arg = "prior$cure$at")
  if (anyNA(m$X) || anyNA(m$Z))
    .ptcm_input_error("has missing covariate values", "prior$cure$at")
  list(shape = unname(cp$shape), x = as.double(m$X[1L, ]), z = as.double(m$Z[1L, ]),
       index = as.integer(model$spline$ngrid))
}
