#!/usr/bin/env bash
# Builds and installs the package into a library folder (default: .lib),
# from a clean copy of the source so that the work tree stays free of
# build products and several installs can run side by side.
# Usage: tools/install.sh [--vignettes] [LIBDIR]
# With --vignettes the package is first built into a source tarball with its
# vignette (R CMD build; needs knitr, rmarkdown and pandoc, see
# tools/deps.sh vignette), which is then installed, so that vignette()
# finds the built vignette in LIBDIR.
set -eu
vignettes=no
if [ "${1:-}" = "--vignettes" ]; then vignettes=yes; shift; fi
top=$(cd "$(dirname "$0")/.." && pwd)
lib=${1:-$top/.lib}
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/Corvane"
(cd "$top" && tar --exclude=.git --exclude=.lib --exclude=out --exclude='*.o' \
  --exclude='*.so' --exclude=Corvane.Rcheck --exclude='*.tar.gz' -cf - .) |
  (cd "$work/Corvane" && tar -xf -)
src="$work/Corvane"
if [ "$vignettes" = yes ]; then
  # R CMD build installs the package into a library of its own to run the
  # vignette.
  (cd "$work" && R CMD build --no-manual Corvane) \
    > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
  src=$(ls "$work"/Corvane_*.tar.gz)
fi
R CMD INSTALL --no-test-load -l "$lib" "$src" > "$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2; exit 1; }
if [ "$vignettes" = yes ]; then echo "Corvane installed in $lib, with its vignette"; else echo "Corvane installed in $lib"; fi
