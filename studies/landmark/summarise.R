# Tables of the landmark study from studies/landmark/runs/*.csv:
# per design and rule of the landmark, the landmark's position, and the
# bias, sd, RMSE and coverage of the 95% interval of the cure of a person
# alive at it; per shift design, the same for the cure from time 0.
# Usage: Rscript studies/landmark/summarise.R  (writes studies/landmark/results.md
# with the channing table of channing.R appended when runs/channing.md exists)
files <- list.files("studies/landmark/runs", "^(age|tail|shift)-.*\\.csv$", full.names = TRUE)
d <- do.call(rbind, lapply(files, function(f) {
  x <- read.csv(f)
  x$design <- sub("-.*", "", basename(f))
  x
}))
d <- d[!is.na(d$rule), ]
fmt <- function(v, k = 3) formatC(v, digits = k, format = "f")
row <- function(x) {
  cover <- mean(x$lower <= x$truth & x$truth <= x$upper)
  c(reps = nrow(x), landmark = fmt(mean(x$landmark), 2), `sd landmark` = fmt(sd(x$landmark), 2),
    `landmark / t_end` = fmt(mean(x$landmark / x$t_end)), truth = fmt(mean(x$truth)),
    bias = fmt(mean(x$estimate - x$truth)), sd = fmt(sd(x$estimate - x$truth)),
    rmse = fmt(sqrt(mean((x$estimate - x$truth)^2))), coverage = fmt(cover, 2),
    `MCSE cov` = fmt(sqrt(cover * (1 - cover) / nrow(x)), 2),
    width = fmt(mean(x$upper - x$lower)))
}
table_md <- function(tab) {
  c(paste0("| ", paste(colnames(tab), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
    apply(tab, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
rule_order <- c("m1", "m3", "m10", "m25", "m50", "m100", "p1", "p2", "p5")
rule_name <- c(m1 = "1 (first entry)", m3 = "3", m10 = "10", m25 = "25", m50 = "50",
               m100 = "100", p1 = "1% of n", p2 = "2% of n", p5 = "5% of n")
out <- c("# Landmark study: results", "",
         "Produced by `summarise.R` from the runs of `simulate.R` (2 chains of 20000",
         "iterations, 10000 warm-up, thin 10 per fit). `m`: the number at risk, counted from",
         "entry, that the rule asks for; the landmark is the earliest time at which it is",
         "reached. Estimates are posterior means of the cure of a person alive at the",
         "landmark (reference level x = A); truth exp(-lambda (1 - F(a))) at the replicate's own",
         "landmark; `MCSE cov`: Monte Carlo error of the coverage.", "")
entry_text <- c(age = "entry U(40, 70)", tail = "entry 30 + 40 Beta(3, 1) (thin left tail)")
for (g in c("age", "tail")) for (n in sort(unique(d$n[d$design == g]))) {
  x <- d[d$design == g & d$n == n, ]
  tab <- do.call(rbind, lapply(rule_order, function(r) c(m = rule_name[[r]], row(x[x$rule == r, ]))))
  c0 <- x[x$rule == "m1", ]
  out <- c(out, sprintf("## age scale, %s, n = %d", entry_text[[g]], n), "", table_md(tab), "",
           sprintf(paste0("Cure from time 0 (truth 0.300, not identified): mean estimate %s, ",
                          "sd %s, coverage %s, mean width %s."),
                   fmt(mean(c0$cure0)), fmt(sd(c0$cure0)),
                   fmt(mean(c0$cure0_lower <= 0.3 & 0.3 <= c0$cure0_upper), 2),
                   fmt(mean(c0$cure0_upper - c0$cure0_lower))), "")
}
sh <- d[d$design == "shift" & d$rule == "m10", ]
if (nrow(sh)) {
  tab <- do.call(rbind, lapply(sort(unique(sh$shift)), function(c) {
    x <- sh[sh$shift == c, ]
    cover <- mean(x$cure0_lower <= x$cure0_truth & x$cure0_truth <= x$cure0_upper)
    c(`earliest entry c` = format(c), reps = nrow(x),
      `landmark (m = 10) / t_end` = fmt(mean(x$landmark / x$t_end)),
      `share with landmark 0 (within 1% of t_end)` = fmt(mean(x$landmark <= 0.01 * x$t_end), 2),
      `cure0 - landmark cure` = fmt(mean(x$cure0 - x$estimate)),
      `cure0 bias` = fmt(mean(x$cure0 - x$cure0_truth)), `cure0 sd` = fmt(sd(x$cure0)),
      `cure0 coverage` = fmt(cover, 2), `cure0 width` = fmt(mean(x$cure0_upper - x$cure0_lower)),
      `landmark cure bias` = fmt(mean(x$estimate - x$truth)),
      `landmark cure coverage` = fmt(mean(x$lower <= x$truth & x$truth <= x$upper), 2))
  }))
  out <- c(out, "## shifted entry U(c, c + 1.5), constant hazard, n = 400: the cure from time 0", "",
           "How early must the risk set fill for the cure from time 0 to be estimated as",
           "without a gap? Truth of the cure from 0: 0.300.", "", table_md(tab), "")
}
ch <- "studies/landmark/runs/channing.md"
if (file.exists(ch)) out <- c(out, readLines(ch))
writeLines(out, "studies/landmark/results.md")
cat(out, sep = "\n")
