# Does the default fit see the whole posterior?  Posterior sd of every
# reported quantity (coefficients, tau, the cure probability and F(t_end) at
# the reference profile) from default fits (four seeds) against a long run
# (8 chains x 1 200 000 iterations).
# Usage: Rscript tools/cure-study/longrun-sd.R LIBDIR OUT.rds
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[1L]), .libPaths()))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(here, "study-lib.R"))
sets <- study_data()[c("melanoma", "colon")]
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
    ptcm(f, data = s$data, chains = 8, iter = 1.2e6, thin = 240, seed = seed, quiet = TRUE,
         control = ptcm_control(max_draws = 1e8, max_memory = 4e9))
  else ptcm(f, data = s$data, seed = seed, quiet = TRUE))
  list(set = set, seed = seed, long = long, sd = reported(fit),
       seconds = fit$timing$total)
}
jobs <- rbind(expand.grid(set = names(sets), seed = 1:4, long = FALSE, stringsAsFactors = FALSE),
              expand.grid(set = names(sets), seed = 99, long = TRUE, stringsAsFactors = FALSE))
jobs <- jobs[order(!jobs$long), ]
future::plan("sequential")
res <- mclapply(seq_len(nrow(jobs)), function(j)
  tryCatch(fit_one(jobs$set[j], jobs$seed[j], jobs$long[j]),
           error = function(e) list(set = jobs$set[j], error = conditionMessage(e))),
  mc.cores = 15, mc.preschedule = FALSE)
saveRDS(res, args[2L])
