# The fit object, put together from the chains' results, the model
# description and the model frame.

# Puts the chains' results together into the fit object.
.ptcm_assemble <- function(res, job, model, input, info) {
  nchains <- job$nchains
  nkeep <- nrow(res[[1L]]$theta)
  nbeta <- job$data$nbeta
  ngamma <- job$data$ngamma
  ncoef <- model$spline$ncoef
  long_names <- model$names$long
  short_names <- model$names$short
  varnames <- c(paste0("beta[", long_names, "]"),
                if (ngamma) paste0("gamma[", short_names, "]"),
                paste0("theta[", seq_len(ncoef), "]"), "tau", "delta")
  draws <- array(NA_real_, c(nkeep, nchains, length(varnames)),
                 dimnames = list(NULL, NULL, varnames))
  for (c in seq_len(nchains)) {
    r <- res[[c]]
    user <- .ptcm_to_user(model, r$beta, r$gamma)
    draws[, c, ] <- cbind(user$beta, user$gamma, r$theta, r$tau, r$delta)
  }
  stack <- function(nm, k) {
    m <- do.call(rbind, lapply(res, `[[`, nm))
    if (is.null(m)) m <- matrix(0, 0, k)
    m
  }
  Bi <- stack("beta", nbeta); colnames(Bi) <- long_names
  Gi <- stack("gamma", ngamma); colnames(Gi) <- short_names
  Ti <- stack("theta", ncoef); colnames(Ti) <- paste0("theta[", seq_len(ncoef), "]")
  accept <- do.call(rbind, lapply(res, `[[`, "accept"))
  dimnames(accept) <- list(paste("chain", seq_len(nchains)), c("theta", "beta", "gamma"))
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
                   seed = info$seed, prior = job$prior, control = info$control,
                   nadapt = job$nadapt, targets = job$target, scales = job$scales,
                   Sigma = job$Sigma, offsets = vapply(res, `[[`, 0, "offset"),
                   pilot = info$tune$history)
  ), class = "ptcm")
}
