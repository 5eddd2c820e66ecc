# What a finished fit reports about itself: the posterior tables of its
# parameters and of the cure probability at the reference profile with
# their convergence diagnostics, and the problems that tell a failed or
# unconverged fit from a good one.  ptcm() warns of these problems when
# its chains are done, summary() tabulates and prints them: both read them
# here, from the fit.

# One row per variable: mean, sd, central interval, R-hat and the bulk and
# tail effective sample sizes from the iterations x chains matrix of draws.
.ptcm_diag_table <- function(draws, names, level) {
  probs <- c((1 - level) / 2, (1 + level) / 2)
  pct <- format(100 * level, trim = TRUE, drop0trailing = TRUE)
  cols <- c("Estimate", "Est.Error", paste0("l-", pct, "% CI"),
            paste0("u-", pct, "% CI"), "Rhat", "Bulk_ESS", "Tail_ESS")
  vars <- dimnames(draws)[[3L]]
  rows <- lapply(names, function(v) {
    x <- draws[, , match(v, vars)]
    x <- matrix(x, nrow = dim(draws)[1L])
    # non-finite draws come from a failed run, which is reported as such
    if (!all(is.finite(x))) return(rep(NA_real_, 7L))
    q <- stats::quantile(x, probs, names = FALSE)
    diag <- suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x),
                               posterior::ess_tail(x)))
    c(mean(x), stats::sd(as.vector(x)), q, diag)
  })
  tab <- as.data.frame(matrix(as.double(unlist(rows)), ncol = length(cols), byrow = TRUE))
  names(tab) <- cols
  tab
}

# The quantities of a diagnostics table that miss the convergence target
# (.ptcm_convergence_target()), with how far they got: the largest R-hat
# and the smallest effective sample size among them.
.ptcm_diag_problems <- function(tab, target = .ptcm_convergence_target(NULL)) {
  if (nrow(tab) == 0L) return(character(0))
  out <- character(0)
  bad_rhat <- !is.na(tab$Rhat) & tab$Rhat >= target$rhat
  if (any(bad_rhat))
    out <- c(out, sprintf("Rhat at or above %s for %s (largest %.3f)", format(target$rhat),
                          paste(rownames(tab)[bad_rhat], collapse = ", "),
                          max(tab$Rhat[bad_rhat])))
  ess <- pmin(tab$Bulk_ESS, tab$Tail_ESS)
  bad_ess <- !is.na(ess) & ess < target$ess
  if (any(bad_ess))
    out <- c(out, sprintf("effective sample size below %s for %s (smallest %s)",
                          format(target$ess), paste(rownames(tab)[bad_ess], collapse = ", "),
                          format(floor(min(ess[bad_ess])))))
  none <- is.na(tab$Rhat) | is.na(ess)
  if (any(none))
    out <- c(out, paste0("no R-hat or effective sample size (draws constant or not finite) for ",
                         paste(rownames(tab)[none], collapse = ", ")))
  out
}

# Problems of a finished fit that are not a matter of running longer:
# chains with non-finite values, blocks that never accepted a proposal
# after the warm-up, and parameters whose kept draws do not vary.
.ptcm_fit_failures <- function(fit) {
  out <- character(0)
  run <- fit$sampler$run
  bad <- which(!is.na(run$nonfinite))
  if (length(bad))
    out <- c(out, sprintf("chain %s produced non-finite values (from iteration %s on)",
                          paste(bad, collapse = ", "),
                          paste(format(run$nonfinite[bad], scientific = FALSE), collapse = ", ")))
  acc <- fit$accept
  tab <- .ptcm_fit_parameters(fit)
  moves <- tab[tab$move == "metropolis", , drop = FALSE]
  dims <- stats::setNames(moves$free, moves$name)
  for (b in names(dims)) if (dims[[b]] > 0L) {
    never <- which(!is.na(acc[, b]) & acc[, b] == 0)
    if (length(never))
      out <- c(out, sprintf("the %s block never accepted a proposal after the warm-up in chain %s",
                            b, paste(never, collapse = ", ")))
  }
  dr <- fit$draws
  vars <- dimnames(dr)[[3L]]
  vars <- setdiff(vars, .ptcm_fixed_draws(tab))
  flat <- vapply(vars, function(v) {
    x <- dr[, , v]
    all(is.finite(x)) && length(x) > 1L && all(x == x[1L])
  }, NA)
  if (any(flat))
    out <- c(out, paste0("the draws do not vary for ", paste(vars[flat], collapse = ", ")))
  out
}

.ptcm_failure_warning <- function(problems) {
  .corvane_warning("corvane_convergence_warning",
                   paste0("The sampler failed: ", paste(problems, collapse = "; "),
                          ". The draws do not describe the posterior."))
}

# The convergence target of a fit: the R-hat and effective sample size its
# run length aims at (ptcm_control(rhat, ess)); a fit is converged when
# every reported quantity meets it, whatever stopped its chains.
.ptcm_convergence_target <- function(run) {
  list(rhat = if (is.null(run$rhat)) 1.01 else run$rhat,
       ess = if (is.null(run$ess)) 400 else run$ess)
}

