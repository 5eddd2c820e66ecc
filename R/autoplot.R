# ggplot2 versions of the plots of a fit and of standsurv(): the same
# curves, bands and reference estimates as plot(), as ggplot objects.

#' ggplot2 plots of a fit and of standardised predictions
#'
#' `autoplot()` of a fit draws what `plot(fit)` draws (see [plot.ptcm()]):
#' for each covariate profile the posterior mean of the population (or, with
#' a background hazard, net) survival with its central credible band, over
#' the Kaplan-Meier estimate of the profile's group of the data (dashed
#' steps, censoring times marked; the same reference estimates as
#' [plot.ptcm()]: Turnbull's for interval-censored data, Pohar-Perme's with
#' a ratetable, and the landmark curves with delayed entry). The legend
#' gives each profile's cure probability. `risktable = TRUE` adds the
#' numbers at risk of each group under the curves.
#'
#' `autoplot()` of a [standsurv()] result draws the curve of every setting
#' with its credible band (points with interval bars for the types without
#' times), and, when the result has contrasts, the contrasts with theirs in
#' a second panel, with a line at no difference (0, or 1 for ratios).
#'
#' The methods are registered when ggplot2 is loaded; call them as
#' `ggplot2::autoplot(fit)`.
#'
#' @param object a fit returned by [ptcm()], or a data frame returned by
#'   [standsurv()] (with `summary = TRUE`).
#' @param newdata,times,level,km,labels,col,landmark as in [plot.ptcm()].
#' @param risktable `TRUE` to add the numbers at risk of each profile's
#'   group at the times `risktimes` under the curves (default `FALSE`).
#'   Groups shared by several profiles are listed once.
#' @param risktimes times of the numbers at risk; `NULL` (default) for the
#'   breaks of the time axis.
#' @param xlab,ylab,main axis labels and title; `NULL` for the defaults.
#' @param ... not used; an argument given here is an error.
#' @return A ggplot object.
#' @seealso [plot.ptcm()], [standsurv()].
#' @examples
#' if (requireNamespace("boot", quietly = TRUE) &&
#'     requireNamespace("ggplot2", quietly = TRUE)) {
#'   mel <- boot::melanoma
#'   mel$years <- mel$time / 365.25
#'   mel$death <- as.integer(mel$status == 1)
#'   mel$ulcer <- factor(mel$ulcer, levels = 0:1, labels = c("absent", "present"))
#'   fit <- ptcm(survival::Surv(years, death) ~ ulcer + log(thickness),
#'               data = mel, chains = 2, iter = 2000, warmup = 1000, thin = 2,
#'               seed = 1, quiet = TRUE)
#'   ggplot2::autoplot(fit, risktable = TRUE, xlab = "Years since operation")
#'   s <- standsurv(fit, at = list(list(ulcer = "absent"), list(ulcer = "present")),
#'                  times = seq(0, 10, 0.25), contrast = "difference")
#'   ggplot2::autoplot(s, xlab = "Years since operation")
#' }
#' @name autoplot.ptcm
#' @exportS3Method ggplot2::autoplot
autoplot.ptcm <- function(object, newdata = NULL, times = NULL, level = 0.95, km = TRUE,
                          labels = NULL, col = NULL, risktable = FALSE, risktimes = NULL,
                          landmark = NULL, xlab = "Time", ylab = NULL, main = NULL, ...) {
  .ptcm_no_dots(...)
  .ptcm_need_package("ggplot2", "autoplot()")
  .ptcm_check_flag(risktable, "risktable")
  pd <- .ptcm_survival_plot_data(object, newdata, times, level, km, labels, col, ylab, main,
                                 landmark)
  gg <- asNamespace("ggplot2")
  .data <- gg$.data
  keys <- pd$cure_lab
  cols <- stats::setNames(pd$col, keys)
  cur <- do.call(rbind, lapply(seq_len(pd$np), function(k) {
    p <- pd$curves[[k]]
    data.frame(time = p$time, estimate = p$estimate, lower = p$lower, upper = p$upper,
               profile = keys[k])
  }))
  cur$profile <- factor(cur$profile, levels = keys)
  g <- gg$ggplot(cur, gg$aes(x = .data$time)) +
    gg$geom_ribbon(gg$aes(ymin = .data$lower, ymax = .data$upper, fill = .data$profile),
                   alpha = if (pd$np > 1L) 0.15 else 0.25, colour = NA)
  lines <- c("posterior mean" = "solid")
  if (isTRUE(pd$km)) {
    ref <- .ptcm_reference_frames(pd)
    lines[pd$km_label] <- "22"
    shared <- ref$steps$profile == ""
    if (any(!shared))
      g <- g + gg$geom_step(data = ref$steps[!shared, ],
                            gg$aes(y = .data$surv, colour = .data$profile,
                                   linetype = pd$km_label), linewidth = 0.5)
    if (any(shared))
      g <- g + gg$geom_step(data = ref$steps[shared, ],
                            gg$aes(y = .data$surv, linetype = pd$km_label),
                            colour = "grey30", linewidth = 0.5)
    if (nrow(ref$censor))
      g <- g + gg$geom_point(data = ref$censor, gg$aes(y = .data$surv), shape = 3, size = 1,
                             colour = ifelse(ref$censor$profile == "", "grey30",
                                             cols[as.character(ref$censor$profile)]))
  }
  g <- g + gg$geom_line(gg$aes(y = .data$estimate, colour = .data$profile,
                               linetype = "posterior mean"), linewidth = 0.9) +
    gg$scale_colour_manual(values = cols, breaks = keys, name = NULL,
                           aesthetics = c("colour", "fill")) +
    gg$scale_linetype_manual(values = lines, breaks = names(lines), name = NULL) +
    gg$labs(x = xlab, y = pd$ylab, title = pd$main,
            subtitle = sprintf("Bands: %s%% credible intervals", pd$pct)) +
    gg$theme_bw() +
    gg$theme(legend.position = "bottom", legend.direction = "vertical",
             legend.box = "horizontal", panel.grid.minor = gg$element_blank()) +
    gg$guides(colour = gg$guide_legend(order = 1), fill = "none",
              linetype = gg$guide_legend(order = 2, override.aes = list(colour = "grey30")))
  xr <- range(pd$times)
  if (!isTRUE(risktable))
    return(g + gg$scale_y_continuous(limits = c(0, 1), expand = c(0, 0)) +
             gg$scale_x_continuous(limits = xr, expand = gg$expansion(mult = c(0, 0.01))))
  # the numbers at risk: one text row per distinct group, under the axis
  if (is.null(risktimes)) risktimes <- pretty(xr)
  if (!is.numeric(risktimes) || !length(risktimes) || anyNA(risktimes))
    .ptcm_input_error("must be NULL or numeric times", arg = "risktimes")
  risktimes <- risktimes[risktimes >= xr[1L] & risktimes <= xr[2L]]
  groups <- pd$prof$groups
  keep <- !duplicated(groups)
  rows <- which(keep)
  y <- .ptcm_extended_response(object$y)
  entry <- if (is.null(y$entry)) rep(0, length(y$exit)) else y$entry
  ypos <- -0.08 * seq_along(rows)
  lab <- if (length(rows) == 1L && pd$np > 1L) "all" else pd$prof$labels[rows]
  risk <- do.call(rbind, lapply(seq_along(rows), function(j) {
    r <- groups[[rows[j]]]
    data.frame(time = risktimes, y = ypos[j],
               n = vapply(risktimes, function(t)
                 sum(y$exit[r] >= t & (entry[r] < t | entry[r] == 0)), 0),
               colour = if (length(rows) == 1L && pd$np > 1L) "grey20" else pd$col[rows[j]])
  }))
  # grid lines over the curves only, not through the rows of numbers
  g + gg$theme(panel.grid.major.y = gg$element_blank()) +
    gg$geom_hline(yintercept = seq(0.25, 1, 0.25), colour = "grey92", linewidth = 0.4) +
    gg$geom_hline(yintercept = 0, colour = "grey40", linewidth = 0.3) +
    gg$geom_text(data = risk, gg$aes(x = .data$time, y = .data$y, label = .data$n),
                 colour = risk$colour, size = 3, inherit.aes = FALSE) +
    gg$annotate("text", x = xr[1L], y = -0.035, label = "Number at risk", hjust = 0,
                size = 3, fontface = "italic") +
    gg$scale_y_continuous(breaks = c(seq(0, 1, 0.25), ypos),
                          labels = c(format(seq(0, 1, 0.25)), lab),
                          expand = c(0, 0)) +
    gg$scale_x_continuous(expand = gg$expansion(mult = c(0.02, 0.03))) +
    gg$coord_cartesian(ylim = c(min(ypos) - 0.05, 1), xlim = xr, clip = "off")
}

