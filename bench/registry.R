# Registry-sized data: the sampler driver against the straightforward
# reference on W3 (1e6 registry-like rows, categorical covariates) and W4
# (1e6 rows, continuous covariates), per-iteration time, on 1, 2 and 8
# threads (CORVANE_NUM_THREADS), each run checked bit for bit against the
# reference.  Driven by bench/run.sh; puts its section into
# bench/results.md in place of an earlier one of the same title.
source("bench/setup.R")

n <- as.integer(Sys.getenv("CORVANE_BENCH_N", "1000000"))
rounds <- 3L
wall <- function() proc.time()[["elapsed"]]

distinct_rows <- function(M) {
  if (all(M == 0 | M == 1)) return(length(unique(drop(M %*% 2^(seq_len(ncol(M)) - 1)))))
  nrow(M) - sum(duplicated(M))
}

# Seconds per iteration with the set-up left out: (t(k2) - t(k1)) / (k2 - k1)
# from two runs of k1 and k2 iterations.
per_iteration <- function(a, which, k) {
  t <- vapply(k, function(kk) {
    attr(rd_run(utils::modifyList(a, list(niter = as.integer(kk))), which, seed = 7,
                clock = wall), "seconds")
  }, 0)
  c(iter = (t[2] - t[1]) / (k[2] - k[1]), setup = t[1] - k[1] * (t[2] - t[1]) / (k[2] - k[1]))
}

bench_registry <- function(name, a, k_ref, k_lib) {
  ref <- rd_run(a, "reference", seed = 7)
  ref_t <- replicate(rounds, per_iteration(a, "reference", k_ref))
  rows <- list()
  for (threads in c(1L, 2L, 8L)) {
    Sys.setenv(CORVANE_NUM_THREADS = threads)
    same <- rd_identical(rd_run(a, "library", seed = 7), ref)
    lib_t <- replicate(rounds, per_iteration(a, "library", k_lib))
    rows[[length(rows) + 1L]] <- data.frame(
      workload = name, n = a$n, events = sum(a$status != 0),
      xrows = distinct_rows(matrix(a$X, a$n)), zrows = distinct_rows(matrix(a$Z, a$n)),
      niter = a$niter, threads = threads, ref = median(ref_t["iter", ]),
      lib = median(lib_t["iter", ]), lib_setup = median(lib_t["setup", ]),
      ratio = median(ref_t["iter", ]) / median(lib_t["iter", ]), identical = same)
  }
  Sys.unsetenv("CORVANE_NUM_THREADS")
  do.call(rbind, rows)
}

cat("Registry-sized workloads (n = ", n, ", ", rounds, " rounds) ...\n", sep = "")
res <- rbind(bench_registry("W3 registry", workload_registry(10L, n = n), c(2, 6), c(20, 220)),
             bench_registry("W4 continuous", workload_registry(10L, n = n, continuous = TRUE),
                            c(2, 6), c(4, 24)))

fmt <- function(x) formatC(x, format = "g", digits = 3)
lines <- c("",
  "## Registry-sized data",
  "",
  sprintf("W3: %d registry-like rows (age group, sex, stage, period: %d distinct long-term rows, %d short-term rows; times in days); W4: %d rows with continuous covariates. Wall seconds per iteration with the set-up left out ((t(k2) - t(k1)) / (k2 - k1) from two runs), medians of %d; the set-up of a library call (levels, bases, the copies .C makes) is given apart. Bit-identical: a run of %d iterations on that many threads against the reference run, same R seed, freshly loaded library.",
          res$n[1], res$xrows[1], res$zrows[1], res$n[4], rounds, res$niter[1]),
  "",
  "| workload | n | events | threads | reference s/iter | library s/iter | speed-up | library set-up s | bit-identical |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %d | %d | %s | %s | %.1fx | %s | %s |", res$workload, res$n, res$events,
          res$threads, fmt(res$ref), fmt(res$lib), res$ratio, fmt(res$lib_setup),
          ifelse(res$identical, "yes", "NO")),
  "",
  "With repeated rows the driver forms each term once per distinct long-term row, short-term row, (grid position, short-term row) pair and event time, and sums over the observations in their order; without repeats it forms them per observation. Threads start only when some kind of term has at least 16384 levels and at least half as many as there are observations (continuous covariates), and then share the loops of at least 8192 terms; on registry data (a few thousand distinct terms) the thread count changes nothing. The sums over the observations run on one thread in every case, which bounds what threads can gain.")
writeLines(lines)
put_section(lines, "Registry-sized data")
