# The fit object, put together from the chains' results, the model
# description and the model frame.

# Puts the chains' results together into the fit object.
.ptcm_assemble <- function(res, job, model, input, info) {
  nchains <- job$nchains
  tab <- .ptcm_parameters(model)
  size <- stats::setNames(tab$size, tab$name)
  long_names <- model$names$long
  short_names <- model$names$short
  nkeep <- nrow(res[[1L]]$theta)
  varnames <- .ptcm_draw_names(tab)
  draws <- array(NA_real_, c(nkeep, nchains, length(varnames)),
                 dimnames = list(NULL, NULL, varnames))
  reported <- tab$name[order(tab$report)]
  for (c in seq_len(nchains)) {
    r <- res[[c]]
    draws[, c, ] <- do.call(cbind, lapply(reported, function(b)
      .ptcm_block_to_user(model, tab, b, r[[b]])))
  }
  stack <- function(nm, k) {
    m <- do.call(rbind, lapply(res, `[[`, nm))
    if (is.null(m)) m <- matrix(0, 0, k)
    m
  }
  Bi <- stack("beta", size[["beta"]]); colnames(Bi) <- long_names
  Gi <- stack("gamma", size[["gamma"]]); colnames(Gi) <- short_names
  Ti <- stack("theta", size[["theta"]]); colnames(Ti) <- .ptcm_block(tab, "theta")$draws[[1L]]
  accept <- do.call(rbind, lapply(res, `[[`, "accept"))
  dimnames(accept) <- list(paste("chain", seq_len(nchains)), .ptcm_moves())
  tun <- job$setup$tuning
  structure(list(
    call = info$call, formula = input$formula, short = input$short,
    model = model, frame = input$frame, na.action = attr(input$frame, "na.action"),
    y = input$y, n = input$n, nevent = input$nevent,
    draws = draws,
    internal = list(beta = Bi, gamma = Gi, theta = Ti,
                    tau = unlist(lapply(res, `[[`, "tau")),
                    delta = unlist(lapply(res, `[[`, "delta"))),
    accept = accept,
    timing = list(pilot = info$timing$pilot,
                  chains = vapply(res, `[[`, 0, "seconds"),
                  total = info$timing$total),
    sampler = list(chains = nchains, iter = job$niter, warmup = job$warmup, thin = job$thin,
                   seed = info$seed, prior = job$setup$prior, control = info$control,
                   nadapt = job$nadapt, targets = tun$target, scales = tun$scales,
                   Sigma = tun$Sigma, offsets = vapply(res, `[[`, 0, "offset"),
                   pilot = info$tune$history)
  ), class = "ptcm")
}
