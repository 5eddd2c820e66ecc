# Bad input to ptcm() must stop before anything reaches the library, with a
# corvane_input_error whose message names the argument or column at fault.

bad_data <- function() {
  d <- ptcm_small()
  d$const <- 1
  d$x2copy <- 2 * d$x2 + 1
  d$xinf <- d$x2
  d$xinf[3] <- Inf
  d$xna <- d$x2
  d$xna[5] <- NA
  d$tneg <- d$time
  d$tneg[2] <- -1
  d$tzero <- d$time
  d$tzero[4] <- 0
  d$tinf <- d$time
  d$tinf[1] <- Inf
  d$s3 <- d$status
  d$s3[1:3] <- 3L
  d$nostat <- 0L
  d$start <- d$time / 2
  d$chr <- "a"
  d$lone <- factor(rep("a", nrow(d)), levels = c("a", "b"))
  d$yes <- TRUE
  d
}

test_that("bad input gives corvane_input_error naming the argument", {
  d <- bad_data()
  S <- quote(survival::Surv(time, status))
  cases <- list(
    # formula and response
    list(quote(ptcm("time ~ x1", data = d)), "formula"),
    list(quote(ptcm(~ x1, data = d)), "formula"),
    list(quote(ptcm(time ~ x1, data = d)), "Surv"),
    list(quote(ptcm(survival::Surv(time, start, status) ~ x1, data = d)), "entry time must be before the exit time"),
    list(quote(ptcm(survival::Surv(time, status, type = "left") ~ x1, data = d)), "right-censored"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 - 1, data = d)), "intercept"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + offset(x2), data = d)), "offset"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + strata(grp), data = d)), "strata"),
    # special terms of survival's Cox model, bare or with the package prefix,
    # anywhere in an interaction, in either part
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + survival::strata(grp), data = d)),
         "`formula`: the term 'survival::strata(grp)' is not supported"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + x2:survival::strata(grp), data = d)),
         "'survival::strata(grp)' is not supported"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, short = ~ survival::strata(grp))),
         "`short`: the term 'survival::strata(grp)' is not supported"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + survival::pspline(x2), data = d)),
         "'survival::pspline(x2)' is not supported"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + survival::frailty(grp), data = d)),
         "'survival::frailty(grp)' is not supported"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + survival::cluster(grp), data = d)),
         "'survival::cluster(grp)' is not supported"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + survival::ridge(x2), data = d)),
         "'survival::ridge(x2)' is not supported"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + tt(x2), data = d)),
         "'tt(x2)' is not supported"),
    list(quote(ptcm(survival::Surv(time, status) ~ nosuchvar, data = d)), "formula"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = nosuchdata)), "data"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = 1:3)), "`data`: must be a data frame"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = "d")), "`data`: must be a data frame"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = as.matrix(d[1:4]))),
         "`data`: must be a data frame"),
    # times and status
    list(quote(ptcm(survival::Surv(tneg, status) ~ x1, data = d)), "tneg"),
    list(quote(ptcm(survival::Surv(tzero, status) ~ x1, data = d)), "tzero"),
    list(quote(ptcm(survival::Surv(tinf, status) ~ x1, data = d)), "tinf"),
    list(quote(ptcm(survival::Surv(time, s3) ~ x1, data = d)), "status"),
    list(quote(ptcm(survival::Surv(time, nostat) ~ x1, data = d)), "nostat"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, subset = time < 0)), "no observations"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d[0, ])), "data"),
    # covariates
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + const, data = d)), "'const'"),
    list(quote(ptcm(survival::Surv(time, status) ~ x2 + x2copy, data = d)), "'x2copy'"),
    list(quote(ptcm(survival::Surv(time, status) ~ xinf, data = d)), "'xinf'"),
    list(quote(ptcm(survival::Surv(time, status) ~ xna, data = d, na.action = na.fail)), "na.action"),
    # categorical covariates with a single value among the rows used
    list(quote(ptcm(survival::Surv(time, status) ~ chr, data = d)), "`formula`: the character column 'chr'"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + lone, data = d)), "`formula`: the factor 'lone'"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + lone:x2, data = d)), "the factor 'lone'"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + yes, data = d)), "the logical column 'yes'"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, short = ~ x2 + lone)),
         "`short`: the factor 'lone'"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1 + grp, data = d, subset = grp == "b")),
         "the factor 'grp' takes only the value 'b'"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, short = z ~ x1)), "short"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, short = "z")), "short"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, short = ~ const)), "'const'"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, short = ~ x2 + x2copy)), "'x2copy'"),
    # settings
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, chains = 0)), "chains"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, chains = 1.5)), "chains"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, chains = NA)), "chains"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, chains = "2")), "chains"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 10)), "iter"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = Inf)), "iter"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = c(100, 200))), "iter"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 2e9)), "iter"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 100, warmup = 100)), "warmup"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 100, warmup = -1)), "warmup"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 100, thin = 0)), "thin"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 100, thin = 20)), "iter"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 1e8, chains = 1000)), "iter"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 5e7, thin = 5,
                    control = ptcm_control(max_draws = 1e9))), "max_memory"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, nseg = 26, penalty_order = 28)),
         "penalty_order <= "),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, nseg = 50, ngrid = 10)),
         "ngrid >= nseg"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, init = list(theta = rep(750, 23)))),
         "`init`: gives a log-posterior that is not finite"),
    list(quote(ptcm_control(run_length = "long")), "run_length"),
    list(quote(ptcm_control(rhat = 1)), "rhat"),
    list(quote(ptcm_control(ess = 5)), "ess"),
    list(quote(ptcm_control(segment = 10)), "segment"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, nseg = 0)), "nseg"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, nseg = 1000)), "nseg"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, ngrid = 5)), "ngrid"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, ngrid = NaN)), "ngrid"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, penalty_order = 0)), "penalty_order"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, nseg = 5, penalty_order = 8)), "penalty_order"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, seed = "a")), "seed"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, seed = 1.5)), "seed"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, quiet = NA)), "quiet"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, prior = 3)), "prior"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, prior = list(sd = -1))), "sd"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, control = list(foo = 1))), "control"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, iter = 100, warmup = 20, thin = 1,
                    control = ptcm_control(nadapt = 50))), "nadapt"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, init = list(beta = 1))), "init$beta"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, init = list(tau = -1))), "init$tau"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, init = list(foo = 1))), "init"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, init = 5)), "init"),
    # prior and control constructors
    list(quote(ptcm_prior(sd = 0)), "sd"),
    list(quote(ptcm_prior(nu = Inf)), "nu"),
    list(quote(ptcm_prior(a_delta = NA)), "a_delta"),
    list(quote(ptcm_prior(b_delta = "1")), "b_delta"),
    list(quote(ptcm_control(target = c(0, 0.3, 0.3))), "target"),
    list(quote(ptcm_control(target = 0.3)), "target"),
    list(quote(ptcm_control(pilot_iter = 10)), "pilot_iter"),
    list(quote(ptcm_control(pilot_runs = 0)), "pilot_runs"),
    list(quote(ptcm_control(eigen_floor = 2)), "eigen_floor"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, na.action = "nosuchfun")), "na.action"),
    list(quote(ptcm(survival::Surv(time, status) ~ x1, data = d, short = ~ 1)), "short")
  )
  set.seed(99)
  before <- .Random.seed
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    label <- deparse1(case[[1]])
    expect_s3_class(err, "corvane_input_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, label = label)
  }
  # Failing fits leave the caller's random-number state alone.
  expect_identical(.Random.seed, before)
})

