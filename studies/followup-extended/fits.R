# Fits of ptcm() to some of the study's data sets: which follow-up and
# extrapolation warnings a fit signals, its cure probability at the
# reference profile, F(t_end) and the fall of its curves after the last
# event.  Intercept-only models (the check is about the data's follow-up).
# Usage: Rscript studies/followup-extended/fits.R LIBDIR [CORES]
# Writes studies/followup-extended/runs/fits.rds.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[1L] else ".lib"
cores <- if (length(args) >= 2L) as.integer(args[2L]) else 4L
.libPaths(c(normalizePath(lib), .libPaths()))
suppressMessages(library(Corvane))
here <- "studies/followup-extended"
source(file.path(here, "sets.R"))

frame_of <- function(s) {
  if (!is.null(s$left)) {
    d <- data.frame(L = ifelse(is.na(s$left), s$time, s$left),
                    R = ifelse(is.na(s$left), ifelse(s$status == 1, s$time, NA), s$time))
    list(data = d, formula = Surv(L, R, type = "interval2") ~ 1)
  } else if (!is.null(s$entry)) {
    list(data = data.frame(a = s$entry, t = s$time, d = s$status), formula = Surv(a, t, d) ~ 1)
  } else {
    list(data = data.frame(t = s$time, d = s$status, b = s$rate), formula = Surv(t, d) ~ 1)
  }
}
pick <- list(entry = c("channing (age, months)", "melanoma, random entry", "colon, random entry",
                       "lung, random entry"),
             interval = c("bcdeter radiotherapy", "melanoma, yearly visits", "nwtco, yearly visits",
                          "lung, 3-monthly visits"),
             background = c("rdata (colorectal), slopop", "melanoma all deaths, US", "lung, US (1975)"))
jobs <- unlist(lapply(names(pick), function(k) {
  ss <- study_sets(k)
  lapply(pick[[k]], function(nm) list(kind = k, name = nm, set = ss[[nm]]))
}), recursive = FALSE)
res <- parallel::mclapply(jobs, mc.cores = cores, function(j) {
  f <- frame_of(j$set)
  got <- character(0)
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    if (j$kind == "background")
      ptcm(f$formula, data = f$data, bhazard = b, seed = 1, quiet = TRUE)
    else ptcm(f$formula, data = f$data, seed = 1, quiet = TRUE),
    warning = function(w) { got <<- c(got, class(w)[1L]); invokeRestart("muffleWarning") })
  fu <- fit$followup
  list(kind = j$kind, seconds = proc.time()[["elapsed"]] - t0,
       cure = summary(fit)$cure_table[1L, "Estimate"], promotion = fu$promotion,
       fall = fu$fall[["quantile"]], reasons = fu$reasons,
       followup_warned = "corvane_followup_warning" %in% got,
       extrapolation_warned = "corvane_extrapolation_warning" %in% got, warnings = got)
})
names(res) <- vapply(jobs, `[[`, "", "name")
dir.create(file.path(here, "runs"), showWarnings = FALSE)
saveRDS(res, file.path(here, "runs", "fits.rds"))
