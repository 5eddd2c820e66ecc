# Writes studies/followup-extended/results.md from runs/measure.rds (and
# runs/fits.rds when there).
# Usage: Rscript studies/followup-extended/report.R
here <- "studies/followup-extended"
m <- readRDS(file.path(here, "runs", "measure.rds"))
fits <- if (file.exists(file.path(here, "runs", "fits.rds"))) readRDS(file.path(here, "runs", "fits.rds"))
f3 <- function(x) ifelse(is.na(x), "", formatC(signif(x, 3), format = "fg", digits = 3, flag = "#"))
yn <- function(x) ifelse(is.na(x), "", ifelse(x, "**yes**", "no"))
table_md <- function(df) {
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    apply(df, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")))
}
taken <- function(p) ifelse(is.na(p), "?", ifelse(p, "yes", "no"))

r <- m$real
entry <- with(r$entry, data.frame(`data set` = set, n = n, events = events,
  `last event` = f3(last_event), `followed beyond` = n_after, `at risk at it` = n_risk,
  stretch = f3(stretch), `KM from entry there` = f3(plateau), `plateau taken` = taken(plateau_taken),
  warned = yn(warned), `warned, at-risk count` = yn(warned_risk), check.names = FALSE))
interval <- with(r$interval, data.frame(`data set` = set, n = n, events = events,
  `largest right end` = f3(last_event), `last Turnbull mass` = f3(last_mass),
  `right-censored beyond` = n_after, stretch = f3(stretch), `Turnbull there` = f3(plateau),
  `plateau taken` = taken(plateau_taken), warned = yn(warned),
  `warned, from the last mass` = yn(warned_mass), check.names = FALSE))
bg <- with(r$background, data.frame(`data set` = set, n = n, deaths = events,
  `last death` = f3(domain_event), `last excess event` = f3(last_event),
  `deaths from it on` = observed, expected = f3(expected), `followed beyond` = n_after,
  stretch = f3(stretch), `Ederer II there` = f3(plateau), `Pohar-Perme there` = f3(pohar_perme),
  `plateau taken` = taken(plateau_taken), warned = yn(warned),
  `warned at 0.01` = yn(warned_0.01), `warned at 0.05` = yn(warned_0.05), `warned at 0.2` = yn(warned_0.2),
  `last excess at 0.01` = f3(last_0.01), `last excess at 0.2` = f3(last_0.2), check.names = FALSE))

s <- m$sim
pct <- function(x) sprintf("%.1f%%", 100 * mean(x, na.rm = TRUE))
cells <- split(s, list(s$kind, s$design, s$n), drop = TRUE)
simtab <- do.call(rbind, lapply(cells, function(d) data.frame(
  kind = d$kind[1], design = d$design[1], n = d$n[1], reps = nrow(d),
  `median followed beyond` = stats::median(d$n_after), `median stretch` = f3(stats::median(d$stretch)),
  warned = pct(d$warned),
  `warned, at-risk count` = if (all(is.na(d$warned_risk))) "" else pct(d$warned_risk),
  `warned, from the last mass` = if (all(is.na(d$warned_mass))) "" else pct(d$warned_mass),
  `warned at 0.01` = if (all(is.na(d$warned_0.01))) "" else pct(d$warned_0.01),
  `warned at 0.05` = if (all(is.na(d$warned_0.05))) "" else pct(d$warned_0.05),
  `warned at 0.2` = if (all(is.na(d$warned_0.2))) "" else pct(d$warned_0.2),
  check.names = FALSE)))
simtab <- simtab[order(match(simtab$kind, c("entry", "interval", "background")), simtab$design, simtab$n), ]

rule <- m$rule
out <- c("# Follow-up check of extended data: results", "",
  "Written by `report.R` from `runs/measure.rds` (`measure.R`, the package's own",
  paste0("`.ptcm_followup_evidence()` and `.ptcm_followup_reasons()`)",
         if (!is.null(fits)) " and `runs/fits.rds` (`fits.R`, default-length fits)", "."),
  sprintf(paste("Rule: at least %d observations followed beyond the last event, the longest follow-up",
                "at least %d%% of the time to the last event after it (the right-censored thresholds);",
                "with a background hazard the last event is the last excess event, at test level %s."),
          rule$min_after, round(100 * rule$min_stretch), format(rule$alpha)),
  "`plateau taken`: what the data set is taken to show (`?`: not known beforehand);",
  "**yes** marks a warning.", "",
  "## Delayed entry", "",
  "Kaplan-Meier with risk sets from entry; followed beyond: observations that exit after the",
  "last event (late entrants included); at risk at it: those who entered before it (the variant).",
  "Random entry: U(0, median follow-up), rows that exit before their entry are not observed.", "",
  table_md(entry), "",
  "## Interval censoring", "",
  "Last event: the largest finite right end (where the model's domain ends); the variant measures",
  "from the time of the Turnbull estimate's last drop instead. Visits: yearly (3-monthly for lung",
  "and veteran), jittered by up to a quarter of the spacing; a censored row is right-censored at",
  "its last visit.", "",
  table_md(interval), "",
  "## Background hazard", "",
  "Rates at the exit times from the ratetable (relsurv::slopop for the Slovenian data, survexp.us",
  "otherwise; times in days). Last excess event: the latest event time from which the deaths are",
  "significantly more (one-sided Poisson) than the rates times the time at risk explain; 0 when",
  "there is no excess at all. Ederer II: Kaplan-Meier over the risk sets' expected survival, from",
  "the rates at exit (a column of rates); Pohar-Perme: relsurv::rs.surv with the ratetable.", "",
  table_md(bg), "",
  "## Simulation", "",
  sprintf("%d replicates per cell. Event times: cured with probability 0.3 (plateau) or 0, else", m$reps),
  "Weibull(1.5, 1); censoring U(2, 6) (plateau; no plateau, all have the event) or U(0.5, 2)",
  "(no plateau, follow-up too short). Entry: U(0, 1), left-truncated. Interval: visits every",
  "0.3 to 0.7 up to the censoring time. Background: ages U(50, 80), Gompertz background",
  "1e-4 exp(0.09 age) per year, the event times above as excess times.", "",
  table_md(simtab))
if (!is.null(fits)) {
  ft <- do.call(rbind, lapply(names(fits), function(nm) { x <- fits[[nm]]
    data.frame(`data set` = nm, kind = x$kind, seconds = round(x$seconds),
               `cure (reference)` = f3(x$cure), `F(t_end)` = f3(x$promotion),
               `fall (95% of rows)` = f3(x$fall), followup = yn(x$followup_warned),
               extrapolation = yn(x$extrapolation_warned), check.names = FALSE) }))
  out <- c(out, "", "## Fits", "",
           "ptcm() at its default run length on some of the sets above: the warnings it signals.", "",
           table_md(ft))
}
writeLines(out, file.path(here, "results.md"))
