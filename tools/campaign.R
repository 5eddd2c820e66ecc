# Bad-input campaign on ptcm(): a generator perturbs valid inputs (missing,
# NaN and infinite values, negative and zero times, wrong types and lengths,
# empty and one-row data, constant or duplicated columns, huge and tiny
# scales, factors with unused levels, non-finite priors, tiny or absurd
# iteration counts, more draws than an R vector holds) and every case runs
# with tiny iteration counts in a child R process, in chunks, so that a
# crash or a hang is seen and pinned on its case.
#
# Every case must end in
#   fit    a ptcm fit whose summary is finite, or
#   input  a condition of class corvane_input_error that names the problem
#          (its `arg` field or a quoted name in the message);
# anything else is "other": an R error from the package's internals, an
# input error that names nothing, a fit with a NaN summary, a crash (lost
# child) or a hang (timeout).  Children run with a 4 GB address space, so
# that a case that wants more memory ends in R's allocation error (counted
# as "other") instead of the system's out-of-memory killer.
#
# Usage: Rscript tools/campaign.R [LIBDIR] [NCASES] [SEED] [CHUNK]
#   defaults: .lib, 1000 cases, seed 20261223, 100 cases per child.
# Prints "cases N, fits F, input errors E, other O" and lists the other
# cases; exits 1 when there is any.  Sourced (with CAMPAIGN_NO_MAIN set),
# it only defines the functions, for tests/testthat/test-campaign.R.

# ---- case generator ---------------------------------------------------------

# Valid data: n rows, times, events, two numeric covariates, a factor, a
# logical and a character column.
campaign_base_data <- function(n) {
  x1 <- stats::rnorm(n)
  data.frame(t = stats::rexp(n, exp(0.3 * x1)) + 0.01,
             s = stats::rbinom(n, 1, 0.7),
             x1 = x1, x2 = stats::runif(n),
             f = factor(sample(c("a", "b", "c"), n, TRUE), levels = c("a", "b", "c")),
             lg = sample(c(TRUE, FALSE), n, TRUE),
             ch = sample(c("u", "v"), n, TRUE),
             stringsAsFactors = FALSE)
}

# A case: the arguments of one ptcm() call (formulas as text, so that a case
# serialises without environments) and a description of the perturbation.
campaign_base_case <- function(n) {
  d <- campaign_base_data(n)
  d$s[1] <- 1L  # at least one event
  list(formula = "survival::Surv(t, s) ~ x1 + f", short = "~ x2", data = d,
       args = list(iter = 20, warmup = 0, thin = 1, chains = 1, nseg = 5, quiet = TRUE),
       control = list(pilot_iter = 200, pilot_runs = 1), prior = NULL, init = NULL,
       what = character(0))
}

