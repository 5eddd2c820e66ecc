#!/usr/bin/env bash
# Builds and installs the package into a library folder (default: .lib),
# from a clean copy of the source so that the work tree stays free of
# build products and several installs can run side by side.
# Usage: tools/install.sh [LIBDIR]
set -eu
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
R CMD INSTALL --no-test-load -l "$lib" "$work/Corvane" > "$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2; exit 1; }
echo "Corvane installed in $lib"
