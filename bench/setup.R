# The set-up shared by the driver benchmarks (bench/bench.R,
# bench/registry.R): the library installed in CORVANE_LIB (`lib`), the
# workloads, and the straightforward reference driver, built.
lib <- Sys.getenv("CORVANE_LIB")
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Corvane))
source("tests/native/reference_driver.R")
source("bench/workloads.R")
invisible(rd_build("tests/native/reference_driver.cpp"))
