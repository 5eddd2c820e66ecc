# Driven by bench/run.sh: times the library's sampler driver against the
# straightforward reference driver and against the floor of its exp and log
# calls, checks that both drivers give the same outputs to the last bit, and
# measures the peak memory of a W2 run in a child process.
source("bench/setup.R")

build_floor <- function() {
  dir <- tempfile("corvane-floor-")
  dir.create(dir)
  file.copy("bench/floor.c", dir)
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "floor.c"),
                 stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0("floor", .Platform$dynlib.ext))
  if (!file.exists(so)) stop("could not build bench/floor.c:\n", paste(out, collapse = "\n"))
  dyn.load(so)
}
build_floor()
cpu <- function() .C("cpu_clock", seconds = double(1), PACKAGE = "floor")$seconds

basis <- function(x, a) {
  ncoef <- a$degree + a$nseg
  matrix(.C("cubicbsplines_", as.double(x), length(x), a$xl, a$xr, a$nseg,
            B = double(length(x) * ncoef), PACKAGE = "Corvane")$B, length(x))
}

# The arguments of the exp and log calls of one iteration, at the state a
# run ended in: exp(eta) at the events and exp of the grid terms (spline
# block), exp(-H) (spline block), exp(x beta) (long-term block), exp(w) and
# exp(-H) (short-term block); log f twice and log lambda once at the events.
floor_arguments <- function(a, out) {
  ncoef <- a$degree + a$nseg
  k <- a$niter
  theta <- out$theta_chain[(k - 1) * ncoef + seq_len(ncoef)]
  beta <- out$beta_chain[(k - 1) * a$nbeta + seq_len(a$nbeta)]
  gamma <- out$gamma_chain[(k - 1) * a$ngamma + seq_len(a$ngamma)]
  ev <- which(a$status != 0)
  G <- max(a$gridindex)
  X <- matrix(a$X, a$n); Z <- matrix(a$Z, a$n)
  eta <- drop(basis(a$time[ev], a) %*% theta)
  bg <- drop(basis(a$grid[seq_len(G)], a) %*% theta)
  C <- cumsum(exp(bg) * a$gridstep)
  w <- drop(Z %*% gamma); xb <- drop(X %*% beta)
  H <- C[a$gridindex] * exp(w)
  f <- exp(eta) * exp(w[ev]) * exp(-H[ev])
  list(exp = c(eta, bg, -H, xb, w, -H), log = c(f, exp(xb[ev]), f))
}

floor_seconds <- function(args, reps) {
  .C("explog_floor", length(args$exp), args$exp, length(args$log), args$log,
     as.integer(reps), seconds = double(1), check = double(1),
     PACKAGE = "floor")$seconds
}

# `rounds` rounds, each running the reference, the library and the floor
# back to back (after one warm-up round), so that all three see the same
# state of the machine; per-run ratios, then medians.
# The draws of one iteration from R's generator: ncoef - 1 + nbeta + ngamma
# normals and the two gamma deviates (tau, delta).
draws_seconds <- function(a, reps) {
  .C("draws_floor", as.integer(a$degree + a$nseg - 1L + a$nbeta + a$ngamma),
     (a$degree + a$nseg + a$nu) * 0.5, a$nu * 0.5 + a$a_delta, as.integer(reps),
     seconds = double(1), check = double(1), PACKAGE = "floor")$seconds
}

bench_workload <- function(name, a, rounds) {
  t_ref <- t_lib <- t_floor <- t_draws <- numeric(rounds)
  same <- logical(rounds)
  for (r in 0:rounds) {
    ref <- rd_run(a, "reference", seed = r, clock = cpu)
    lib <- rd_run(a, "library", seed = r, clock = cpu)
    fa <- floor_arguments(a, lib)
    tf <- floor_seconds(fa, a$niter)
    td <- draws_seconds(a, a$niter)
    if (r == 0) next
    same[r] <- rd_identical(ref, lib)
    t_ref[r] <- attr(ref, "seconds") / a$niter
    t_lib[r] <- attr(lib, "seconds") / a$niter
    t_floor[r] <- tf
    t_draws[r] <- td
  }
  data.frame(workload = name, n = a$n, events = sum(a$status != 0), ngrid = a$ngrid,
             niter = a$niter, rounds = rounds, ref = median(t_ref), lib = median(t_lib),
             ratio = median(t_ref / t_lib), floor = median(t_floor),
             floor_ratio = median(t_lib / t_floor), draws = median(t_draws),
             draws_ratio = median(t_lib / (t_floor + t_draws)), nexp = length(fa$exp),
             nlog = length(fa$log), identical = all(same))
}

rounds <- 15L
cat("Timing W1 and W2 (", rounds, " rounds each, medians) ...\n", sep = "")
res <- rbind(bench_workload("W1", workload_w1(1000L), rounds),
             bench_workload("W2", workload_w2(50L), rounds))

