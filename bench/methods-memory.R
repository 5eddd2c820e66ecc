# Peak memory and time of fitted(), residuals() and fitted(type = "cure")
# on a fit with continuous covariates (no repeated rows, the worst case for
# their blocks over distinct rows): n observations, `draws` kept draws.
# Each method runs in a child process of its own; the figures are the
# child's largest resident set (GNU time) and R's largest heap (gc()).
# Usage: Rscript bench/methods-memory.R LIBDIR [N] [DRAWS]
# Writes bench/methods-memory.md.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(if (length(args) >= 1) args[1] else ".lib")
n <- if (length(args) >= 2) as.integer(args[2]) else 100000L
draws <- if (length(args) >= 3) as.integer(args[3]) else 10000L
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Corvane))

set.seed(1)
x1 <- rbinom(n, 1, 0.5)
x2 <- rnorm(n)
z <- rnorm(n)
ncause <- rpois(n, exp(0.3 + 0.8 * x1 - 0.6 * x2))
latent <- vapply(seq_len(n), function(i)
  if (ncause[i] == 0) Inf else min(rexp(ncause[i], exp(0.5 * z[i]))), 0)
cens <- runif(n, 3, 5)
d <- data.frame(time = pmin(latent, cens), status = as.integer(latent <= cens), x1, x2, z)
t_fit <- system.time(
  fit <- ptcm(survival::Surv(time, status) ~ x1 + x2, data = d, short = ~ z, chains = 1,
              iter = draws + 2000L, warmup = 2000L, thin = 1, seed = 1, quiet = TRUE))
rds <- tempfile(fileext = ".rds")
saveRDS(fit, rds)

calls <- c(`fitted()` = "fitted(fit)", `residuals()` = "residuals(fit)",
           `fitted(type = "cure")` = "fitted(fit, type = \"cure\")")
gnu_time <- file.exists("/usr/bin/time")
rows <- lapply(names(calls), function(k) {
  code <- sprintf(paste0(".libPaths(c(%s, .libPaths())); library(Corvane); ",
                         "fit <- readRDS(%s); invisible(gc(reset = TRUE)); ",
                         "t <- system.time(v <- %s)[[3L]]; ",
                         "cat('RESULT', t, sum(gc()[, 6L]), '\\n')"),
                  deparse(lib), deparse(rds), calls[[k]])
  cmd <- if (gnu_time) "/usr/bin/time" else file.path(R.home("bin"), "Rscript")
  cargs <- c(if (gnu_time) c("-v", file.path(R.home("bin"), "Rscript")), "-e", shQuote(code))
  out <- system2(cmd, cargs, stdout = TRUE, stderr = TRUE)
  res <- strsplit(grep("^RESULT", out, value = TRUE), " ")[[1L]]
  rss <- grep("Maximum resident set size", out, value = TRUE)
  data.frame(call = k, seconds = as.double(res[2L]), heap_mb = as.double(res[3L]),
             rss_mb = if (length(rss)) as.double(sub(".*: *", "", rss)) / 1024 else NA_real_)
})
tab <- do.call(rbind, rows)
print(tab)
full_gb <- 8 * n * draws / 2^30
lines <- c("# Memory of fitted() and residuals() at scale", "",
           sprintf("n = %d observations, continuous covariates, %d kept draws (fit: %.0f s).",
                   n, draws, t_fit[[3L]]),
           sprintf("One draws x observations matrix would take %.1f GB.", full_gb), "",
           "| call | seconds | R heap peak (MB) | process peak RSS (MB) |",
           "|---|---|---|---|",
           sprintf("| `%s` | %.1f | %.0f | %.0f |", tab$call, tab$seconds, tab$heap_mb,
                   tab$rss_mb))
writeLines(lines, "bench/methods-memory.md")