# Perturbations, one entry per kind.  An entry draws one change of a case
# and adds a word on what it did to the case's `what`.  The builders:
#   at_rows(cols, values)   a few rows of a column (one of `cols`) get one
#                           of `values`
#   scaled(cols, factors)   a column is multiplied by one of `factors`
#   constant(cols, values)  a whole column is set to one of `values`
#   setting(values)         an argument of ptcm(), one of names(values), is
#                           set to one of its values
#   one_of(field, values)   the case's formula, short formula or init is set
#                           to one of `values`
#   variants(...)           one of the named changes; set_col(col, f) puts
#                           f(column) in place of a column, change(f) is any
#                           other change f(case)
campaign_perturbations <- function() {
  bad <- list(NA, NaN, Inf, -Inf)
  list(
    time_bad = at_rows("t", c(bad, list(-1, 0, -1e-300, 1e-320))),
    time_scale = scaled("t", c(1e300, 1e-300, 1e-310, 1e150, 1e-150, 1e8)),
    time_ties = constant("t", c(1, 1e-300, 1e300)),
    time_type = variants(
      character = set_col("t", as.character),
      factor = set_col("t", function(t) factor(round(t, 1))),
      Date = set_col("t", function(t) as.Date("2020-01-01") + round(10 * t)),
      logical = set_col("t", function(t) t > 1)),
    status_bad = at_rows("s", list(NA, 2L, -1L, 0.5, NaN, Inf)),
    status_all = constant("s", 0:1),
    status_type = variants(
      logical = set_col("s", function(s) s == 1),
      factor = set_col("s", factor),
      character = set_col("s", as.character),
      "coded 1/2" = set_col("s", function(s) s + 1L)),
    covariate_bad = at_rows(c("x1", "x2"), bad),
    covariate_scale = scaled(c("x1", "x2"), c(1e300, 1e-300, 1e200, 1e-200, 1e-320)),
    covariate_constant = constant(c("x1", "x2"), c(0, 1, 1e300)),
    covariate_duplicate = variants(
      "x2 = x1" = change(function(cs) { cs$data$x2 <- cs$data$x1; cs }),
      "x2 = 2 x1 + 1" = change(function(cs) { cs$data$x2 <- 2 * cs$data$x1 + 1; cs }),
      "x1 in both parts" = change(function(cs) { cs$short <- "~ x1"; cs })),
    covariate_type = variants(
      character = set_col("x1", function(x) as.character(round(x, 2))),
      complex = set_col("x1", as.complex),
      "list column" = set_col("x1", function(x) I(as.list(x))),
      "logical and character covariates" = change(function(cs) {
        cs$formula <- "survival::Surv(t, s) ~ x1 + f + lg + ch"; cs }),
      Date = set_col("x1", function(x) as.Date("2000-01-01") + seq_along(x))),
    factor_levels = variants(
      "unused levels" = set_col("f", function(f)
        factor(as.character(f), levels = c("a", "b", "c", "zz", "yy"))),
      "one used level" = set_col("f", function(f)
        factor(rep("a", length(f)), levels = c("a", "b"))),
      "f with NA" = change(function(cs) { cs$data$f[rows(cs)] <- NA; cs }),
      "a level per row" = set_col("f", function(f) factor(seq_along(f)))),
    data_rows = function(cs) {
      k <- sample(c(0, 1, 1, 2, 3, 5), 1)
      cs$data <- cs$data[seq_len(k), , drop = FALSE]
      if (k >= 1) cs$data$s[1] <- 1L
      note(cs, "data of ", k, " rows")
    },
    data_type = variants(
      "data as a matrix" = change(function(cs) {
        cs$data <- as.matrix(cs$data[, c("t", "s", "x1", "x2")])
        cs$formula <- "survival::Surv(t, s) ~ x1"
        cs
      }),
      "data as a list" = change(function(cs) { cs$data <- as.list(cs$data); cs }),
      "data NULL" = change(function(cs) { cs["data"] <- list(NULL); cs }),
      "data a string" = change(function(cs) { cs$data <- "mydata"; cs }),
      "column x1 missing" = change(function(cs) { cs$data$x1 <- NULL; cs }),
      "data without columns" = change(function(cs) { cs$data <- cs$data[, 0]; cs })),
    formula_bad = one_of("formula", c(
      "survival::Surv(t) ~ x1", "t ~ x1", "~ x1", "survival::Surv(t, s, type = 'left') ~ x1",
      "survival::Surv(t, t + 1, s) ~ x1", "survival::Surv(t, s) ~ x1 - 1",
      "survival::Surv(t, s) ~ nothere", "survival::Surv(t, s) ~ .",
      "survival::Surv(t, s) ~ x1 + offset(x2)", "survival::Surv(t, s) ~ x1 + survival::strata(f)",
      "survival::Surv(t, s) ~ log(x2 - 1)", "survival::Surv(t, s) ~ 1",
      "survival::Surv(t, s) ~ x1 * f", "survival::Surv(t, s) ~ poly(x1, 3)", "STRING")),
    short_bad = one_of("short", list("~ 1", "~ 0", "t ~ x2", "~ nothere", "~ f", "~ .",
                                     "~ x2 + I(x2^2)", "~ x2 + x2", "NOTFORMULA", NULL)),
    iter_bad = setting(list(iter = list(0, 1, -5, NA, NaN, Inf, 20.5, "100", c(20, 30), 1e10,
                                        19, 2^31, .Machine$integer.max, TRUE, NULL))),
    many_draws = variants(
      "iter 2e9, warmup 0, thin 1" = args_set(iter = 2e9, warmup = 0, thin = 1),
      "5e8 iterations x 1000 chains" = args_set(iter = 5e8, warmup = 0, thin = 1, chains = 1000),
      "3e7 iterations x 103 spline coefficients" = args_set(iter = 3e7, warmup = 0, thin = 1,
                                                            nseg = 100),
      # a long run keeping too many draws (chains store only the kept ones,
      # so a long run with few kept draws is a legitimate, long fit)
      "iter 2.5e8 thinned by 10" = args_set(iter = 2.5e8, warmup = 0, thin = 10)),
    settings_bad = setting(list(
      warmup = list(-1, 20, 25, NA, 0.5),
      thin = list(0, -1, 100, NA, 2.5),
      chains = list(0, -1, 1001, NA, 1.5, "2"),
      nseg = list(0, 101, -3, NA, 2.5, 1),
      ngrid = list(9, 1e6, 0, NA, 10.5),
      penalty_order = list(0, 9, -1, NA, 1.5),
      seed = list("a", NaN, 1e12, c(1, 2), -3, NA),
      quiet = list(NA, "yes", c(TRUE, FALSE), 1))),
    prior_bad = variants(
      "prior element" = function(cs, label) {
        nm <- sample(c("sd", "nu", "a_delta", "b_delta"), 1)
        v <- sample(list(Inf, NaN, NA, 0, -1, 1e-320, 1e308, "1", c(1, 2)), 1)[[1]]
        cs$prior <- stats::setNames(list(v), nm)
        note(cs, "prior ", nm, " = ", paste(format(v), collapse = ","))
      },
      "prior a string" = change(function(cs) { cs$prior <- "default"; cs }),
      "prior with an unknown element" = change(function(cs) {
        cs$prior <- list(sd = 1, what = 2); cs }),
      "prior sd 1e-300" = change(function(cs) { cs$prior <- list(sd = 1e-300); cs })),
    control_bad = function(cs) {
      v <- sample(list(list(target = c(0, 0.5, 0.5)), list(target = c(NaN, 0.3, 0.3)),
                       list(target = 0.3), list(max_draws = 1), list(pilot_iter = 1),
                       list(pilot_runs = 0), list(nadapt = 100), list(eigen_floor = 2),
                       list(time_max = Inf), list(time_max = 1e-300), list(time_max = 1e300),
                       list(unknown = 1)), 1)[[1]]
      cs$control <- utils::modifyList(cs$control, v)
      note(cs, "control ", names(v), " = ", paste(format(v[[1]]), collapse = ","))
    },
    init_bad = one_of("init", list(
      list(beta = c(1, 2)), list(beta = rep(NaN, 4)), list(beta = rep(1e6, 4)),
      list(gamma = Inf), list(theta = rep(0, 3)), list(theta = rep(-1e6, 8)),
      list(tau = -1), list(tau = 0), list(delta = NaN), list(wrong = 1),
      list(1, 2), "init", list(tau = 1e300), list(theta = rep(50, 8)))),
    subset_na = variants(
      "subset keeps no row" = change(function(cs) { cs$args$subset <- quote(x1 > 1e9); cs }),
      "NA with na.fail" = change(function(cs) {
        cs$data$x1[rows(cs)] <- NA
        cs$args$na.action <- quote(stats::na.fail)
        cs
      }),
      "NA with na.pass" = change(function(cs) {
        cs$data$x1[rows(cs)] <- NA
        cs$args$na.action <- "na.pass"
        cs
      })))
}

