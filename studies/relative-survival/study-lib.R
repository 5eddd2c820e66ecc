# Helpers of the relative-survival study: the data sets, one fit with its
# diagnostics, and the net survival it is compared with.
suppressMessages({library(survival); library(relsurv)})

# relsurv::colrec: 5971 colorectal cancer patients (Slovenia, 1994-2000),
# time in days, age in days, diag a date; ratetable slopop.
rs_colrec <- function() {
  d <- relsurv::colrec
  d$stage <- factor(d$stage, levels = c("1", "2", "3", "99"))
  d
}

# Diagnostics of one fit: time, the convergence of every reported quantity,
# the cure by group, F(t_end) at the reference profile, the fall of the
# curves after the last event.
rs_diagnose <- function(fit, groups, secs) {
  s <- summary(fit)
  tabs <- list(s$long, s$short, s$cure_table, s$tau)
  tabs <- Filter(function(t) is.data.frame(t) && nrow(t), tabs)
  conv <- do.call(rbind, lapply(tabs, function(t) t[, intersect(c("Rhat", "Bulk_ESS", "Tail_ESS"), names(t)), drop = FALSE]))
  cure <- predict(fit, newdata = groups, type = "cure")
  ns <- asNamespace("Corvane")
  # the reference time of the domain (the last event, or with a ratetable
  # the end of the excess deaths): the domain ends domain_end times later
  t_end <- ns$.ptcm_t_end(fit)
  t_ref <- fit$model$time$scale * fit$model$time$max
  last <- max(fit$y[fit$y[, ncol(fit$y)] == 1, ncol(fit$y) - 1L])
  falls <- ns$.ptcm_fall_after_last(fit, t_ref)
  prof <- ns$.ptcm_reference_profile(fit)
  design <- ns$.ptcm_matrices(fit$model, prof, evaluated = TRUE)
  F_end <- mean(ns$.ptcm_cure_draws(fit, design$X, design$Z)$promotion[1L, ])
  list(seconds = secs, iter = fit$sampler$run$iterations, reason = fit$sampler$run$reason,
       max_rhat = max(conv$Rhat, na.rm = TRUE), min_bulk = min(conv$Bulk_ESS, na.rm = TRUE),
       min_tail = min(conv$Tail_ESS, na.rm = TRUE), conv = conv,
       cure = cbind(groups, cure[, c("estimate", "lower", "upper")]),
       F_end = F_end, fall95 = stats::quantile(falls, 0.95, names = FALSE),
       fall_max = max(falls), t_ref = t_ref, t_end = t_end, last_death = last)
}

# Pohar-Perme net survival of each group at `times` (days).
rs_net <- function(d, times, rmap_expr, by = "stage") {
  out <- NULL
  for (g in levels(droplevels(d[[by]]))) {
    dd <- d[d[[by]] == g, ]
    f <- eval(bquote(relsurv::rs.surv(Surv(time, stat) ~ 1, data = dd, ratetable = relsurv::slopop,
                                      rmap = .(rmap_expr), method = "pohar-perme")))
    s <- summary(f, times = times, extend = TRUE)
    out <- rbind(out, data.frame(group = g, time = times, net = s$surv))
  }
  out
}
