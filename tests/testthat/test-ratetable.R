# The population tables (R/ratetable.R): the checks of a mapping, the rate
# of each row, its expected survival, and the table's own time of a row.

test_that("the background hazard of a US-style ratetable is the one survexp() implies", {
  withr::with_seed(1, {
    n <- 12
    d <- data.frame(age = round(stats::runif(n, 40, 80) * 365.25),
                    sex = sample(c("male", "female"), n, TRUE),
                    year = as.Date("1995-03-01") + round(stats::runif(n, 0, 3000)),
                    t = round(stats::runif(n, 10, 5000)))
  })
  rm <- list(age = d$age, sex = d$sex, year = d$year)
  h <- asNamespace("Corvane")$.ptcm_rt_hazard(survival::survexp.us, rm, d$t)
  # the rate per day over the day around each exit, from survexp()
  ref <- vapply(seq_len(nrow(d)), function(i) {
    s <- survival::survexp(~1, data = d[i, ], ratetable = survival::survexp.us,
                           rmap = list(age = age, sex = sex, year = year),
                           times = d$t[i] + c(-0.5, 0.5))$surv
    -log(s[2] / s[1])
  }, 0)
  expect_equal(h, ref, tolerance = 1e-9)
})

test_that("a mapping without every dimension is refused alike from the call and from values", {
  ns <- asNamespace("Corvane")
  d <- ext_small()
  from_call <- tryCatch(ptcm(survival::Surv(time, status) ~ x1, data = d,
                             bhazard = survival::survexp.us, rmap = list(age = age, sex = sex)),
                        error = identity)
  from_values <- tryCatch(ns$.ptcm_rt_hazard(survival::survexp.us, d[c("age", "sex")], d$time),
                          error = identity)
  for (e in list(from_call, from_values)) {
    expect_s3_class(e, "corvane_input_error")
    expect_identical(e$arg, "rmap")
  }
  expect_identical(conditionMessage(from_call), conditionMessage(from_values))
  expect_match(conditionMessage(from_values), "dimension(s) year; it must map age, sex, year",
               fixed = TRUE)
  # a value that is not a table, and an array that has no kinds of dimension
  cases <- list(list(1:3, "must be a ratetable"),
                list(structure(array(1, c(2, 2)), class = "ratetable"), "no dimension types"))
  for (k in cases) {
    e <- tryCatch(ns$.ptcm_rt_hazard(k[[1]], list(), 1), error = identity)
    expect_s3_class(e, "corvane_input_error")
    expect_identical(e$arg, "ratetable")
    expect_match(conditionMessage(e), k[[2]])
  }
})

test_that("expected survival and cumulative hazard are survexp()'s, whatever the coding of a factor", {
  ns <- asNamespace("Corvane")
  d <- ext_small()[1:6, ]
  us <- survival::survexp.us
  times <- c(0, 30, 900, 4000)
  ref <- vapply(times[-1], function(t) unname(survival::survexp(
    .t ~ 1, data = transform(d, .t = t), ratetable = us,
    rmap = list(age = age, sex = sex, year = year), method = "individual.s")), double(nrow(d)))
  # level names in any case and codes 1, 2 are one and the same sex
  codes <- list(d$sex, toupper(d$sex), match(d$sex, dimnames(us)$sex))
  for (sex in codes) {
    S <- ns$.ptcm_rt_survival(us, list(age = d$age, sex = sex, year = d$year), nrow(d), times)
    expect_identical(S[, 1], rep(1, nrow(d)))
    expect_equal(S[, -1], ref, tolerance = 1e-12)
  }
  # each row at its own time, 0 at time 0
  own <- c(0, times[-1], times[-1])[seq_len(nrow(d))]
  H <- ns$.ptcm_rt_cumhaz(us, list(age = d$age, sex = d$sex, year = d$year), own)
  expect_identical(H[1], 0)
  expect_equal(H[-1], -log(S[cbind(2:6, match(own[-1], times))]), tolerance = 1e-12)
})

test_that("a US-style table's year turns on the birthday; other tables read the date as it is", {
  ns <- asNamespace("Corvane")
  day <- function(x) as.numeric(as.Date(x))
  # born on 1 January 1950 and on 2 July 1950, both seen on 1 March 2000
  year <- rep(day("2000-03-01"), 2)
  age <- year - day(c("1950-01-01", "1950-07-02"))
  vals <- list(age = age, sex = c(1L, 2L), year = year)
  us <- ns$.ptcm_rt_table_time(survival::survexp.us, vals)
  expect_identical(us$year, year - c(0, 182))
  expect_identical(us[c("age", "sex")], vals[c("age", "sex")])
  plain <- survival::survexp.us
  attr(plain, "type") <- c(2, 1, 3)
  expect_identical(ns$.ptcm_rt_table_time(plain, vals), vals)
})
