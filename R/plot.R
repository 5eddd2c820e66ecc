# Plots of a fitted promotion time cure model: population survival curves
# with credible bands over Kaplan-Meier estimates, and trace plots.

#' Plot a promotion time cure model fit
#'
#' `type = "survival"` (default) draws the posterior mean of the population
#' survival \eqn{\exp(-\lambda F(t))}{exp(-lambda F(t))} with a central credible band for a few
#' covariate profiles, over the Kaplan-Meier estimates of the matching groups
#' of the data (dashed steps, censoring times marked); the legend gives each
#' profile's cure probability (posterior mean; see [predict.ptcm()]), the
#' level at which its curve stays from the end of the spline domain on.
#' `type = "trace"` draws the trace of every chain for the chosen
#' parameters.
#'
#' With delayed entry whose risk set does not fill near time 0 (see
#' "Delayed entry" in [summary.ptcm()]), the curves are by default those of
#' the people alive at the landmark \eqn{a}, the earliest time with at
#' least 10 observations at risk: \eqn{S(t) / S(a)}{S(t) / S(a)} from
#' \eqn{a} on, over the Kaplan-Meier estimate with risk sets from entry
#' started at \eqn{a}, and the legend gives the cure probability of a person
#' alive at \eqn{a} ("cure if alive at 40.3"). `landmark = 0` draws the
#' curves from time 0 and the cure from time 0, with the warning of class
#' `corvane_identification_warning`.
#'
#' Profiles: with `newdata = NULL` there is one curve per combination of the
#' levels of the factors (and logical covariates) in the model, numeric
#' covariates at their means (at most 12 combinations; otherwise give
#' `newdata`); a model without factors gets one curve at the
#' reference profile (numeric covariates at their means). With `newdata`
#' there is one curve per row. The Kaplan-Meier group of a curve consists of
#' the observations whose factor values equal the profile's and, for a
#' numeric covariate whose value differs between the profiles, whose value is
#' nearer the profile's than any other profile's (strata cut halfway between
#' the profiles' values); a numeric covariate held at one value (as the
#' means of the default profiles) is not matched, and the legend says that
#' the estimates take in all its values. When the model has no factors and
#' the profiles share their numeric values, the group is the whole data.
#'
#' @param x a fit returned by [ptcm()].
#' @param type `"survival"` or `"trace"`.
#' @param newdata a data frame of covariate profiles, one curve per row, or
#'   `NULL` for the default profiles described below.
#' @param times times at which the curves are evaluated; `NULL` (default)
#'   takes 200 evenly spaced times from 0 to the longest observed time.
#' @param level probability of the credible bands.
#' @param km draw the Kaplan-Meier estimates (default `TRUE`).
#' @param labels legend labels, one per profile; by default they name the
#'   factor levels of the profile and the values of the numeric covariates
#'   that differ between the profiles.
#' @param col colours, one per profile.
#' @param pars for `type = "trace"`: the variables to draw (names as in
#'   [as_draws_array.ptcm()], or the prefixes `"beta"`, `"gamma"`,
#'   `"theta"`); default all long- and short-term coefficients and `tau`.
#' @param separate draw one panel per profile (each with the other profiles'
#'   mean curves in grey) instead of all curves in one panel; the panels are
#'   arranged in the rows and columns that suit the shape of the device, and
#'   with `legend = "auto"` the legend goes under them.
#' @param legend position of the legend (a keyword of [graphics::legend()]
#'   such as `"bottomleft"`), `"auto"` (default) for the corner that the
#'   curves and bands cover least, or `NULL` for none.
#' @param xlab,ylab,main axis labels and title.
#' @param landmark `NULL` (default) for the default landmark (0 without
#'   delayed entry), or a time \eqn{a \ge 0}{a >= 0}: the curves of those
#'   alive at \eqn{a} and their cure probability (see [predict.ptcm()]).
#' @param ... further graphical parameters passed to [graphics::plot()].
#' @return For `"survival"`, invisibly, the predictions drawn: the data frame
#'   of [predict.ptcm()] with an added column `label` (with a landmark
#'   \eqn{a > 0}: the survival of those alive at \eqn{a}, and the attribute
#'   `landmark`). For `"trace"`,
#'   invisibly, the names of the variables drawn.
#' @seealso [predict.ptcm()], [survival::survfit()].
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   plot(fit, xlab = "Years since operation")
#'   plot(fit, newdata = data.frame(ulcer = "present", thickness = c(1, 5)),
#'        labels = c("1 mm", "5 mm"))
#'   plot(fit, type = "trace")
#' }
#' @export
plot.ptcm <- function(x, type = c("survival", "trace"), newdata = NULL,
                      times = NULL, level = 0.95, km = TRUE, labels = NULL,
                      col = NULL, pars = NULL, legend = "auto",
                      separate = FALSE, xlab = "Time", ylab = NULL, main = NULL,
                      landmark = NULL, ...) {
  type <- .ptcm_check_choice(type, c("survival", "trace"), "type")
  if (type == "trace")
    return(invisible(.ptcm_trace_plot(x, pars, col = col, main = main, ...)))
  pd <- .ptcm_survival_plot_data(x, newdata, times, level, km, labels, col, ylab, main,
                                 landmark)
  times <- pd$times
  curves <- pd$curves
  km_fits <- pd$km_fits
  km <- pd$km
  km_label <- pd$km_label
  col <- pd$col
  np <- pd$np
  pct <- pd$pct
  ylab <- pd$ylab
  main <- pd$main
  cure_lab <- pd$cure_lab
  pred <- pd$pred
  a <- pd$a
  legend_arg <- legend
  if (identical(legend, "auto")) legend <- .ptcm_legend_corner(curves, range(times))
  if (isTRUE(separate) && np > 1L) {
    # panels as near the shape of a single plot as the device allows, and
    # the legend ("auto") under them, where it covers no curve
    outside <- identical(legend_arg, "auto")
    old <- graphics::par(c("mfrow", "oma", "mar"))
    on.exit(graphics::par(old))
    graphics::par(mfrow = .ptcm_panel_layout(np), oma = c(if (outside) 3.4 else 0, 0, 2.2, 0),
                  mar = c(4, 4.2, 2.2, 1))
    for (k in seq_len(np)) {
      .ptcm_survival_panel(times, curves, km_fits, col, show = k, xlab = xlab,
                           ylab = ylab, main = cure_lab[k], ...)
      if (k == 1L && !is.null(legend) && !outside)
        .ptcm_survival_legend(legend, "this profile", "grey45", km, pct,
                              others = TRUE, km_label = km_label)
    }
    graphics::mtext(main, side = 3, outer = TRUE, font = 2, cex = 1.15, line = 0.6)
    if (outside) {
      graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
      graphics::plot.new()
      .ptcm_survival_legend("bottom", "this profile", "grey45", km, pct, others = TRUE,
                            km_label = km_label, horiz = TRUE)
    }
  } else {
    .ptcm_survival_panel(times, curves, km_fits, col, show = seq_len(np), xlab = xlab,
                         ylab = ylab, main = main, ...)
    if (!is.null(legend))
      .ptcm_survival_legend(legend, cure_lab, col, km, pct, others = FALSE,
                            km_label = km_label)
  }
  pred$label <- pd$prof$labels[pred$row]
  if (a > 0) attr(pred, "landmark") <- a
  invisible(pred)
}