# A few rows of the case's data (1 + Poisson(1) of them).
rows <- function(cs, k = 1 + stats::rpois(1, 1)) sample(nrow(cs$data), min(k, nrow(cs$data)))

note <- function(cs, ...) {
  cs$what <- c(cs$what, paste0(...))
  cs
}

pick_col <- function(cols) if (length(cols) > 1L) sample(cols, 1) else cols

at_rows <- function(cols, values) function(cs) {
  col <- pick_col(cols)
  v <- sample(values, 1)[[1]]
  r <- rows(cs)
  cs$data[[col]][r] <- v
  note(cs, col, "[", paste(r, collapse = ","), "] = ", format(v))
}

scaled <- function(cols, factors) function(cs) {
  col <- pick_col(cols)
  f <- sample(factors, 1)
  cs$data[[col]] <- cs$data[[col]] * f
  note(cs, col, " scaled by ", format(f))
}

constant <- function(cols, values) function(cs) {
  col <- pick_col(cols)
  v <- sample(values, 1)
  cs$data[[col]][] <- v
  note(cs, "all ", col, " = ", format(v))
}

setting <- function(values) function(cs) {
  nm <- pick_col(names(values))
  v <- sample(values[[nm]], 1)[[1]]
  cs$args[nm] <- list(v)
  note(cs, nm, " = ", if (is.null(v)) "NULL" else paste(format(v), collapse = ","))
}

