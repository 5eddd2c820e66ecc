# standsurv(): standardised predictions, checked draw by draw against the
# per-row draws of predict().

# The draws of predict() for the rows of `nd`, draws x rows (x times).
row_draws <- function(fit, nd, type, times = NULL)
  unname(unclass(predict(fit, nd, type = type, times = times, summary = FALSE)))

test_that("each type is its formula over the rows' draws, in bounded blocks too", {
  fit <- fixture_fit("short")
  nd <- fit$frame
  times <- c(0, 0.4, 1.5, 30)
  S <- row_draws(fit, nd, "survival", times)
  cure <- row_draws(fit, nd, "cure")
  want <- list(
    survival = apply(S, c(1, 3), mean),
    rmst = apply(row_draws(fit, nd, "rmst", times), c(1, 3), mean),
    hazard = apply(S * row_draws(fit, nd, "hazard", times), c(1, 3), sum) / apply(S, c(1, 3), sum),
    cure_conditional = rowSums(cure) / apply(S, c(1, 3), sum),
    cure = rowMeans(cure))
  des <- Corvane:::.ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  for (type in names(want)) {
    tm <- if (type == "cure") NULL else times
    got <- standsurv(fit, type = type, times = tm, summary = FALSE)
    expect_equal(as.vector(got), as.vector(want[[type]]), tolerance = 1e-12,
                 info = type)
    # one distinct row per block
    blocks <- Corvane:::.ptcm_standardise(fit, des$X, des$Z, type, tm, budget = 1)
    expect_equal(as.vector(blocks), as.vector(want[[type]]), tolerance = 1e-12, info = type)
  }
  # the conditional cure of the population reaches 1 where every curve is flat
  expect_equal(unname(standsurv(fit, type = "cure_conditional", times = 30)$estimate), 1)
})

test_that("settings override a factor and a numeric covariate; contrasts and summaries", {
  fit <- fixture_fit("short")
  times <- c(0.5, 2)
  at <- list(list(g = "a", x = 0.5), list(g = "b", x = 0.5), high = list(x = 2))
  d <- standsurv(fit, at = at, times = times, contrast = "difference", atreference = 2,
                 summary = FALSE)
  expect_identical(dimnames(d)[[2L]], c("g=a, x=0.5", "g=b, x=0.5", "high",
                                        "g=a, x=0.5 - g=b, x=0.5", "high - g=b, x=0.5"))
  for (k in 1:3) {
    nd <- fit$frame
    for (v in names(at[[k]])) nd[[v]] <- at[[k]][[v]]
    expect_equal(unname(d[, k, ]), apply(row_draws(fit, nd, "survival", times), c(1, 3), mean),
                 tolerance = 1e-12)
  }
  expect_equal(d[, 4, ], d[, 1, ] - d[, 2, ])
  r <- standsurv(fit, at = at, type = "cure", contrast = "ratio", atreference = "high",
                 summary = FALSE)
  expect_equal(unname(r[, 4]), unname(r[, 1] / r[, 3]))
  # the summary: posterior mean and quantiles of those draws, in long format
  s <- standsurv(fit, at = at, times = times, contrast = "difference", atreference = 2)
  expect_s3_class(s, "ptcm_standsurv")
  expect_identical(names(s), c("at", "contrast", "time", "estimate", "lower", "upper"))
  expect_identical(s$at, rep(c("g=a, x=0.5", "g=b, x=0.5", "high", "g=a, x=0.5", "high"),
                             each = 2))
  expect_identical(s$contrast, c(rep(NA, 6), rep(c("g=a, x=0.5 - g=b, x=0.5",
                                                   "high - g=b, x=0.5"), each = 2)))
  m <- matrix(aperm(d, c(1, 3, 2)), nrow(d))
  expect_equal(s$estimate, unname(colMeans(m)))
  expect_equal(s$upper, unname(apply(m, 2, quantile, 0.975)))
  q <- standsurv(fit, type = "cure", probs = c(0.1, 0.5, 0.9))
  expect_identical(names(q), c("at", "contrast", "time", "estimate", "Q10", "Q50", "Q90"))
  expect_true(is.na(q$time))
  expect_output(print(s), "Standardised survival over 160 rows")
  expect_output(print(s[1:2, ]), "estimate")
})