# What the survival plots draw (plot() and autoplot() of a fit): the times,
# the profiles, their curves (summaries of predict()), cure labels and
# Kaplan-Meier (or other reference) estimates, the labels of the axes and
# title.
.ptcm_survival_plot_data <- function(x, newdata, times, level, km, labels, col, ylab, main,
                                     landmark) {
  level <- .ptcm_check_level(level)
  # with a landmark a > 0 the curves are the survival of those alive at a
  a <- as.double(.ptcm_resolve_landmark(x, landmark))
  if (is.null(times)) {
    times <- seq(a, max(.ptcm_extended_exit(x$y)), length.out = 200L)
  } else {
    times <- sort(unique(.ptcm_check_times(x, times)))
    times <- times[times >= a]
    if (!length(times))
      .ptcm_input_error(sprintf("has no time at or after the landmark t = %s",
                                .ptcm_fmt_time(a)), arg = "times")
  }
  prof <- .ptcm_plot_profiles(x, newdata)
  np <- nrow(prof$X)
  if (!is.null(labels)) {
    if (length(labels) != np)
      .ptcm_input_error(sprintf("must have one label per profile (%d)", np), arg = "labels")
    prof$labels <- as.character(labels)
  }
  if (is.null(col)) col <- .ptcm_palette(np)
  col <- rep_len(col, np)
  pred <- if (a > 0) .ptcm_landmark_survival(x, prof$X, prof$Z, times, a, level) else
    .ptcm_predict_design(x, prof$X, prof$Z, "survival", times, level)
  cure <- .ptcm_predict_design(x, prof$X, prof$Z, "cure", NULL, level, landmark = a)
  pct <- format(100 * level, trim = TRUE, drop0trailing = TRUE)
  if (is.null(ylab)) ylab <- if (a > 0)
    sprintf("Survival probability given alive at t = %s", .ptcm_fmt_time(a)) else
    "Survival probability"
  # with a background hazard the curves are net survival, drawn against the
  # Pohar-Perme estimate; with delayed entry or intervals against the
  # Kaplan-Meier or Turnbull estimate of the same data (R/extended-data.R)
  net <- isTRUE(x$model$extension$background)
  if (is.null(main))
    main <- sprintf("%s survival%s: posterior mean and %s%% band",
                    if (net) "Net (relative)" else "Population",
                    if (a > 0) paste0(" of those alive at t = ", .ptcm_fmt_time(a)) else "",
                    pct)
  km_fits <- lapply(prof$groups, function(rows)
    if (!isTRUE(km) || !length(rows)) NULL
    else if (a > 0) .ptcm_landmark_reference(x, rows, a)
    else .ptcm_extended_reference(x, rows))
  km_label <- "Kaplan-Meier"
  for (f in km_fits) if (!is.null(f)) km_label <- attr(f, "label")
  # which observations the reference curves take in
  if (nzchar(prof$km_note)) km_label <- sprintf("%s (%s)", km_label, prof$km_note)
  if (isTRUE(km) && all(vapply(km_fits, is.null, NA))) km <- FALSE
  curves <- lapply(seq_len(np), function(k) pred[pred$row == k, ])
  cure_lab <- if (a > 0)
    sprintf("%s (cure if alive at %s: %s)", prof$labels, .ptcm_fmt_time(a),
            .ptcm_fmt(cure$estimate, 2)) else
    sprintf("%s (cure %s)", prof$labels, .ptcm_fmt(cure$estimate, 2))
  list(a = a, times = times, np = np, col = col, pred = pred, pct = pct, ylab = ylab,
       main = main, km_fits = km_fits, km_label = km_label, km = km, curves = curves,
       cure_lab = cure_lab, prof = prof, cure = cure)
}

