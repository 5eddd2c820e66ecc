#' Corvane: Bayesian promotion time cure models with P-spline baseline hazards
#'
#' Fits the promotion time cure model to right-censored survival data by
#' Markov chain Monte Carlo: covariates act on the long-term (cure) part
#' through \eqn{\lambda = \exp(x'\beta)}{lambda = exp(x'beta)}, with cure probability
#' \eqn{\exp(-\lambda)}{exp(-lambda)}, and on the short-term part through the
#' promotion-time distribution
#' \eqn{F(t) = 1 - \exp(-H_0(t) \exp(z'\gamma))}{F(t) = 1 - exp(-H0(t) exp(z'gamma))},
#' whose log baseline hazard is a cubic P-spline. The population survival is
#' \eqn{\exp(-\lambda F(t))}{exp(-lambda F(t))}. The sampler is an adaptive
#' Metropolis-within-Gibbs scheme in compiled code.
#'
#' Start with [ptcm()] to fit a model; [summary.ptcm()], [predict.ptcm()],
#' [plot.ptcm()] and the draws conversions in [ptcm-draws] work on the fit.
#' The vignette `vignette("corvane", package = "Corvane")` walks through an
#' analysis of the melanoma data of the boot package.
#'
#' The compiled code sits in two shared libraries. `Corvane` registers no
#' routine: its routines (the sampler of right-censored data and its
#' numerical helpers) are called through [.C()] and looked up by name.
#' `CorvaneExt` (delayed entry, interval censoring, background hazards and
#' the grouped and fast engines) registers its four [.Call()] routines when
#' it is loaded, turns off the lookup by name of any other symbol, and is
#' called through the registered symbols only.
#'
#' @keywords internal
#' @useDynLib Corvane
#' @importFrom stats coef vcov nobs predict
#' @importFrom graphics plot
#' @importFrom survival Surv
"_PACKAGE"