one_of <- function(field, values) function(cs) {
  v <- sample(values, 1)[[1]]
  cs[[field]] <- v
  note(cs, field, " ", if (is.null(v)) "NULL"
                       else if (field != "init") v else paste(deparse(v), collapse = ""))
}

variants <- function(...) {
  opts <- list(...)
  function(cs) {
    k <- sample(length(opts), 1)
    opts[[k]](cs, names(opts)[k])
  }
}

set_col <- function(col, f) function(cs, label) {
  cs$data[[col]] <- f(cs$data[[col]])
  note(cs, col, ": ", label)
}

change <- function(f) function(cs, label) note(f(cs), label)

args_set <- function(...) {
  vals <- list(...)
  change(function(cs) { cs$args[names(vals)] <- vals; cs })
}

# n cases from a fixed seed: a valid base of 1 to 150 rows with one to three
# perturbations (one case in twenty left valid).
campaign_cases <- function(n, seed = 20261223) {
  old <- if (exists(".Random.seed", envir = globalenv())) get(".Random.seed", envir = globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  pert <- campaign_perturbations()
  lapply(seq_len(n), function(i) {
    cs <- campaign_base_case(sample(c(1:5, 10, 30, 60, 150), 1, prob = c(rep(1, 5), 4, 6, 6, 2)))
    k <- if (stats::runif(1) < 0.05) 0 else sample(1:3, 1, prob = c(6, 3, 1))
    chosen <- sample(names(pert), k)
    # the data's shape changes last; a perturbation that no longer applies
    # to what the others left is skipped
    chosen <- c(setdiff(chosen, c("data_rows", "data_type")),
                intersect(chosen, c("data_rows", "data_type")))
    for (p in chosen) cs <- tryCatch(suppressWarnings(pert[[p]](cs)), error = function(e) cs)
    cs$id <- i
    cs$seed <- i
    if (!length(cs$what)) cs$what <- "valid input"
    cs
  })
}

# ---- running one case ---------------------------------------------------------

# Runs one case and classifies it.
campaign_run_case <- function(cs) {
  as_formula <- function(s) {
    if (is.null(s)) return(NULL)
    f <- tryCatch(stats::as.formula(s, env = globalenv()), error = function(e) s)
    f
  }
  warnings <- character(0)
  res <- withCallingHandlers(tryCatch({
    args <- cs$args
    args$formula <- as_formula(cs$formula)
    args["short"] <- list(as_formula(cs$short))
    if ("data" %in% names(cs)) args["data"] <- list(cs$data)
    # prior and control go in as plain lists, which ptcm() turns into its
    # settings (and checks) itself
    if (!is.null(cs$prior)) args$prior <- cs$prior
    args$control <- cs$control
    if (!is.null(cs$init)) args$init <- cs$init
    if (is.null(args$seed) && !"seed" %in% names(cs$args)) args$seed <- cs$seed
    fit <- do.call(Corvane::ptcm, args)
    s <- suppressWarnings(summary(fit))
    est <- c(unlist(s$long[, 1:4]), unlist(s$short[, 1:4]), unlist(s$tau[, 1:4]),
             unlist(s$cure))
    if (!inherits(fit, "ptcm")) {
      list(kind = "other", detail = "ptcm() returned something that is not a fit")
    } else if (!all(is.finite(est)) || !all(is.finite(fit$draws))) {
      list(kind = "other", detail = "fit with a non-finite summary or draws")
    } else list(kind = "fit", detail = sprintf("%d draws", dim(fit$draws)[1]))
  }, corvane_input_error = function(e) {
    named <- (!is.null(e$arg) && nzchar(e$arg)) ||
      grepl("`[^`]+`|'[^']+'", conditionMessage(e))
    if (named && nzchar(conditionMessage(e)))
      list(kind = "input", detail = conditionMessage(e))
    else list(kind = "other", detail = paste("input error naming nothing:", conditionMessage(e)))
  }, error = function(e) {
    call <- conditionCall(e)
    list(kind = "other", detail = paste0("R error",
                                         if (!is.null(call)) paste0(" in ", deparse1(call)[1]),
                                         ": ", conditionMessage(e)))
  }), warning = function(w) {
    if (!inherits(w, "corvane_convergence_warning"))
      warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  res$warnings <- unique(warnings)
  res
}

# ---- chunked runs in child processes --------------------------------------------

# Runs the cases in child R processes, `chunk` cases each; a child that dies
# or runs out of time is replaced, its case recorded as a crash or a hang.
campaign_run <- function(cases, lib = NULL, chunk = 100, timeout_base = 60,
                         timeout_case = 10, mem_limit_mb = 4096, progress = interactive()) {
  libs <- c(if (!is.null(lib)) normalizePath(lib), .libPaths())
  dir <- tempfile("campaign-")
  dir.create(dir)
  cases_file <- file.path(dir, "cases.rds")
  saveRDS(cases, cases_file)
  self <- campaign_self_path()
  results <- vector("list", length(cases))
  todo <- seq_along(cases)
  while (length(todo)) {
    ids <- utils::head(todo, chunk)
    ids_file <- file.path(dir, "ids.rds")
    saveRDS(ids, ids_file)
    prog <- file.path(dir, "progress.txt")
    unlink(prog)
    out_dir <- file.path(dir, "out")
    dir.create(out_dir, showWarnings = FALSE)
    script <- file.path(dir, "child.R")
    writeLines(c(
      sprintf(".libPaths(%s)", paste(deparse(libs), collapse = "")),
      "Sys.setenv(CAMPAIGN_NO_MAIN = '1')",
      sprintf("source(%s)", deparse(self)),
      "suppressPackageStartupMessages(library(Corvane))",
      sprintf("cases <- readRDS(%s); ids <- readRDS(%s)", deparse(cases_file), deparse(ids_file)),
      "for (i in ids) {",
      sprintf("  cat(i, '\\n', file = %s, append = TRUE)", deparse(prog)),
      "  r <- campaign_run_case(cases[[i]])",
      sprintf("  saveRDS(r, file.path(%s, paste0(i, '.rds')))", deparse(out_dir)),
      "}"), script)
    budget <- timeout_base + timeout_case * length(ids)
    # The child's address space is capped, so that a case that asks for
    # more memory than the machine has fails in R instead of in the system.
    # (Not under AddressSanitizer, whose shadow memory needs terabytes of
    # address space: there the sanitizer's own allocator limits apply.)
    cap <- if (grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) "" else
      sprintf("ulimit -v %d 2>/dev/null; ", as.integer(mem_limit_mb * 1024))
    cmd <- sprintf("%sexec %s --vanilla %s", cap,
                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
    status <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)),
                                       stdout = file.path(dir, "child.out"),
                                       stderr = file.path(dir, "child.err"),
                                       timeout = budget))
    done <- ids[file.exists(file.path(out_dir, paste0(ids, ".rds")))]
    for (i in done) results[[i]] <- readRDS(file.path(out_dir, paste0(i, ".rds")))
    started <- if (file.exists(prog)) as.integer(readLines(prog)) else integer(0)
    lost <- setdiff(started, done)
    if (length(lost)) {
      i <- lost[1]
      tail_err <- utils::tail(readLines(file.path(dir, "child.err"), warn = FALSE), 3)
      results[[i]] <- list(kind = "other", warnings = character(0),
                           detail = if (identical(status, 124L))
                             sprintf("hang: no result within %d s", budget)
                           else paste("crash: the R process died (status", status, ")",
                                      paste(tail_err, collapse = " | ")))
      done <- c(done, i)
    } else if (!length(done)) {
      stop("the campaign child did not start: ",
           paste(readLines(file.path(dir, "child.err"), warn = FALSE), collapse = "\n"))
    }
    todo <- setdiff(todo, done)
    if (progress) message(sprintf("%d / %d cases", length(cases) - length(todo), length(cases)))
  }
  unlink(dir, recursive = TRUE)
  results
}