# The survival of those alive at the landmark a, S(t) / S(a) for t >= a, of
# the profiles of internal designs X and Z: posterior mean and central
# interval in predict()'s layout.
.ptcm_landmark_survival <- function(fit, X, Z, times, a, level) {
  dr <- .ptcm_quantity_draws(fit, X, Z, "survival", c(a, times))
  cond <- dr[, , -1L, drop = FALSE] / as.vector(dr[, , 1L])
  res <- .ptcm_summary_frame(cond, times, c((1 - level) / 2, (1 + level) / 2), TRUE)
  attr(res, "type") <- "survival"
  attr(res, "level") <- level
  res
}

# The Kaplan-Meier estimate of the observations `rows` for those alive at
# the landmark a (risk sets from entry, started at a), or NULL for a fit
# with a background hazard, whose reference is not conditional.
.ptcm_landmark_reference <- function(fit, rows, a) {
  if (isTRUE(fit$model$extension$background)) return(NULL)
  y <- fit$y[rows]
  f <- survival::survfit(y ~ 1, start.time = a)
  attr(f, "label") <- "Kaplan-Meier"
  f
}

# One survival panel: the bands, Kaplan-Meier steps and mean curves of the
# profiles in `show`; the mean curves of the other profiles in light grey.
.ptcm_survival_panel <- function(times, curves, km_fits, col, show, xlab, ylab,
                                 main, ...) {
  graphics::plot(range(times), c(0, 1), type = "n", xlab = xlab, ylab = ylab,
                 main = main, xaxs = "i", yaxs = "i", las = 1, ...)
  graphics::abline(h = seq(0.2, 0.8, 0.2), col = "grey92", lwd = 0.8)
  for (k in setdiff(seq_along(curves), show))
    graphics::lines(curves[[k]]$time, curves[[k]]$estimate, col = "grey72", lwd = 1.4)
  alpha <- if (length(show) > 1L) 0.13 else 0.25
  for (k in show) {
    p <- curves[[k]]
    graphics::polygon(c(p$time, rev(p$time)), c(p$lower, rev(p$upper)),
                      col = grDevices::adjustcolor(col[k], alpha.f = alpha), border = NA)
  }
  # profiles that share their Kaplan-Meier group (in a model without factors,
  # all of them) share one dark grey step curve
  shared <- duplicated(km_fits[show]) | duplicated(km_fits[show], fromLast = TRUE)
  drawn <- list()
  for (j in seq_along(show)) {
    k <- show[j]
    f <- km_fits[[k]]
    if (is.null(f) || any(vapply(drawn, identical, NA, f))) next
    drawn <- c(drawn, list(f))
    kcol <- if (shared[j]) "grey30" else col[k]
    graphics::lines(c(0, f$time), c(1, f$surv), type = "s", col = kcol, lty = 2,
                    lwd = 1.2)
    cens <- f$n.censor > 0
    if (any(cens))
      graphics::points(f$time[cens], f$surv[cens], pch = 3, cex = 0.45, col = kcol)
  }
  for (k in show)
    graphics::lines(curves[[k]]$time, curves[[k]]$estimate, col = col[k], lwd = 2.4)
  graphics::box()
}

