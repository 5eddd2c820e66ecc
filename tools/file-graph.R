# Which R file uses a top-level object (function or constant) defined in
# which other file, and the loops of that graph: a file that can reach
# itself through its uses sits in a loop with every file on the way.
# Usage: Rscript tools/file-graph.R [R-dir] [--edges] [--functions]
#   --edges      prints every edge with the names that make it
#   --functions  counts uses of functions only (no constants)

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) && !startsWith(args[1L], "--")) args[1L] else "R"
show_edges <- "--edges" %in% args
functions_only <- "--functions" %in% args

files <- sort(list.files(dir, pattern = "[.]R$", full.names = TRUE))
exprs <- lapply(files, function(f) parse(f, keep.source = FALSE))
names(exprs) <- basename(files)

# top-level `name <- value` of every file
defined <- list()
for (f in names(exprs)) for (e in exprs[[f]]) {
  if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") && is.name(e[[2L]])) {
    is_fun <- is.call(e[[3L]]) && identical(e[[3L]][[1L]], as.name("function"))
    if (!functions_only || is_fun) defined[[as.character(e[[2L]])]] <- f
  }
}
owner <- unlist(defined)

# the names each file uses, in all of its top-level expressions
uses <- lapply(exprs, function(ex) unique(unlist(lapply(ex, all.names))))
edges <- list()
for (f in names(exprs)) {
  u <- intersect(uses[[f]], names(owner))
  to <- owner[u]
  keep <- to != f
  for (g in unique(to[keep])) edges[[length(edges) + 1L]] <-
    data.frame(from = f, to = g, names = paste(sort(names(to)[keep & to == g]), collapse = " "))
}
edges <- do.call(rbind, edges)

# strongly connected components (Tarjan)
nodes <- names(exprs)
adj <- split(edges$to, factor(edges$from, levels = nodes))
index <- low <- setNames(rep(NA_integer_, length(nodes)), nodes)
onstack <- setNames(rep(FALSE, length(nodes)), nodes)
stack <- character(0)
counter <- 0L
sccs <- list()
visit <- function(v) {
  counter <<- counter + 1L
  index[v] <<- low[v] <<- counter
  stack <<- c(stack, v)
  onstack[v] <<- TRUE
  for (w in adj[[v]]) {
    if (is.na(index[w])) {
      visit(w)
      low[v] <<- min(low[v], low[w])
    } else if (onstack[w]) low[v] <<- min(low[v], index[w])
  }
  if (low[v] == index[v]) {
    comp <- character(0)
    repeat {
      w <- stack[length(stack)]
      stack <<- stack[-length(stack)]
      onstack[w] <<- FALSE
      comp <- c(comp, w)
      if (w == v) break
    }
    sccs[[length(sccs) + 1L]] <<- sort(comp)
  }
}
for (v in nodes) if (is.na(index[v])) visit(v)
loops <- Filter(function(s) length(s) > 1L, sccs)
loops <- loops[order(-lengths(loops))]

cat(sprintf("%d files, %d edges between files, %d loop(s)%s\n", length(nodes), nrow(edges),
            length(loops), if (functions_only) " (functions only)" else ""))
for (s in loops) {
  inside <- edges[edges$from %in% s & edges$to %in% s, ]
  cat(sprintf("loop of %d files (%d edges): %s\n", length(s), nrow(inside),
              paste(s, collapse = ", ")))
}
if (show_edges) {
  for (i in seq_len(nrow(edges)))
    cat(sprintf("%-22s -> %-22s %s\n", edges$from[i], edges$to[i], edges$names[i]))
}
