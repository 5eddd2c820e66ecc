# What the package prints, predicts and plots for small fits of every kind
# of data (the settings of tests/testthat/helper-identity.R), so that two
# builds can be compared value by value.
#
# Usage: Rscript tools/outputs.R fit LIBDIR FITS.rds
#        Rscript tools/outputs.R run LIBDIR FITS.rds OUT.rds
#        Rscript tools/outputs.R --compare A.rds B.rds
# `fit` writes the fits made by the package in LIBDIR; `run` writes the
# outputs of the methods of the package in LIBDIR on the fits of FITS.rds
# (fits of another build included: an older fit must still work); the
# third form compares two output files and exits 1 on any difference.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[1L] == "--compare") {
  a <- readRDS(args[2L])
  b <- readRDS(args[3L])
  bad <- 0L
  for (k in union(names(a), names(b))) {
    same <- identical(a[[k]], b[[k]])
    if (!same) {
      bad <- bad + 1L
      cat(sprintf("DIFFERENT %s\n", k))
    }
  }
  cat(sprintf("%d outputs compared, %d different\n", length(union(names(a), names(b))), bad))
  quit(status = if (bad) 1L else 0L)
}
mode <- args[1L]
.libPaths(c(normalizePath(args[2L]), .libPaths()))
suppressPackageStartupMessages(library(Corvane))
top <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                 value = TRUE))), ".."))
source(file.path(top, "tests", "testthat", "helper-identity.R"))