#' @rdname autoplot.ptcm
#' @exportS3Method ggplot2::autoplot
autoplot.ptcm_standsurv <- function(object, xlab = "Time", ylab = NULL, main = NULL, ...) {
  .ptcm_no_dots(...)
  .ptcm_need_package("ggplot2", "autoplot()")
  type <- attr(object, "type")
  if (is.null(type) || !all(c("at", "contrast", "time", "estimate") %in% names(object)))
    .ptcm_input_error("must be the whole result of standsurv() with summary = TRUE",
                      arg = "object")
  gg <- asNamespace("ggplot2")
  .data <- gg$.data
  q <- grep("^Q", names(object), value = TRUE)
  band <- if (all(c("lower", "upper") %in% names(object))) c("lower", "upper") else
    if (length(q) >= 2L) q[c(1L, length(q))] else NULL
  what <- .ptcm_type_label(type)
  ctr <- attr(object, "contrast")
  df <- data.frame(at = object$at, time = object$time, estimate = object$estimate,
                   lower = if (is.null(band)) NA_real_ else object[[band[1L]]],
                   upper = if (is.null(band)) NA_real_ else object[[band[2L]]],
                   panel = ifelse(is.na(object$contrast), what,
                                  paste0(if (identical(ctr, "ratio")) "Ratio" else "Difference",
                                         " with ", sub("^.* [-/] ", "", object$contrast))),
                   stringsAsFactors = FALSE)
  df$panel <- factor(df$panel, levels = unique(df$panel))
  settings <- unique(df$at)
  cols <- stats::setNames(.ptcm_palette(length(settings)), settings)
  df$at <- factor(df$at, levels = settings)
  timed <- !all(is.na(df$time))
  if (timed) {
    g <- gg$ggplot(df, gg$aes(x = .data$time, y = .data$estimate, colour = .data$at,
                              fill = .data$at))
    if (!is.null(band))
      g <- g + gg$geom_ribbon(gg$aes(ymin = .data$lower, ymax = .data$upper), alpha = 0.18,
                              colour = NA)
    g <- g + gg$geom_line(linewidth = 0.9)
  } else {
    g <- gg$ggplot(df, gg$aes(x = .data$at, y = .data$estimate, colour = .data$at,
                              fill = .data$at)) +
      gg$geom_point(size = 2.5)
    if (!is.null(band))
      g <- g + gg$geom_errorbar(gg$aes(ymin = .data$lower, ymax = .data$upper), width = 0.15)
    xlab <- NULL
  }
  if (nlevels(df$panel) > 1L) {
    null <- data.frame(panel = factor(levels(df$panel)[-1L], levels = levels(df$panel)),
                       y = if (identical(ctr, "ratio")) 1 else 0)
    g <- g + gg$geom_hline(data = null, gg$aes(yintercept = .data$y), colour = "grey40",
                           linetype = "dashed", linewidth = 0.4) +
      gg$facet_wrap(~panel, ncol = 1, scales = "free_y")
  }
  band_note <- if (is.null(band)) NULL else {
    p <- attr(object, "probs")
    sprintf("Bands: posterior quantiles %s", paste(format(100 * p[c(1L, length(p))],
                                                         trim = TRUE), collapse = "% to "))
  }
  g + gg$scale_colour_manual(values = cols, aesthetics = c("colour", "fill"), name = NULL) +
    gg$labs(x = xlab, y = if (is.null(ylab)) what else ylab,
            title = if (is.null(main))
              paste0("Standardised ", tolower(substr(what, 1, 1)), substring(what, 2)) else main,
            subtitle = if (is.null(band_note)) NULL else paste0(band_note, "%")) +
    gg$theme_bw() +
    gg$theme(legend.position = "bottom", panel.grid.minor = gg$element_blank())
}

