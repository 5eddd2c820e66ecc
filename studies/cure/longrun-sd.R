# Does the default fit see the whole posterior?  Posterior sd of every
# reported quantity (coefficients, tau, the cure probability and F(t_end) at
# the reference profile) from default fits (eight seeds) against a long run
# (8 chains x 1 200 000 iterations), and every figure of the posterior of the
# cure probability and F(t_end) (mean, sd, median, mad, quantiles).
# Usage: Rscript studies/cure/longrun-sd.R LIBDIR OUT.rds [ESS [distinct]]  (two processes)
#   with ESS: only the default fits, their chains run to ptcm_control(ess = ESS)
#   ("default": the package's target, long run included); with `distinct`: a
#   covariate of each set moved to the short-term part (melanoma: sex,
#   colon: obstruct), where the end of the domain is left to the data
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()[c("melanoma", "colon")]
ess <- if (length(args) >= 3L && args[3L] != "default") as.double(args[3L])
distinct <- length(args) >= 4L && args[4L] == "distinct"
if (distinct) {
  sets$melanoma$rhs <- ~ ulcer + lthick; sets$melanoma$short <- ~ sex
  sets$colon$rhs <- ~ rx + node4; sets$colon$short <- ~ obstruct
}
reported <- function(fit) {
  s <- suppressWarnings(summary(fit))
  tab <- rbind(s$long, s$short, s$tau, s$cure_table)
  stats::setNames(tab$Est.Error, c(paste0("beta[", rownames(s$long), "]"),
                                   if (nrow(s$short)) paste0("gamma[", rownames(s$short), "]"),
                                   "tau", "cure", "F(t_end)"))
}
fit_one <- function(set, seed, long) {
  s <- sets[[set]]
  f <- stats::update(survival::Surv(time, status) ~ 1, s$rhs)
  environment(f) <- environment()
  fit <- suppressWarnings(if (long)
    ptcm(f, data = s$data, short = s$short, chains = 8, iter = 1.2e6, thin = 240, seed = seed,
         quiet = TRUE,
         control = ptcm_control(max_draws = 1e8, max_memory = 4e9, run_length = "fixed"))
  else ptcm(f, data = s$data, short = s$short, seed = seed, quiet = TRUE,
            control = if (is.null(ess)) ptcm_control() else ptcm_control(ess = ess)))
  # every figure a summary could report for the cure probability and
  # F(t_end) at the reference profile, from their draws
  prof <- get(".ptcm_reference_profile", ns)(fit)
  des <- get(".ptcm_matrices", ns)(fit$model, prof, evaluated = TRUE)
  cd <- get(".ptcm_cure_draws", ns)(fit, des$X, des$Z)
  figs <- function(x) c(mean = mean(x), sd = stats::sd(x), median = stats::median(x),
                        mad = stats::mad(x), stats::quantile(x, c(0.025, 0.25, 0.75, 0.975)))
  list(set = set, seed = seed, long = long, ess = ess, distinct = distinct,
       time_max = fit$model$time$max, sd = reported(fit),
       figures = rbind(cure = figs(cd$cure[1L, ]), "F(t_end)" = figs(cd$promotion[1L, ])),
       seconds = fit$timing$total)
}
jobs <- rbind(expand.grid(set = names(sets), seed = 1:8, long = FALSE, stringsAsFactors = FALSE),
              expand.grid(set = names(sets), seed = 99, long = TRUE, stringsAsFactors = FALSE))
jobs <- jobs[order(!jobs$long), ]
if (!is.null(ess) && !distinct) jobs <- jobs[!jobs$long, ]
future::plan("sequential")
res <- mclapply(seq_len(nrow(jobs)), function(j)
  tryCatch(fit_one(jobs$set[j], jobs$seed[j], jobs$long[j]),
           error = function(e) list(set = jobs$set[j], error = conditionMessage(e))),
  mc.cores = if (distinct) 3 else if (is.null(ess)) 2 else 1, mc.preschedule = FALSE)
dir.create(dirname(args[2L]), showWarnings = FALSE, recursive = TRUE)
saveRDS(res, args[2L])
