# Small helpers of every layer of the package: no knowledge of a fit, so
# that any file can use them.

# `a`, or `b` when `a` is NULL.
`%||%` <- function(a, b) if (is.null(a)) b else a

# sweep(M, 2, v, op) without sweep's overhead: op between every column j of
# M and v[j], element by element.
.ptcm_by_col <- function(M, v, op) op(M, rep(v, each = nrow(M)))

# Per-row work over the distinct rows of a matrix M in blocks: `fun(r, k)`
# is called with the first rows `r` of a block of distinct rows (and their
# numbers `k` among the distinct rows), each block holding at most `budget`
# values when a row costs `size` values.  Returns the list of the blocks'
# results, in order, and the group (number of its distinct row) of every
# row of M.
.ptcm_by_distinct_rows <- function(M, size, budget, fun) {
  g <- .ptcm_row_groups(M)
  u <- g$first
  block <- max(1L, floor(budget / size))
  k <- split(seq_along(u), ceiling(seq_along(u) / block))
  list(parts = lapply(k, function(k) fun(u[k], k)), group = g$group)
}

# Groups of equal rows of a numeric matrix: group(n), the group of every
# row, numbered by first occurrence, and first, the first row of each group.
# Column by column, so that no key grows beyond the number of rows.
.ptcm_row_groups <- function(M) {
  n <- nrow(M)
  key <- rep(1, n)
  for (j in seq_len(ncol(M))) {
    col <- M[, j]
    code <- match(col, unique(col))
    key <- (key - 1) * max(code, 1L) + code
    key <- match(key, unique(key))
  }
  first <- which(!duplicated(key))
  list(group = match(key, key[first]), first = first)
}

# A data frame from a list of columns, keeping non-syntactic names and
# matrix columns.
.ptcm_columns_frame <- function(cols, n) {
  out <- structure(list(), names = character(0), row.names = seq_len(n),
                   class = "data.frame")
  for (v in names(cols)) out[[v]] <- cols[[v]]
  out
}

# A time for the labels: three significant digits with trailing zeros kept
# (40.0, 0.0500), four from 100 on (782, 150.4).
.ptcm_fmt_time <- function(t) {
  if (abs(t) >= 100) return(format(signif(t, 4L), trim = TRUE))
  formatC(t, digits = 3L, format = "fg", flag = "#")
}
