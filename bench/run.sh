#!/usr/bin/env bash
# Benchmark of the sampler driver against the straightforward reference
# driver (tests/native/reference_driver.cpp), on the two workloads of
# bench/workloads.R, with the floor of the unavoidable exp and log calls and
# the peak memory of a W2 run.  Prints the figures and writes
# bench/results.md.
# Usage: bench/run.sh LIBDIR
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:?usage: bench/run.sh LIBDIR}
lib=$(cd "$lib" && pwd)
cd "$top"
CORVANE_LIB="$lib" Rscript bench/bench.R
CORVANE_LIB="$lib" Rscript bench/registry.R
