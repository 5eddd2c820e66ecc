# The data sets of the follow-up study of extended data, each as
# list(time, status, entry, left, rate, pp): exit times (the right end of an
# interval; the last time seen event-free of a right-censored row), exact
# events, entry times (or NULL), left ends of intervals (NA where a row is
# not one; or NULL), background rates at exit per unit of time (or NULL), and
# for a ratetable the arguments of the Pohar-Perme estimate (or NULL).
# `plateau`: whether the set is taken to have one (NA: to be seen).
suppressMessages({library(survival); library(relsurv)})
rth <- function(...) get(".ptcm_rt_hazard", asNamespace("Corvane"))(...)

# Left truncation of right-censored data at a random entry: entry ~ U(0,
# the median follow-up), rows with exit <= entry dropped (not observed).
truncate_at_random <- function(time, status, seed) {
  set.seed(seed)
  a <- runif(length(time), 0, stats::median(time))
  keep <- time > a
  list(time = time[keep], status = as.numeric(status[keep]), entry = a[keep])
}

# Interval censoring by yearly visits (jittered by up to a quarter of the
# spacing): an event is known to lie between the last visit before it and
# the first after; a censored row is right-censored at its last visit.
visits <- function(time, status, every, seed) {
  set.seed(seed)
  n <- length(time)
  left <- right <- rep(NA_real_, n)
  for (i in seq_len(n)) {
    v <- seq(every, time[i] + 2 * every, by = every) + runif(1, -every / 4, every / 4)
    v <- v[v > 0]
    if (status[i] == 1) {
      j <- which(v >= time[i])[1L]
      left[i] <- if (j == 1L) 0 else v[j - 1L]
      right[i] <- v[j]
    } else {
      before <- v[v <= time[i]]
      left[i] <- if (length(before)) max(before) else time[i]
    }
  }
  ic_set(left, right)
}

# Interval-censored data from left and right ends (right NA or Inf:
# right-censored at left; left == right: an exact event; left NA: 0).
ic_set <- function(L, R) {
  L[is.na(L)] <- 0
  R[is.na(R)] <- Inf
  exact <- is.finite(R) & L == R
  intv <- is.finite(R) & !exact
  keep <- !(is.infinite(R) & L <= 0)   # seen event-free only at 0: no information
  L <- L[keep]; R <- R[keep]; exact <- exact[keep]; intv <- intv[keep]
  list(time = ifelse(is.finite(R), R, L), status = as.numeric(exact),
       entry = NULL, left = ifelse(intv, L, NA_real_))
}

# Expand grouped interval data (L, R, count).
expand <- function(L, R, count) ic_set(rep(L, count), rep(R, count))

# Relative-survival data in days with a ratetable: rates at exit as the
# model takes them, and the Pohar-Perme arguments.
rs_set <- function(time, status, age_days, sex, year_date, rt = survival::survexp.us) {
  rm <- list(age = age_days, sex = sex, year = year_date)
  list(time = time, status = as.numeric(status), entry = NULL, left = NULL,
       rate = rth(rt, rm, time),
       pp = list(data = data.frame(time = time, status = as.numeric(status), age = age_days,
                                   sex = sex, year = year_date), ratetable = rt))
}
yr <- function(y) as.Date(paste0(round(y), "-07-01"))

entry_sets <- function() {
  ch <- subset(KMsurv_data("channing"), age > ageentry)   # 4 rows exit at entry
  mg <- survival::mgus2
  fl <- subset(survival::flchain, futime > 0)
  ps <- KMsurv_data("psych")
  mel <- boot::melanoma
  col <- subset(survival::colon, etype == 1)
  rot <- survival::rotterdam
  nw <- survival::nwtco
  lung <- survival::lung
  vet <- survival::veteran
  gb <- survival::gbsg
  pbc <- subset(survival::pbc, !is.na(trt))
  list(
    `channing (age, months)` = list(time = ch$age, status = ch$death, entry = ch$ageentry,
                                    plateau = FALSE),
    `channing men` = with(subset(ch, gender == 1), list(time = age, status = death,
                                                        entry = ageentry, plateau = FALSE)),
    `channing women` = with(subset(ch, gender == 2), list(time = age, status = death,
                                                          entry = ageentry, plateau = FALSE)),
    `psych (age, years)` = list(time = ps$age + ps$time, status = ps$death, entry = ps$age,
                                plateau = FALSE),
    `mgus2 death (age)` = list(time = mg$age + mg$futime / 12 + 1e-3, status = mg$death,
                               entry = mg$age, plateau = FALSE),
    `flchain death (age)` = list(time = fl$age + fl$futime / 365.25, status = fl$death,
                                 entry = fl$age, plateau = FALSE),
    `melanoma, random entry` = c(truncate_at_random(mel$time / 365.25, mel$status == 1, 1),
                                 plateau = TRUE),
    `colon, random entry` = c(truncate_at_random(col$time / 365.25, col$status, 2), plateau = TRUE),
    `rotterdam, random entry` = c(truncate_at_random(rot$rtime / 365.25, rot$recur, 3),
                                  plateau = TRUE),
    `nwtco, random entry` = c(truncate_at_random(nw$edrel / 365.25, nw$rel, 4), plateau = TRUE),
    `gbsg, random entry` = c(truncate_at_random(gb$rfstime / 365.25, gb$status, 5), plateau = FALSE),
    `lung, random entry` = c(truncate_at_random(lung$time / 365.25, lung$status - 1, 6),
                             plateau = FALSE),
    `veteran, random entry` = c(truncate_at_random(vet$time / 365.25, vet$status, 7),
                                plateau = FALSE),
    `pbc, random entry` = c(truncate_at_random(pbc$time / 365.25, pbc$status == 2, 8),
                            plateau = FALSE))
}

