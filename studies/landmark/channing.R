# The landmark rule on real delayed-entry data: boot::channing, the
# residents of a retirement centre (Palo Alto), on the age scale (entry at
# the age of moving in, 61 years at the earliest; death is the event).
# For every candidate rule (the number at risk, counted from entry, that
# the landmark requires), the landmark, the number of deaths before it, and
# the cure of a person alive at it (posterior mean and 95% interval, women
# and men) against the Kaplan-Meier estimate with risk sets from entry
# (survfit's start.time) at the end of follow-up; and the cure from time 0.
# Usage: Rscript studies/landmark/channing.R [LIBDIR]
# Writes studies/landmark/runs/channing.md (appended to results.md by
# summarise.R).
args <- commandArgs(TRUE)
lib <- if (length(args) >= 1) args[1] else ".lib"
suppressMessages({
  library(Corvane, lib.loc = lib)
  library(survival)
})
d <- boot::channing
d <- d[d$exit > d$entry, ]                  # 5 residents leave on the day they enter
d <- data.frame(sex = d$sex, entry = d$entry / 12, exit = d$exit / 12, death = d$cens)
fit <- suppressWarnings(ptcm(Surv(entry, exit, death) ~ sex, data = d, chains = 4,
                             iter = 40000, warmup = 20000, thin = 20, seed = 1, quiet = TRUE))
t_end <- asNamespace("Corvane")$.ptcm_t_end(fit)
rules <- c(1, 3, 10, 25, 50, 100, ceiling(c(0.01, 0.02, 0.05) * nrow(d)))
tt <- sort(unique(d$entry))
at_risk <- vapply(tt, function(a) sum(d$entry <= a & d$exit > a), 0)
nd <- data.frame(sex = factor(c("Female", "Male"), levels = levels(d$sex)))
fmt <- function(v, k = 3) formatC(v, digits = k, format = "f")
km_tail <- function(a, sex) {
  s <- survfit(Surv(entry, exit, death) ~ 1, data = d[d$sex == sex, ], start.time = a)
  s$surv[length(s$surv)]
}
rows <- lapply(rules, function(m) {
  a <- tt[which(at_risk >= m)[1L]]
  p <- predict(fit, nd, type = "cure_conditional", times = a)
  c(m = m, landmark = fmt(a, 2), `deaths before` = sum(d$death == 1 & d$exit <= a),
    women = sprintf("%s (%s, %s)", fmt(p$estimate[1]), fmt(p$lower[1]), fmt(p$upper[1])),
    `KM women` = fmt(km_tail(a, "Female")),
    men = sprintf("%s (%s, %s)", fmt(p$estimate[2]), fmt(p$lower[2]), fmt(p$upper[2])),
    `KM men` = fmt(km_tail(a, "Male")),
    `men at risk` = sum(d$entry <= a & d$exit > a & d$sex == "Male"))
})
tab <- do.call(rbind, rows)
p0 <- predict(fit, nd, type = "cure", landmark = 0)
out <- c("## channing (boot), age scale in years, n = 457", "",
         sprintf(paste("ptcm(Surv(entry, exit, death) ~ sex), 4 chains of 40000 iterations; t_end = %s.",
                       "Cure: posterior mean (95%% interval) of the probability of surviving past",
                       "t_end for a resident alive at the landmark; KM: the Kaplan-Meier estimate",
                       "with risk sets from entry, started at the landmark, at its last time."),
                 fmt(t_end, 1)), "",
         paste0("| ", paste(colnames(tab), collapse = " | "), " |"),
         paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
         apply(tab, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")), "",
         sprintf("Cure from time 0 (not identified): women %s (%s, %s), men %s (%s, %s).",
                 fmt(p0$estimate[1]), fmt(p0$lower[1]), fmt(p0$upper[1]),
                 fmt(p0$estimate[2]), fmt(p0$lower[2]), fmt(p0$upper[2])), "")
dir.create("studies/landmark/runs", showWarnings = FALSE)
writeLines(out, "studies/landmark/runs/channing.md")
cat(out, sep = "\n")