campaign_self_path <- function() {
  p <- Sys.getenv("CAMPAIGN_SELF")
  if (nzchar(p)) return(normalizePath(p))
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) return(normalizePath(sub("^--file=", "", a[1])))
  stop("set CAMPAIGN_SELF to the path of tools/campaign.R")
}

campaign_summary <- function(cases, results) {
  kind <- vapply(results, `[[`, "", "kind")
  line <- sprintf("cases %d, fits %d, input errors %d, other %d", length(results),
                  sum(kind == "fit"), sum(kind == "input"), sum(kind == "other"))
  other <- which(kind == "other")
  list(line = line, kind = kind, other = other,
       other_text = vapply(other, function(i)
         sprintf("case %d [%s]: %s", i, paste(cases[[i]]$what, collapse = "; "),
                 results[[i]]$detail), ""))
}

# ---- main ---------------------------------------------------------------------

if (!nzchar(Sys.getenv("CAMPAIGN_NO_MAIN"))) {
  a <- commandArgs(trailingOnly = TRUE)
  lib <- if (length(a) >= 1 && nzchar(a[1])) a[1] else ".lib"
  ncases <- if (length(a) >= 2) as.integer(a[2]) else 1000L
  seed <- if (length(a) >= 3) as.integer(a[3]) else 20261223L
  chunk <- if (length(a) >= 4) as.integer(a[4]) else 100L
  .libPaths(c(normalizePath(lib), .libPaths()))
  t0 <- proc.time()[["elapsed"]]
  cases <- campaign_cases(ncases, seed)
  results <- campaign_run(cases, lib = lib, chunk = chunk, progress = TRUE)
  s <- campaign_summary(cases, results)
  kinds <- table(factor(s$kind, c("fit", "input", "other")))
  # The most frequent input-error messages, to see that they name the problem.
  msgs <- vapply(results[s$kind == "input"], `[[`, "", "detail")
  top <- utils::head(sort(table(sub("^(.{0,90}).*$", "\\1", msgs)), decreasing = TRUE), 25)
  cat("Most frequent input errors:\n")
  for (k in seq_along(top)) cat(sprintf("  %4d  %s\n", top[[k]], names(top)[k]))
  warned <- which(vapply(results, function(r) length(r$warnings) > 0, TRUE))
  if (length(warned)) {
    cat("Cases with warnings other than convergence warnings:\n")
    for (i in warned)
      cat(sprintf("  case %d [%s] (%s): %s\n", i, paste(cases[[i]]$what, collapse = "; "),
                  s$kind[i], paste(results[[i]]$warnings, collapse = " | ")))
  }
  if (length(s$other)) {
    cat("Other outcomes:\n")
    cat(paste0("  ", s$other_text), sep = "\n")
  }
  cat(sprintf("campaign: %.0f s\n", proc.time()[["elapsed"]] - t0))
  cat(s$line, "\n", sep = "")
  quit(status = if (length(s$other)) 1 else 0)
}