# Peak memory of a W2 run: a child process reads the inputs, resets its peak
# resident size and runs one driver call.  malloc is told to hand freed
# memory back at once, so that the peak reflects what the call holds rather
# than pages a previous allocation left resident.
peak_child <- function(which, inputs) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(Corvane))",
    "source('tests/native/reference_driver.R')",
    if (which == "reference") "invisible(rd_build('tests/native/reference_driver.cpp'))",
    sprintf("a <- readRDS(%s)", deparse(inputs)),
    "invisible(gc())",
    "kb <- function(f) as.numeric(sub('^[^0-9]*([0-9]+).*$', '\\\\1', grep(f, readLines('/proc/self/status'), value = TRUE)))",
    "cat('5', file = '/proc/self/clear_refs')",
    "rss0 <- kb('^VmRSS')",
    sprintf("out <- rd_run(a, '%s')", which),
    "cat(rss0, kb('^VmHWM'), '\\n')"), script)
  v <- scan(text = system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                           env = c("MALLOC_MMAP_THRESHOLD_=65536", "MALLOC_TRIM_THRESHOLD_=0")),
            quiet = TRUE)
  c(before = v[1], peak = v[2])
}
mem_niter <- 1000L
cat("Peak memory of a W2 run (niter = ", mem_niter, ") ...\n", sep = "")
a2 <- workload_w2(mem_niter)
inputs <- tempfile(fileext = ".rds")
saveRDS(a2, inputs)
ncoef <- a2$degree + a2$nseg
chains_mb <- (8 * (ncoef + a2$nbeta + a2$ngamma) * mem_niter + 4 * 3 * mem_niter +
              8 * 2 * (mem_niter + 1)) / 2^20
bases_mb <- 8 * (a2$n + a2$ngrid) * ncoef / 2^20
args_mb <- sum(vapply(c(a2, rd_prefill(a2)), function(v) as.numeric(object.size(v)), 0)) / 2^20
m_lib <- peak_child("library", inputs)
m_ref <- peak_child("reference", inputs)

fmt <- function(x) formatC(x, format = "g", digits = 3)
lines <- c(
  "| workload | n | events | grid | iterations | reference s/iter | library s/iter | speed-up | floor s/iter | library / floor | bit-identical |",
  "|---|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %d | %d | %d | %s | %s | %.1fx | %s | %.2f | %s |", res$workload, res$n,
          res$events, res$ngrid, res$niter, fmt(res$ref), fmt(res$lib), res$ratio,
          fmt(res$floor), res$floor_ratio, ifelse(res$identical, "yes", "NO")),
  "",
  sprintf("Floor: %s exp and %s log calls per iteration (W1), %s and %s (W2), on the arguments of the state each run ended in.",
          res$nexp[1], res$nlog[1], res$nexp[2], res$nlog[2]),
  sprintf("The draws from R's generator that an iteration cannot avoid either (normals, two gamma deviates) take %s s (W1) and %s s (W2); against floor plus draws the library stands at %.2f (W1) and %.2f (W2).",
          fmt(res$draws[1]), fmt(res$draws[2]), res$draws_ratio[1], res$draws_ratio[2]),
  "",
  sprintf("Peak memory of one W2 call (%d iterations): increase of the peak resident size over the process before the call; it includes the copies .C makes of all %.2f MB of arguments (chains included).", mem_niter, args_mb),
  "",
  "| driver | peak increase MB | chains MB | bases (Btime + Bgrid, dense) MB | chains + bases MB |",
  "|---|---|---|---|---|",
  sprintf("| library | %.2f | %.2f | %.2f | %.2f |", (m_lib[["peak"]] - m_lib[["before"]]) / 1024, chains_mb, bases_mb, chains_mb + bases_mb),
  sprintf("| reference | %.2f | %.2f | %.2f | %.2f |", (m_ref[["peak"]] - m_ref[["before"]]) / 1024, chains_mb, bases_mb, chains_mb + bases_mb),
  "",
  "The library keeps the basis rows it reads in banded form and one block of per-observation terms for the current and the proposed state; the reference holds both dense bases and fresh scratch for every log-posterior, and its figure also counts the generator-state vectors that its five brackets per iteration leave to R's garbage collector.")
writeLines(lines)

model <- tryCatch(sub("^.*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                  error = function(e) "unknown")
writeLines(c("# Sampler driver benchmark", "",
             sprintf("Produced by `bash bench/run.sh LIBDIR` on %s (%s, %d cores), %s.",
                     model, R.version.string, parallel::detectCores(), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
             sprintf("Times are processor seconds (user + system) per iteration, medians over %d rounds; a round runs the reference, the library (each from a freshly loaded library and the round's R seed) and the floor back to back, and the speed-up and floor ratios are medians of the per-round ratios.", rounds),
             "The floor is a native loop making the exp and log calls one iteration cannot avoid.", "",
             lines, results_sections()), "bench/results.md")