test_that("newdata sets raw variables inside transformations; a frame column is set as named", {
  d <- sim_cure_data()
  d$lx <- exp(d$x)
  fit <- ptcm_quick(survival::Surv(time, status) ~ log(lx) + g, data = d)
  raw <- standsurv(fit, newdata = d, at = list(list(lx = 2)), times = 1, summary = FALSE)
  framed <- standsurv(fit, at = list(list(`log(lx)` = log(2))), times = 1, summary = FALSE)
  expect_equal(unname(raw), unname(framed))
  expect_error(standsurv(fit, at = list(list(lx = 2))), "give `newdata`",
               class = "corvane_input_error")
  # rows with a missing covariate are left out of the averages
  d$g[1:3] <- NA
  expect_warning(m <- standsurv(fit, newdata = d, type = "cure", summary = FALSE), "3 of 160")
  expect_equal(m[, 1], rowMeans(row_draws(fit, d[-(1:3), ], "cure")))
})

test_that("bad requests are input errors naming the argument", {
  fit <- fixture_fit("long")
  cases <- list(
    at = list(at = list(list(sex = "m"))),
    at = list(at = list(list(g = "c"))),
    at = list(at = list(list(x = "high"))),
    at = list(at = list(list(x = 1:2))),
    at = list(at = list(g = "a")),
    at = list(at = list(list(1))),
    type = list(type = "promotion"),
    contrast = list(contrast = "odds", at = list(list(g = "a"), list(g = "b"))),
    contrast = list(contrast = "difference"),
    atreference = list(atreference = 3, at = list(list(g = "a"), list(g = "b"))),
    atreference = list(atreference = "g=c", at = list(list(g = "a"), list(g = "b"))),
    probs = list(probs = 1.5),
    newdata = list(newdata = data.frame()))
  for (k in seq_along(cases)) {
    e <- tryCatch(do.call(standsurv, c(list(fit), cases[[k]])), error = identity)
    expect_s3_class(e, "corvane_input_error")
    expect_identical(e$arg, names(cases)[k], info = k)
  }
  expect_match(tryCatch(standsurv(fit, at = list(list(sex = "m"))), error = conditionMessage),
               "`sex`")
  # what is not used is named in a warning
  expect_warning(standsurv(fit, type = "cure", times = 1), "`times`",
                 class = "corvane_unused_warning")
  expect_warning(standsurv(fit, type = "cure", at = list(list(g = "a"), list(g = "b")),
                           atreference = 2), "`atreference`", class = "corvane_unused_warning")
})

test_that("fits with delayed entry and a background hazard standardise their net survival", {
  d <- ext_small()
  fits <- list(
    entry = ptcm_quick(survival::Surv(entry, time, status) ~ x1 + grp, data = d),
    bhazard = ptcm_quick(survival::Surv(time, status) ~ x1 + grp, data = d, bhazard = rate))
  for (f in fits) {
    nd <- d
    nd$grp <- "b"
    got <- standsurv(f, at = list(list(grp = "b")), times = c(0.5, 2), summary = FALSE)
    expect_equal(unname(got[, 1, ]),
                 apply(row_draws(f, nd, "survival", c(0.5, 2)), c(1, 3), mean),
                 tolerance = 1e-12)
  }
})

# A ratetable fit with follow-up in days, its data, and the population
# survival of survival::survexp() of every row of `nd` at `times`
# (rows x times), for the checks of the population types.
ratetable_fit <- function() {
  d <- ext_small()
  d$days <- d$time * 365.25
  list(fit = ptcm_quick(survival::Surv(days, status) ~ x1 + grp, data = d,
                        bhazard = survival::survexp.us,
                        rmap = list(age = age, sex = sex, year = year)),
       data = d)
}
survexp_rows <- function(nd, times, table = survival::survexp.us) {
  long <- nd[rep(seq_len(nrow(nd)), length(times)), ]
  long$.t <- rep(pmax(times, 1e-9), each = nrow(nd))
  s <- survival::survexp(.t ~ 1, data = long, ratetable = table,
                         rmap = list(age = age, sex = sex, year = year), method = "individual.s")
  matrix(unname(s), nrow(nd))
}