if (mode == "fit") {
  d <- identity_data()
  ctl <- ptcm_control(pilot_iter = 300, pilot_runs = 2, run_length = "fixed")
  # the warnings of ptcm() are kept with the fit
  fit <- function(...) {
    ws <- list()
    f <- withCallingHandlers(ptcm(..., iter = 400, thin = 1, chains = 2, seed = 11,
                                  quiet = TRUE, control = ctl), warning = function(w) {
      ws[[length(ws) + 1L]] <<- list(class = class(w), message = conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    attr(f, "fit_warnings") <- ws
    f
  }
  fits <- list(
    right = fit(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ z),
    entry = fit(survival::Surv(entry, time, status) ~ x1, data = d, short = ~ z),
    interval = fit(survival::Surv(left, right, type = "interval2") ~ x1, data = d,
                   short = ~ z),
    bhazard = fit(survival::Surv(time, status) ~ x1, data = d, bhazard = rate),
    prior = fit(survival::Surv(entry, time, status) ~ x1, data = d, prior_only = TRUE),
    ratetable = fit(survival::Surv(time * 365.25, status) ~ x1, data = d,
                    bhazard = survival::survexp.us,
                    rmap = list(age = age, sex = sex, year = year)))
  saveRDS(fits, args[3L])
  cat("wrote", args[3L], "\n")
  quit(status = 0L)
}

# The value of an expression with its warnings and error (class and text),
# and what it printed.
record <- function(expr) {
  warnings <- list()
  out <- NULL
  printed <- utils::capture.output(
    value <- withCallingHandlers(tryCatch(expr, error = function(e)
      structure(list(class = class(e), message = conditionMessage(e)), class = "recorded_error")),
      warning = function(w) {
        warnings[[length(warnings) + 1L]] <<- list(class = class(w),
                                                   message = conditionMessage(w))
        invokeRestart("muffleWarning")
      }))
  list(value = value, warnings = warnings, printed = printed)
}

# The timings of a run are the one thing that differs between two runs.
steady <- function(f) {
  f$timing <- NULL
  f$sampler$run$seconds <- 1
  f$sampler$timing <- NULL
  f
}

out <- list()
fits <- lapply(readRDS(args[3L]), steady)
for (k in names(fits)) {
  out[[paste(k, "ptcm warnings")]] <- attr(fits[[k]], "fit_warnings")
  attr(fits[[k]], "fit_warnings") <- NULL
}
d <- identity_data()
nd <- data.frame(x1 = c(0, 1, 1), x2 = c(-1, 0, 1), z = c(0.5, 0, -0.5),
                 age = c(50, 60, 70) * 365.25, sex = c("male", "female", "male"),
                 year = as.Date(c("2001-01-01", "2003-06-01", "2005-01-01")))
ptypes <- c("cure", "survival", "promotion", "hazard", "cure_conditional",
            "uncured_survival", "uncured_median", "rmst", "time_to_cure")
stypes <- c("survival", "hazard", "rmst", "cure", "cure_conditional")
poptypes <- c("allcause", "crude_excess", "crude_other", "life_expectancy",
              "loss_of_lifetime")
put <- function(key, expr) out[[key]] <<- record(expr)
pdf(NULL)
for (k in names(fits)) {
  f <- fits[[k]]
  tt <- if (k == "ratetable") c(100, 400, 900) else c(0.5, 1, 2.5, 6)
  put(paste(k, "summary"), summary(f))
  put(paste(k, "print summary"), print(summary(f)))
  put(paste(k, "print fit"), {
    print(f)
    NULL
  })
  put(paste(k, "summary level 0.8"), print(summary(f, level = 0.8)))
  put(paste(k, "summary landmark 0"), print(summary(f, landmark = 0)))
  for (ty in ptypes) {
    put(paste(k, "predict", ty), predict(f, type = ty))
    put(paste(k, "predict times", ty), predict(f, nd, type = ty, times = tt,
                                               probs = c(0.1, 0.5, 0.9)))
    put(paste(k, "predict draws", ty), predict(f, nd, type = ty, times = tt,
                                               summary = FALSE))
    put(paste(k, "augment", ty), augment(f, type = ty))
    put(paste(k, "augment newdata", ty), augment(f, newdata = nd, type = ty, times = tt[2L]))
  }
  put(paste(k, "predict keep_data"), predict(f, type = "survival", times = tt,
                                             keep_data = TRUE))
  put(paste(k, "predict cure landmark 0"), predict(f, nd, type = "cure", landmark = 0))
  put(paste(k, "predict cure landmark 1"), predict(f, nd, type = "cure", landmark = tt[2L]))
  put(paste(k, "predict unused"), predict(f, nd, type = "cure", times = 1, cure_level = 0.9))
  put(paste(k, "predict interval"), predict(f, nd, interval = "confidence"))
  put(paste(k, "predict allcause"), predict(f, nd, type = "survival", times = tt,
                                            allcause = TRUE))
  put(paste(k, "predict allcause draws"), predict(f, nd, type = "survival", times = tt,
                                                  allcause = TRUE, summary = FALSE))
  at <- list(list(x1 = 0), list(x1 = 1))
  for (ty in c(stypes, poptypes)) {
    s <- record(standsurv(f, at = at, type = ty,
                          times = if (!ty %in% c("cure", "life_expectancy",
                                                 "loss_of_lifetime")) tt,
                          contrast = "difference"))
    out[[paste(k, "standsurv", ty)]] <- s
    if (inherits(s$value, "ptcm_standsurv")) {
      put(paste(k, "print standsurv", ty), print(s$value))
      if (requireNamespace("ggplot2", quietly = TRUE))
        put(paste(k, "autoplot standsurv", ty),
            lapply(ggplot2::ggplot_build(ggplot2::autoplot(s$value))$data, as.data.frame))
    }
    put(paste(k, "standsurv draws", ty),
        standsurv(f, type = ty, times = if (!ty %in% c("cure", "life_expectancy",
                                                       "loss_of_lifetime")) tt,
                  summary = FALSE))
  }
  put(paste(k, "standsurv newdata ratio"), standsurv(f, newdata = nd, at = at, type = "rmst",
                                                     times = tt, contrast = "ratio",
                                                     probs = c(0.1, 0.5, 0.9)))
  miss <- nd
  miss$x1[2L] <- NA
  put(paste(k, "standsurv missing rows"), standsurv(f, newdata = miss, type = "rmst",
                                                    times = tt))
  put(paste(k, "standsurv cure landmark 0"), standsurv(f, at = at, type = "cure",
                                                       landmark = 0))
  put(paste(k, "tidy"), tidy(f))
  put(paste(k, "tidy exp"), tidy(f, exponentiate = TRUE, conf.level = 0.9))
  put(paste(k, "glance"), glance(f, loo = TRUE))
  put(paste(k, "fitted survival"), fitted(f))
  put(paste(k, "fitted cure"), fitted(f, type = "cure"))
  put(paste(k, "fitted cure landmark 0"), fitted(f, type = "cure", landmark = 0))
  put(paste(k, "residuals"), residuals(f))
  put(paste(k, "residuals martingale"), residuals(f, type = "martingale"))
  put(paste(k, "log_lik"), log_lik(f))
  put(paste(k, "loo"), loo(f)$estimates)
  put(paste(k, "waic"), suppressWarnings(waic(f))$estimates)
  put(paste(k, "posterior_predict"), posterior_predict(f, ndraws = 20, seed = 3))
  put(paste(k, "posterior_predict observed"), posterior_predict(f, ndraws = 20, seed = 3,
                                                                censoring = "observed"))
  put(paste(k, "posterior_epred"), posterior_epred(f, nd))
  put(paste(k, "coef"), list(coef(f), vcov(f, part = "all"), nobs(f)))
  put(paste(k, "prior_summary"), print(prior_summary(f)))
  put(paste(k, "model.matrix"), list(model.matrix(f), model.matrix(f, part = "short")))
  put(paste(k, "plot"), plot(f))
  put(paste(k, "plot newdata"), plot(f, newdata = nd[1:2, ], times = tt, level = 0.8))
  put(paste(k, "plot landmark 0"), plot(f, landmark = 0))
  put(paste(k, "plot trace"), plot(f, type = "trace"))
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    put(paste(k, "autoplot"), lapply(ggplot2::ggplot_build(ggplot2::autoplot(
      f, risktable = TRUE))$data, as.data.frame))
    put(paste(k, "pp_check"), lapply(ggplot2::ggplot_build(
      bayesplot::pp_check(f, ndraws = 5, seed = 4))$data, as.data.frame))
  }
}
# errors of the methods on things that are not fits, or fits they refuse
put("standsurv not a fit", standsurv(list()))
put("standsurv bad type", standsurv(fits$right, type = "allcause"))
put("autoplot not standsurv", ggplot2::autoplot(structure(data.frame(a = 1),
                                                          class = c("ptcm_standsurv",
                                                                    "data.frame"))))
saveRDS(out, args[4L])
cat("wrote", length(out), "outputs to", args[4L], "\n")
