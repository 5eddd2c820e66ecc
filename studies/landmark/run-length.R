# The run length of a default fit on the data of default-run.R (age scale,
# entry U(40, 70), n = 2500; cure from 0 0.30), intercept only or with an
# unrelated covariate x ~ N(0, 1) (a long-term contrast): iterations and time
# to stop, and R-hat and ESS of the cure at the landmark, of the contrast
# and of the intercept.  One fit per process (a fresh stream).
# Usage: Rscript studies/landmark/run-length.R LIBDIR MODEL LABEL
#   MODEL: "1" or "x"; prints one row of studies/landmark/run-length.md.
args <- commandArgs(TRUE)
lib <- args[1]
model <- args[2]
label <- args[3]
suppressMessages({
  library(Corvane, lib.loc = lib)
  library(survival)
})
source("studies/landmark/age-data.R")
d <- landmark_age_data()
d$x <- rnorm(nrow(d))
f <- if (model == "x") Surv(entry, exit, status) ~ x else Surv(entry, exit, status) ~ 1
warned <- character(0)
secs <- system.time(fit <- withCallingHandlers(ptcm(f, data = d, seed = 1, quiet = TRUE),
  warning = function(w) {
    warned <<- c(warned, sub("^corvane_(.*)_warning$", "\\1", class(w)[1L]))
    invokeRestart("muffleWarning")
  }))[["elapsed"]]
s <- suppressWarnings(summary(fit))
diag <- function(r) if (is.null(r)) "" else sprintf("%.3f / %.0f / %.0f", r$Rhat, r$Bulk_ESS, r$Tail_ESS)
cr <- s$cure_table["cure probability", ]
row <- c(label, paste("~", model), format(fit$sampler$run$iterations, big.mark = ","),
         fit$sampler$run$reason, sprintf("%.1f", secs),
         sprintf("%.3f (%.3f, %.3f)", cr$Estimate, cr[[3]], cr[[4]]), diag(cr),
         if (model == "x") diag(s$long["x", ]) else "-", diag(s$long["(Intercept)", ]),
         paste(unique(warned), collapse = ", "))
cat("|", paste(row, collapse = " | "), "|\n")