# The one text of a convergence warning, from ptcm() and from summary():
# the problems (which quantities miss the target and how far they got) and
# how long the chains ran.
.ptcm_convergence_message <- function(problems, run = NULL) {
  ran <- if (!is.null(run$iterations))
    sprintf(" after %s iterations per chain%s", format(run$iterations, scientific = FALSE),
            switch(run$reason %||% "", cap = " (the limit `iter`)",
                   fixed = " (fixed run length)", ""))
  paste0("The chains may not have converged", ran, ": ", paste(problems, collapse = "; "),
         ". Run longer chains or more of them.")
}

.ptcm_convergence_warning <- function(problems, run = NULL) {
  .corvane_warning("corvane_convergence_warning", .ptcm_convergence_message(problems, run),
                   problems = problems)
}

# Under delayed entry whose risk set fills only at a default landmark
# a > 0, the long-term intercept is not identified: the data say nothing
# about the hazard before the earliest entries, and the intercept sets
# the cure from time 0 (with the hazard there).  Returns NULL when it is
# identified, else a list: `rows`, the rows of summary()'s long-term table
# that are not identified ("(Intercept)"), `landmark` and `note`, the text
# of the warning.
.ptcm_unidentified_intercept <- function(fit) {
  lm <- .ptcm_fit_landmark(fit)
  if (!(lm$time > 0)) return(NULL)
  list(rows = fit$model$names$long[1L], landmark = lm$time, note = sprintf(paste0(
    "The long-term intercept is not identified by these data: with delayed entry nobody is ",
    "at risk before the earliest entry (t = %s), and fewer than %d are at risk before t = %s, ",
    "so the intercept, which with the hazard below t = %s sets the cure probability from ",
    "time 0, rests on the prior. Its row is marked in summary() and left out of the ",
    "convergence check and of the run length. The data identify the long-term contrasts ",
    "and the cure probability for a person alive at t = %s (the default, landmark = NULL)."),
    .ptcm_fmt_time(lm$first_entry), lm$risk, .ptcm_fmt_time(lm$time),
    .ptcm_fmt_time(lm$time), .ptcm_fmt_time(lm$time)))
}

# The posterior tables of a fit at the credible level `level`, with the
# cure probability for a person alive at `landmark` (0: from time 0): the
# tables `long`, `short` and `tau` of the parameters, `cure_table` of the
# cure probability and F(t_end) at the reference profile, `unidentified`
# (.ptcm_unidentified_intercept(), NULL when every row is identified) and
# `problems`, a failed run first, then the reported quantities that miss
# the fit's convergence target.
.ptcm_fit_report <- function(fit, level, landmark) {
  draws <- fit$draws
  table_of <- function(names, labels) {
    tab <- .ptcm_diag_table(draws, names, level)
    rownames(tab) <- labels
    tab
  }
  nm <- fit$model$names
  pars <- .ptcm_fit_parameters(fit)
  long <- table_of(.ptcm_draw_names(pars, "beta"), nm$long)
  short <- table_of(.ptcm_draw_names(pars, "gamma"), nm$short)
  tau <- table_of(.ptcm_draw_names(pars, "tau"), "tau")
  # A covariate in both parts is named with its part in the warning.
  all_rows <- rbind(long, short, tau)
  labs <- c(rownames(long), rownames(short), "tau")
  part <- c(rep("long-term", nrow(long)), rep("short-term", nrow(short)), "")
  twice <- labs %in% labs[duplicated(labs)]
  labs[twice] <- paste0(labs[twice], " (", part[twice], ")")
  rownames(all_rows) <- labs
  # The cure probability and F(t_end) at the reference profile, from their
  # draws; the cure probability is a reported quantity and joins the
  # convergence check (F(t_end) is often 1 up to rounding in every draw,
  # where R-hat means nothing).
  ref <- .ptcm_decided(fit)$reference
  cd <- .ptcm_cure_draws(fit, ref$X, ref$Z, landmark)
  cure_draws <- array(c(cd$cure[1L, ], cd$promotion[1L, ]),
                      c(dim(draws)[1L], dim(draws)[2L], 2L),
                      dimnames = list(NULL, NULL, c("cure", "F(t_end)")))
  cure_table <- .ptcm_diag_table(cure_draws, c("cure", "F(t_end)"), level)
  rownames(cure_table) <- c("cure probability", "F(t_end)")
  # F(t_end) piles up just below 1 with a thin tail: its mean, sd and
  # diagnostics rest on the few draws of the tail and change from run to
  # run, its median and quantiles do not.  It is reported by those.
  cure_table[2L, "Estimate"] <- stats::median(cd$promotion[1L, ])
  cure_table[2L, c("Est.Error", "Rhat", "Bulk_ESS", "Tail_ESS")] <- NA_real_
  # Under delayed entry without early entrants the long-term intercept is
  # not identified: its row is marked and kept out of the convergence check
  # (and of the run length, R/run-length.R), the identification note says
  # why.
  unident <- if (!isTRUE(fit$prior_only)) .ptcm_unidentified_intercept(fit)
  checked <- all_rows[!rownames(all_rows) %in% unident$rows, , drop = FALSE]
  # A failed run (non-finite or frozen draws) is named before the diagnostics.
  problems <- c(.ptcm_fit_failures(fit),
                .ptcm_diag_problems(rbind(checked, cure_table[1L, , drop = FALSE]),
                                    .ptcm_convergence_target(fit$sampler$run)))
  list(long = long, short = short, tau = tau, cure_table = cure_table,
       unidentified = unident, problems = problems)
}