test_that("input that coxph accepts is fitted", {
  d <- ptcm_small()
  d$x1[3] <- NA
  d$dead <- d$status == 1
  # an unused level is dropped, not coded
  d$grp <- factor(d$grp, levels = c("a", "b", "c", "unused"))
  f <- ptcm_quick(survival::Surv(time, dead) ~ factor(x1) * x2, data = d,
                  short = ~ grp)
  expect_equal(f$n, nrow(d) - 1L)
  expect_identical(f$model$names$long, c("(Intercept)", "factor(x1)1", "x2", "factor(x1)1:x2"))
  expect_identical(f$model$names$short, c("grpb", "grpc"))
  expect_length(f$na.action, 1L)
  # the row dropped for its missing x1 is dropped for the short-term part too
  expect_identical(nrow(f$internal$beta), nrow(f$internal$gamma))
  expect_identical(nrow(f$frame), f$n)
  expect_identical(nrow(model.frame(f)), f$n)
  # variables from the calling environment, and a subset
  time <- d$time
  status <- d$status
  x1 <- d$x1
  f <- muffle_convergence(
    ptcm(survival::Surv(time, status) ~ x1, subset = time > 0.05, iter = 100, thin = 1,
         chains = 1, seed = 1, quiet = TRUE, control = ptcm_control(pilot_iter = 200, pilot_runs = 1)))
  expect_identical(f$n, sum(d$time > 0.05 & !is.na(d$x1)))
})
