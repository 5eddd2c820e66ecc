# Demonstration: the promotion time cure model on the melanoma data of the
# boot package (Andersen et al. 1993; 205 patients after radical operation
# for malignant melanoma, Odense, 1962-77).  Death from melanoma is the
# event; deaths from other causes and patients alive at the end of the study
# are censored.  The long-term (cure) part has sex, ulceration and the log
# tumour thickness; there are no short-term covariates.
# Usage: Rscript tools/demo.R [LIBDIR]
# Prints the posterior summary and the cure probabilities of the four
# sex x ulceration groups at the median thickness, and draws their survival
# curves over the Kaplan-Meier estimates into out/melanoma-survival.png.
# `make demo` installs the package with its built vignette, which walks
# through the same analysis.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && nzchar(args[1L]))
  .libPaths(c(normalizePath(args[1L], mustWork = TRUE), .libPaths()))
started <- proc.time()[["elapsed"]]

suppressPackageStartupMessages({
  library(Corvane)
  library(survival)
})
if (!requireNamespace("boot", quietly = TRUE))
  stop("the demo needs the boot package (Debian: r-cran-boot) for its melanoma data")

# Output folder: out/ in the top folder of the source tree.
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
top <- if (length(file_arg)) {
  normalizePath(file.path(dirname(sub("^--file=", "", file_arg[1L])), ".."))
} else getwd()
out_dir <- file.path(top, "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

mel <- boot::melanoma
mel$years <- mel$time / 365.25
mel$death <- as.integer(mel$status == 1)          # 1 = died from melanoma
mel$sex <- factor(mel$sex, levels = c(0, 1), labels = c("Female", "Male"))
mel$ulcer <- factor(mel$ulcer, levels = c(0, 1), labels = c("Absent", "Present"))
cat(sprintf("Melanoma data: %d patients, %d deaths from melanoma, follow-up up to %.1f years\n\n",
            nrow(mel), sum(mel$death), max(mel$years)))

# The default fit: 20 spline segments with a first-order difference penalty
# on a domain that ends 5% after the last death, tuned by pilot runs, 4
# chains one after another (set a future plan, e.g.
# future::plan("multisession"), to run them in parallel).
fit <- ptcm(Surv(years, death) ~ sex + ulcer + log(thickness), data = mel,
            seed = 1, quiet = TRUE)
cat(sprintf("Sampling: %d chains x %d iterations in %.1f s\n\n", fit$sampler$chains,
            fit$sampler$iter, fit$timing$total))
print(summary(fit))

# Cure probabilities of the four groups at the median tumour thickness: the
# level at which each group's survival curve stays after the end of the
# spline domain, exp(-lambda F(t_end)).
thick <- median(mel$thickness)
groups <- expand.grid(sex = levels(mel$sex), ulcer = levels(mel$ulcer))
groups$thickness <- thick
cure <- predict(fit, groups, type = "cure")
tab <- data.frame(sex = groups$sex, ulcer = groups$ulcer,
                  cure = sprintf("%.3f", cure$estimate),
                  `95% CI` = sprintf("%.3f to %.3f", cure$lower, cure$upper),
                  check.names = FALSE)
cat(sprintf("\nCure probabilities at the median thickness (%.2f mm):\n", thick))
print(tab, row.names = FALSE)

png_file <- file.path(out_dir, "melanoma-survival.png")
grDevices::png(png_file, width = 2000, height = 1400, res = 220)
labels <- paste0(groups$sex, ", ulcer ", tolower(groups$ulcer))
plot(fit, newdata = groups, labels = labels, separate = TRUE,
     xlab = "Years since operation",
     ylab = "Melanoma-specific survival",
     main = sprintf("Melanoma: survival by sex and ulceration at %.2f mm tumour thickness", thick))
invisible(grDevices::dev.off())
cat(sprintf("\nSurvival curves written to %s\n", png_file))
if (nzchar(system.file("doc", "corvane.html", package = "Corvane"))) {
  lib_hint <- if (length(args) >= 1L && nzchar(args[1L]))
    sprintf(".libPaths(c(\"%s\", .libPaths())); ", normalizePath(args[1L])) else ""
  cat(sprintf("The walk-through of this analysis: in R, %svignette(\"corvane\", package = \"Corvane\")\n",
              lib_hint))
}
cat(sprintf("Demo finished in %.1f s\n", proc.time()[["elapsed"]] - started))
