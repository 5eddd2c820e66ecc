# Compares the draws of small fixed-length fits of every kind of data
# (tests/testthat/helper-identity.R) between two builds, bit for bit.
#
# Usage: Rscript tools/identity.R LIBDIR OUT.rds
#        Rscript tools/identity.R --compare A.rds B.rds
# The first form writes the draws of the package installed in LIBDIR; the
# second compares two such files and exits 1 on any difference.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[1] == "--compare") {
  a <- readRDS(args[2])
  b <- readRDS(args[3])
  ok <- TRUE
  for (k in union(names(a), names(b))) {
    same <- identical(a[[k]], b[[k]])
    cat(sprintf("%-10s %s\n", k, if (same) "identical" else "DIFFERENT"))
    ok <- ok && same
  }
  quit(status = if (ok) 0L else 1L)
}
if (length(args) != 2L) stop("usage: Rscript tools/identity.R LIBDIR OUT.rds")
.libPaths(c(normalizePath(args[1]), .libPaths()))
suppressPackageStartupMessages(library(Corvane))
top <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), ".."))
source(file.path(top, "tests", "testthat", "helper-identity.R"))
saveRDS(c(identity_fits(), identity_large_fits()), args[2])
cat("wrote", args[2], "\n")