# The corner of the survival panel that the curves and their bands cover
# least: the share of each corner box (45% of the width, 40% of the height)
# that lies between the lowest band and the highest.
.ptcm_legend_corner <- function(curves, xrange) {
  t <- curves[[1L]]$time
  lo <- do.call(pmin, lapply(curves, `[[`, "lower"))
  hi <- do.call(pmax, lapply(curves, `[[`, "upper"))
  w <- diff(xrange)
  corners <- list(bottomleft = c(0, 0.45, 0, 0.4), bottomright = c(0.55, 1, 0, 0.4),
                  topright = c(0.55, 1, 0.6, 1), topleft = c(0, 0.45, 0.6, 1))
  cover <- vapply(corners, function(b) {
    inx <- t >= xrange[1L] + b[1L] * w & t <= xrange[1L] + b[2L] * w
    if (!any(inx)) return(0)
    mean(pmax(0, pmin(hi[inx], b[4L]) - pmax(lo[inx], b[3L]))) / (b[4L] - b[3L])
  }, 0)
  names(corners)[which.min(cover)]
}

.ptcm_survival_legend <- function(where, labels, col, km, pct, others,
                                  km_label = "Kaplan-Meier", horiz = FALSE) {
  leg <- labels
  lty <- rep(1, length(labels)); lwd <- rep(2.4, length(labels))
  cols <- col; fill <- rep(NA, length(labels)); border <- rep(NA, length(labels))
  if (others) {
    leg <- c("posterior mean", paste0(pct, "% credible band"), "other profiles")
    lty <- c(1, NA, 1); lwd <- c(2.4, NA, 1.4); cols <- c("grey45", NA, "grey72")
    fill <- c(NA, grDevices::adjustcolor("grey45", alpha.f = 0.25), NA)
    border <- c(NA, NA, NA)
  }
  if (isTRUE(km)) {
    leg <- c(leg, km_label)
    lty <- c(lty, 2); lwd <- c(lwd, 1.2); cols <- c(cols, "grey30")
    fill <- c(fill, NA); border <- c(border, NA)
  }
  if (others) {
    draw <- function(...)
      graphics::legend(where, legend = leg, col = cols, lty = lty, lwd = lwd, fill = fill,
                       border = border, bg = "white", box.col = "grey70", cex = 0.8,
                       inset = if (horiz) 0.005 else 0.02, x.intersp = 0.8, merge = TRUE, ...)
    # in one row if it fits the width, else in two
    if (horiz && draw(horiz = TRUE, plot = FALSE)$rect$w > 0.98) {
      draw(ncol = ceiling(length(leg) / 2))
    } else draw(horiz = horiz)
  } else {
    graphics::legend(where, legend = leg, col = cols, lty = lty, lwd = lwd,
                     bg = "white", box.col = "grey70", cex = 0.85, inset = 0.02)
  }
}

