# ptcm() on data whose rows repeat: the grouped engine on the collapsed
# rows, recorded in the fit and named by the Run line, and the same draws
# in fresh processes, in the session and on workers.

grouped_fit_code <- c(
  "set.seed(3)",
  "n <- 20000",
  "g <- factor(sample(c('a', 'b', 'c'), n, TRUE)); s <- factor(sample(c('f', 'm'), n, TRUE))",
  "N <- rpois(n, exp(-0.3 + c(0, 0.4, 0.8)[g] - 0.2 * (s == 'm')))",
  "Tev <- ifelse(N > 0, rexp(n, 0.5 * pmax(N, 1)), Inf)",
  "cens <- runif(n, 3, 12)",
  "dat <- data.frame(time = ceiling(pmin(Tev, cens) * 50) / 50,",
  "                  status = as.integer(Tev <= cens), g, s)",
  "fit <- suppressWarnings(ptcm(survival::Surv(time, status) ~ g + s, data = dat,",
  "  short = ~ s, chains = 2, iter = 3000, thin = 10, seed = 7, quiet = TRUE,",
  "  control = ptcm_control(run_length = 'fixed', pilot_iter = 1000)))",
  "future::plan(future::sequential)",
  "result <- list(draws = fit$draws, engine = fit$sampler$engine, run = fit$sampler$run,",
  "               offsets = fit$sampler$offsets,",
  "               text = capture.output(print(summary(fit))))")

test_that("a fit on repeating rows runs the grouped engine, says so, and repeats bit for bit", {
  seq_run <- run_in_child(c("future::plan(future::sequential)", grouped_fit_code))
  expect_identical(seq_run$engine, "grouped")
  expect_identical(seq_run$run$engine, "grouped")
  # 3 x 2 long-term rows (the short-term row follows) on the grid positions
  # the events and censoring times reach
  expect_true(seq_run$run$cells > 6 && seq_run$run$cells <= 6 * 300)
  run_line <- paste(seq_run$text[grep("Run:", seq_run$text) + 0:1], collapse = " ")
  expect_match(run_line, "on the grouped engine (sums over", fixed = TRUE)
  expect_true(all(is.finite(seq_run$draws)))
  # a second fresh process, and one whose segments run on workers (the
  # collapsed rows are what they get)
  again <- run_in_child(c("future::plan(future::sequential)", grouped_fit_code))
  expect_identical(again$draws, seq_run$draws)
  workers <- run_in_child(c("future::plan(future::multisession, workers = 2)",
                            grouped_fit_code), timeout = 240)
  expect_identical(workers$offsets, seq_run$offsets)
  expect_identical(workers$draws, seq_run$draws)
})

test_that("the collapsed rows carry the sizes of the cost model, and small data keep theirs", {
  d <- chain_data(n = 60)
  d$repeats <- FALSE
  expect_null(Corvane:::.ptcm_collapse(d)$rows)
  # repeating rows: 4 covariate rows x 5 times, 2 grid positions
  n <- 20000
  x <- rep(c(0, 1), length.out = n)
  z <- rep(c(-1, 1), each = 2, length.out = n)
  time <- rep(c(0.1, 0.2, 0.3, 0.6, 0.7), each = 4, length.out = n)
  r <- list(nseg = 6L, n = n, time = time, status = rep(c(1L, 0L), length.out = n),
            X = c(rep(1, n), x), Z = z, nbeta = 2L, ngamma = 1L, xl = 0, xr = 1,
            ngrid = 2L, grid = c(0.25, 0.75), gridindex = ifelse(time < 0.5, 1L, 2L),
            gridstep = 0.5, K = diag(9), repeats = TRUE)
  setup <- Corvane:::.ptcm_collapse(r)
  c_d <- setup$rows
  expect_identical(sum(c_d$weights), as.double(n))
  expect_identical(c_d$cells, 8L)
  # events: the even rows, x = 0, at every time with z of that row
  ev <- r$status == 1L
  expect_identical(c_d$terms, nrow(unique(cbind(time[ev], z[ev]))))
  # what workers read: the collapsed rows alone, with the sizes of the
  # observations, and neither prior nor tuning (they come with each segment)
  pending <- new.env()
  setup$prior <- ptcm_prior()
  setup$tuning <- list(Sigma = diag(8))
  share <- Corvane:::.ptcm_share_data(list(setup = setup), pending, "other")
  withr::defer(Corvane:::.ptcm_unshare_data(pending))
  got <- readRDS(share$file)$data
  expect_identical(got$rows, c_d)
  expect_identical(got$data, list(n = n, nbeta = 2L, ngamma = 1L))
  expect_null(got$prior)
  expect_null(got$tuning)
  # the grouped engine's cost: far longer segments than by the rows
  expect_gt(Corvane:::.ptcm_segment_length(setup), Corvane:::.ptcm_segment_length(r))
})
