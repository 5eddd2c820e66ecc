# The parameters of the model, in one table: the sampler's blocks in the
# order of its step, what each draws from the library's uniform stream, how
# its draws are named and how they reach the user's scale.  The chains, the
# stream bookkeeping, the fit object and the post-fit methods read it; a new
# block is a new row here (and its move in the sampler).

# The blocks, whatever the model's sizes: one row each, in the order of the
# sampler's step (the order of the proposal scales, the acceptance counts
# and the driver's outputs).
#   name      the block's name, and the prefix of its draws;
#   label     how messages and summaries name it;
#   move      "metropolis" (a random-walk step with its own proposal scale
#             and acceptance count) or "gibbs" (a draw from the full
#             conditional);
#   uniforms  acceptance uniforms the block draws per iteration;
#   fixed     trailing coefficients held fixed (the last spline
#             coefficient, which identifies the baseline level);
#   indexed   whether its draws are named by coefficient ("beta[x]"), or
#             the block is one draw named by the block ("tau");
#   names     where its coefficient names come from: "long" or "short"
#             (the model's design columns), "index" (1, 2, ...), "" (none);
#   scale     the transform of its draws to the user's scale: "long" and
#             "short" undo the centring and scaling of that part's
#             columns (.ptcm_to_user()), "" leaves them as they are;
#   report    the block's place among the draws of the fit object.
.ptcm_blocks <- function() {
  data.frame(
    name = c("theta", "beta", "gamma", "tau", "delta"),
    label = c("spline", "long-term", "short-term", "smoothing precision", "rate of tau"),
    move = c("metropolis", "metropolis", "metropolis", "gibbs", "gibbs"),
    uniforms = c(1L, 1L, 1L, 0L, 0L),
    fixed = c(1L, 0L, 0L, 0L, 0L),
    indexed = c(TRUE, TRUE, TRUE, FALSE, FALSE),
    names = c("index", "long", "short", "", ""),
    scale = c("", "long", "short", "", ""),
    report = c(3L, 1L, 2L, 4L, 5L),
    stringsAsFactors = FALSE)
}

# Acceptance uniforms one iteration of any of the package's samplers draws
# from the library's stream: every Metropolis block draws one, whatever its
# size (an empty block too), so the count is the same for every model.
.ptcm_uniforms_per_iter <- function() as.double(sum(.ptcm_blocks()$uniforms))

# The names of the Metropolis blocks, in the order of the proposal scales
# and of the rows of the acceptance counts.
.ptcm_moves <- function() {
  b <- .ptcm_blocks()
  b$name[b$move == "metropolis"]
}

# The parameter table of a model: .ptcm_blocks() with, per block, its size
# (`size`), the coefficients that move (`free`) and the names of its draws
# (`draws`, a list).  `long` and `short` are the coefficient names of the
# two parts, `ncoef` the number of spline coefficients.
.ptcm_parameter_table <- function(long, short, ncoef) {
  tab <- .ptcm_blocks()
  coef_names <- list(long = as.character(long), short = as.character(short),
                     index = as.character(seq_len(ncoef)))
  tab$size <- vapply(seq_len(nrow(tab)), function(i)
    if (tab$indexed[i]) length(coef_names[[tab$names[i]]]) else 1L, 0L)
  tab$free <- tab$size - tab$fixed
  tab$draws <- lapply(seq_len(nrow(tab)), function(i) {
    if (!tab$indexed[i]) return(tab$name[i])
    nm <- coef_names[[tab$names[i]]]
    if (length(nm)) paste0(tab$name[i], "[", nm, "]") else character(0)
  })
  tab
}

# The parameter table of a model description (a `ptcm_model`).
.ptcm_parameters <- function(model) {
  .ptcm_parameter_table(model$names$long, model$names$short, model$spline$ncoef)
}

# The parameter table of a data side of the sampler (sizes only; the
# coefficients are named by their position).
.ptcm_data_parameters <- function(d) {
  .ptcm_parameter_table(as.character(seq_len(d$nbeta)), as.character(seq_len(d$ngamma)),
                        d$nseg + 3L)
}

# The row of block `block` of a parameter table.
.ptcm_block <- function(tab, block) {
  i <- match(block, tab$name)
  if (is.na(i)) stop("no parameter block ", block)
  tab[i, , drop = FALSE]
}

# The names of the draws of `blocks` (all by default), in the order of the
# fit's draws.
.ptcm_draw_names <- function(tab, blocks = tab$name) {
  tab <- tab[tab$name %in% blocks, , drop = FALSE]
  unlist(tab$draws[order(tab$report)], use.names = FALSE)
}

# The draws `k` of every block of a chain `ch` (its draws of block b in
# ch[[b]]: draws in rows for a block of coefficients, a vector for the
# others), by block name.
.ptcm_chain_draws <- function(ch, k) {
  b <- .ptcm_blocks()
  stats::setNames(lapply(seq_len(nrow(b)), function(i) {
    x <- ch[[b$name[i]]]
    if (b$indexed[i]) x[k, , drop = FALSE] else x[k]
  }), b$name)
}

# The names of the draws held fixed (the last spline coefficient): they do
# not vary by design.
.ptcm_fixed_draws <- function(tab) {
  unlist(lapply(seq_len(nrow(tab)), function(i)
    utils::tail(tab$draws[[i]], tab$fixed[i])), use.names = FALSE)
}

# The parameter table of a fit.
.ptcm_fit_parameters <- function(fit) .ptcm_parameters(fit$model)