test_that("population types against survexp() and numerical integration", {
  rf <- ratetable_fit()
  fit <- rf$fit
  nd <- rf$data[1:5, ]
  tend <- fit$model$time$end * fit$model$time$scale
  times <- c(0, 200, 700, tend + 1, 3000, 9000)
  ss <- function(type, tm = times, ...) standsurv(fit, newdata = nd, type = type, times = tm,
                                                  summary = FALSE, ...)
  S <- row_draws(fit, nd, "survival", times)
  Sstar <- survexp_rows(nd, times)
  all <- ss("allcause")
  expect_equal(unname(all[, 1, ]),
               apply(S * rep(Sstar, each = dim(S)[1]), c(1, 3), mean), tolerance = 1e-10)
  ce <- ss("crude_excess")
  co <- ss("crude_other")
  expect_equal(as.vector(all + ce + co), rep(1, length(all)), tolerance = 1e-12)
  # after the end of the spline domain no one dies of the disease
  expect_equal(ce[, 1, 4], ce[, 1, 6])
  expect_true(all(co[, 1, 6] > co[, 1, 5]))
  # crude excess by a trapezoid over the spline hazard of predict()
  tt <- seq(0, 1500, by = 2)
  St <- row_draws(fit, nd, "survival", tt) * rep(survexp_rows(nd, tt), each = dim(S)[1])
  ig <- apply(St * row_draws(fit, nd, "hazard", tt), c(1, 3), mean)
  trap <- rowSums(ig[, -1] + ig[, -length(tt)])
  expect_equal(as.vector(ss("crude_excess", 1500)), trap, tolerance = 5e-3)
  # life expectancy and loss of lifetime by a trapezoid over 150 years
  tl <- c(seq(0, 2000, by = 2), seq(2010, 150 * 365.25, length.out = 1500))
  Sx <- survexp_rows(nd, tl)
  life <- apply(row_draws(fit, nd, "survival", tl) * rep(Sx, each = dim(S)[1]), c(1, 3), mean)
  le <- rowSums((life[, -1] + life[, -length(tl)]) / 2 * rep(diff(tl), each = nrow(life)))
  expect_equal(as.vector(ss("life_expectancy", NULL)), le, tolerance = 1e-3)
  pop <- mean(colSums(t(Sx[, -1] + Sx[, -length(tl)]) / 2 * diff(tl)))
  expect_equal(as.vector(ss("loss_of_lifetime", NULL)), pop - le, tolerance = 1e-3)
})

test_that("the population survival is exact for date and US-style tables, by rows and settings", {
  rf <- ratetable_fit()
  d <- rf$data
  us <- survival::survexp.us
  plain <- us
  attr(plain, "type") <- c(2, 1, 3)                   # the same rates, dates read as dates
  times <- c(0, 10, 400, 4000, 30000)
  rmap <- list(age = d$age, sex = d$sex, year = d$year)
  for (table in list(us, plain)) {
    bg <- Corvane:::.ptcm_rt_grid(table, rmap, times, horizon = 150 * 365.25)
    expect_equal(bg$S, survexp_rows(d, times, table), tolerance = 1e-10)
    expect_true(all(bg$Send < 1e-6))
  }
  # summed by group, a few rows at a time
  by <- as.integer(factor(d$grp))
  sums <- Corvane:::.ptcm_rt_grid(plain, rmap, times, horizon = 150 * 365.25, by = by,
                                   chunk = 7L)
  expect_equal(sums$S, unname(rowsum(bg$S, by)))
  expect_equal(sums$Ainf, unname(rowsum(bg$Ainf, by)[, 1]))
  # settings: every row's own ratetable values, whatever its covariates;
  # rows that share covariates share their draws
  fit <- rf$fit
  at <- list(list(grp = "a"), list(grp = "b"))
  got <- standsurv(fit, at = at, type = "allcause", times = c(300, 900), summary = FALSE,
                   contrast = "difference")
  for (k in 1:2) {
    nd <- d
    nd$grp <- at[[k]]$grp
    S <- row_draws(fit, nd, "survival", c(300, 900))
    expect_equal(unname(got[, k, ]), apply(S * rep(survexp_rows(d, c(300, 900)), each = dim(S)[1]),
                                           c(1, 3), mean), tolerance = 1e-10)
  }
  des <- Corvane:::.ptcm_matrices(fit$model, fit$frame, evaluated = TRUE)
  rm <- Corvane:::.ptcm_rmap_values(fit, fit$frame, evaluated = TRUE)
  one <- Corvane:::.ptcm_standardise_population(fit, des$X, des$Z, rm, "life_expectancy", NULL,
                                                budget = 1)
  expect_equal(one, as.vector(standsurv(fit, type = "life_expectancy", summary = FALSE)))
  s <- standsurv(fit, at = at, type = "loss_of_lifetime", contrast = "ratio")
  expect_true(all(is.na(s$time)))
  expect_output(print(s), "Standardised loss of lifetime over 80 rows")
  # a fit without a ratetable has no population survival
  e <- tryCatch(standsurv(fixture_fit("long"), type = "allcause", times = 1), error = identity)
  expect_s3_class(e, "corvane_input_error")
  expect_identical(e$arg, "type")
})