# Rows and columns for n panels on the current device: the layout whose
# panels come nearest to the shape of a single plot (5:4), few cells left
# empty, no empty row.
.ptcm_panel_layout <- function(n, din = grDevices::dev.size("in")) {
  best <- c(n, 1L)
  score <- Inf
  for (nc in seq_len(n)) {
    nr <- ceiling(n / nc)
    if ((nr - 1L) * nc >= n) next
    s <- abs(log((din[1L] / nc) / (din[2L] / nr) / 1.25)) + 0.15 * (nr * nc - n)
    if (s < score) {
      score <- s
      best <- c(nr, nc)
    }
  }
  as.integer(best)
}

.ptcm_palette <- function(n) {
  base <- c("#1B6CA8", "#C4432B", "#2E8B57", "#8E5BA6", "#D08A12", "#3A9EAE",
            "#7A6A55", "#D45C9A")
  if (n <= length(base)) base[seq_len(n)] else grDevices::hcl.colors(n, "Dark 3")
}

# Curves to draw: internal designs, labels, and the rows of the data that make
# up each curve's Kaplan-Meier group.
.ptcm_plot_profiles <- function(fit, newdata) {
  vars <- unique(c(.ptcm_term_vars(fit$model$long$terms),
                   .ptcm_term_vars(fit$model$short$terms)))
  discrete <- vars[vapply(vars, function(v) .ptcm_is_discrete(fit$frame[[v]]), NA)]
  n <- nrow(fit$frame)
  if (is.null(newdata)) {
    frame <- .ptcm_reference_profile(fit)
    if (length(discrete)) {
      ncomb <- prod(vapply(discrete, function(v)
        length(.ptcm_levels(fit$model, fit$frame, v)), 0))
      if (ncomb > 12)
        .ptcm_input_error(sprintf("is NULL, and the factors of the model have %d level combinations, too many curves for one plot; give the profiles to draw as newdata",
                                  as.integer(ncomb)), arg = "newdata")
      grid <- expand.grid(lapply(stats::setNames(discrete, discrete),
                                 function(v) .ptcm_levels(fit$model, fit$frame, v)),
                          KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
      frame <- frame[rep(1L, nrow(grid)), , drop = FALSE]
      rownames(frame) <- NULL
      for (v in discrete) {
        val <- grid[[v]]
        frame[[v]] <- if (is.logical(fit$frame[[v]])) as.logical(val) else
          factor(val, levels = .ptcm_levels(fit$model, fit$frame, v))
      }
    }
    design <- .ptcm_matrices(fit$model, frame, evaluated = TRUE)
    values <- frame[discrete]
  } else {
    if (!is.data.frame(newdata) || nrow(newdata) == 0L)
      .ptcm_input_error("must be a data frame with at least one row", arg = "newdata")
    .ptcm_check_newdata_columns(fit, newdata)
    design <- .ptcm_matrices(fit$model, newdata)
    env <- environment(fit$formula)
    if (is.null(env)) env <- parent.frame()
    values <- lapply(stats::setNames(discrete, discrete), function(v)
      tryCatch(eval(str2lang(v), newdata, env), error = function(e) NULL))
    values <- values[!vapply(values, is.null, NA)]
    values <- .ptcm_columns_frame(values, nrow(newdata))
  }
  np <- nrow(design$X)
  # a numeric covariate that differs between the profiles splits the data
  # into strata, each observation going with the profile value nearest its
  # own; one held at a single value leaves the groups marginal over it
  numeric <- setdiff(vars, discrete)
  numeric <- numeric[vapply(numeric, function(v)
    is.numeric(fit$frame[[v]]) && is.null(dim(fit$frame[[v]])), NA)]
  strata <- list()
  shown <- values
  marginal <- character(0)
  for (v in numeric) {
    pv <- if (is.null(newdata)) NULL else
      tryCatch(as.numeric(eval(str2lang(v), newdata, env)), error = function(e) NULL)
    if (length(pv) != np || anyNA(pv) || length(unique(pv)) < 2L) {
      marginal <- c(marginal, v)
      next
    }
    u <- sort(unique(pv))
    cuts <- (u[-1L] + u[-length(u)]) / 2
    shown[[v]] <- vapply(pv, function(x) format(signif(x, 3)), "")
    strata[[v]] <- list(data = findInterval(fit$frame[[v]], cuts), prof = findInterval(pv, cuts))
  }
  groups <- lapply(seq_len(np), function(k) {
    keep <- rep(TRUE, n)
    for (v in names(values))
      keep <- keep & as.character(fit$frame[[v]]) == as.character(values[[v]][k])
    for (v in names(strata)) keep <- keep & strata[[v]]$data == strata[[v]]$prof[k]
    which(keep)
  })
  km_note <- paste(c(if (length(strata))
                       paste("by strata of", paste(names(strata), collapse = ", ")),
                     if (length(marginal))
                       paste("all values of", paste(marginal, collapse = ", "))),
                   collapse = "; ")
  # the labels name the factor levels and the numeric values that differ
  labels <- if (ncol(shown)) {
    vapply(seq_len(np), function(k) paste(vapply(names(shown), function(v)
      paste0(v, " = ", as.character(shown[[v]][k])), ""), collapse = ", "), "")
  } else if (np == 1L) "Reference profile" else paste("Row", seq_len(np))
  list(X = design$X, Z = design$Z, labels = labels, groups = groups, km_note = km_note)
}

.ptcm_trace_plot <- function(fit, pars, col = NULL, main = NULL, ...) {
  a <- fit$draws
  vars <- dimnames(a)[[3L]]
  if (is.null(pars)) {
    pars <- .ptcm_draw_names(.ptcm_fit_parameters(fit), c("beta", "gamma", "tau"))
  } else {
    if (!is.character(pars) || length(pars) == 0L)
      .ptcm_input_error("must be a character vector of variable names", arg = "pars")
    pars <- unlist(lapply(pars, function(p)
      if (p %in% vars) p else vars[startsWith(vars, paste0(p, "["))]))
    if (length(pars) == 0L)
      .ptcm_input_error("names no variable of the fit", arg = "pars")
  }
  nchain <- dim(a)[2L]
  if (is.null(col)) col <- .ptcm_palette(nchain)
  col <- rep_len(col, nchain)
  s <- fit$sampler
  thin <- if (is.null(s$thin)) 1 else s$thin
  warm <- if (is.null(s$warmup)) 0 else s$warmup
  iter <- warm + thin * seq_len(dim(a)[1L])
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(pars)),
                       mar = c(3.2, 3.6, 2, 0.8), mgp = c(2, 0.6, 0))
  on.exit(graphics::par(old))
  for (v in pars) {
    m <- matrix(a[, , match(v, vars)], nrow = dim(a)[1L])
    graphics::matplot(iter, m, type = "l", lty = 1, col = col, lwd = 0.7,
                      xlab = "Iteration", ylab = "", main = v, las = 1, ...)
  }
  pars
}