# The reference step curves of the profiles of plot data `pd` as data
# frames: steps (time, surv, profile) and censoring marks; profiles that
# share a group share one curve, with profile "".
.ptcm_reference_frames <- function(pd) {
  fits <- pd$km_fits
  shared <- duplicated(fits) | duplicated(fits, fromLast = TRUE)
  steps <- list()
  cens <- list()
  seen <- list()
  for (k in seq_along(fits)) {
    f <- fits[[k]]
    if (is.null(f) || any(vapply(seen, identical, NA, f))) next
    seen <- c(seen, list(f))
    who <- if (shared[k]) "" else pd$cure_lab[k]
    steps[[length(steps) + 1L]] <- data.frame(time = c(pd$a, f$time), surv = c(1, f$surv),
                                              profile = who)
    m <- f$n.censor > 0
    if (any(m))
      cens[[length(cens) + 1L]] <- data.frame(time = f$time[m], surv = f$surv[m], profile = who)
  }
  steps <- do.call(rbind, steps)
  steps <- steps[steps$time >= min(pd$times) & steps$time <= max(pd$times), , drop = FALSE]
  cens <- if (length(cens)) do.call(rbind, cens) else
    data.frame(time = numeric(0), surv = numeric(0), profile = character(0))
  cens <- cens[cens$time <= max(pd$times), , drop = FALSE]
  list(steps = steps, censor = cens)
}