interval_sets <- function() {
  bc <- KMsurv_data("bcdeter")
  ap <- get(data("ap", package = "npsurv", envir = environment()))
  mj <- as.data.frame(get(data("marijuana", package = "npsurv", envir = environment())))
  mel <- boot::melanoma
  col <- subset(survival::colon, etype == 1)
  rot <- survival::rotterdam
  nw <- survival::nwtco
  lung <- survival::lung
  vet <- survival::veteran
  gb <- survival::gbsg
  pbc <- subset(survival::pbc, !is.na(trt))
  fin <- function(s, p) c(s, plateau = p)
  list(
    `bcdeter radiotherapy` = fin(with(subset(bc, treat == 1), ic_set(lower, upper)), NA),
    `bcdeter radio+chemo` = fin(with(subset(bc, treat == 2), ic_set(lower, upper)), NA),
    `bcdeter, all` = fin(with(bc, ic_set(lower, upper)), NA),
    `ap (angina, grouped)` = fin(with(ap, expand(L, R, count)), NA),
    `marijuana (grouped)` = fin(with(mj, expand(L, R, count)), NA),
    `melanoma, yearly visits` = fin(visits(mel$time / 365.25, mel$status == 1, 1, 11), TRUE),
    `colon, yearly visits` = fin(visits(col$time / 365.25, col$status, 1, 12), TRUE),
    `rotterdam, yearly visits` = fin(visits(rot$rtime / 365.25, rot$recur, 1, 13), TRUE),
    `nwtco, yearly visits` = fin(visits(nw$edrel / 365.25, nw$rel, 1, 14), TRUE),
    `gbsg, yearly visits` = fin(visits(gb$rfstime / 365.25, gb$status, 1, 15), FALSE),
    `lung, 3-monthly visits` = fin(visits(lung$time / 365.25, lung$status - 1, 0.25, 16), FALSE),
    `veteran, 3-monthly visits` = fin(visits(vet$time / 365.25, vet$status, 0.25, 17), FALSE),
    `pbc, yearly visits` = fin(visits(pbc$time / 365.25, pbc$status == 2, 1, 18), FALSE))
}

background_sets <- function() {
  rd <- relsurv::rdata
  cr <- relsurv::colrec
  slo <- relsurv::slopop
  mel <- boot::melanoma
  rot <- survival::rotterdam
  col <- subset(survival::colon, etype == 2)
  lung <- survival::lung
  vet <- survival::veteran
  pbc <- subset(survival::pbc, !is.na(trt))
  gb <- survival::gbsg
  mg <- survival::mgus2
  fl <- subset(survival::flchain, futime > 0)
  dd <- function(x) as.Date(as.numeric(unclass(x)) - 3653, origin = "1970-01-01")  # "date" class
  sx <- function(male) ifelse(male, "male", "female")
  fin <- function(s, p) c(s, plateau = p)
  cr_by <- function(st) with(subset(cr, stage == st),
                             rs_set(time, stat, age, sx(sex == 1), dd(diag), slo))
  list(
    `rdata (colorectal), slopop` = fin(with(rd, rs_set(time, cens, age * 365.241, sx(sex == 1),
                                                      dd(year), slo)), TRUE),
    `colrec, slopop` = fin(with(cr, rs_set(time, stat, age, sx(sex == 1), dd(diag), slo)), TRUE),
    `colrec stage 1` = fin(cr_by("1"), TRUE),
    `colrec stage 2` = fin(cr_by("2"), TRUE),
    `colrec stage 3` = fin(cr_by("3"), TRUE),
    `colrec stage unknown` = fin(cr_by("99"), TRUE),
    `melanoma all deaths, US` = fin(with(mel, rs_set(time, status != 2, age * 365.25, sx(sex == 1),
                                                     yr(year))), TRUE),
    `rotterdam deaths, US` = fin(with(rot, rs_set(dtime, death, age * 365.25, rep("female", length(dtime)), yr(year))), NA),
    `colon deaths, US (1985)` = fin(with(col, rs_set(time, status, age * 365.25, sx(sex == 1),
                                                     yr(rep(1985, length(time))))), TRUE),
    `lung, US (1975)` = fin(with(lung, rs_set(time, status - 1, age * 365.25, sx(sex == 1),
                                              yr(rep(1975, length(time))))), FALSE),
    `veteran, US (1970, men)` = fin(with(vet, rs_set(time, status, age * 365.25, rep("male", length(time)),
                                                     yr(rep(1970, length(time))))), FALSE),
    `pbc, US (1980)` = fin(with(pbc, rs_set(time, status == 2, age * 365.25, sx(sex == "m"),
                                            yr(rep(1980, length(time))))), FALSE),
    `mgus2 deaths, US` = fin(with(mg, rs_set(futime * 30.44, death, age * 365.25, sx(sex == "M"),
                                             yr(dxyr))), FALSE),
    `flchain deaths, US` = fin(with(fl, rs_set(futime, death, age * 365.25, sx(sex == "M"),
                                               yr(sample.yr))), FALSE))
}

KMsurv_data <- function(name) {
  e <- new.env()
  utils::data(list = name, package = "KMsurv", envir = e)
  e[[name]]
}

# Every set of a kind, by name.
study_sets <- function(kind) Filter(Negate(is.null),
  switch(kind, entry = entry_sets(), interval = interval_sets(), background = background_sets()))
