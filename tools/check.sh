#!/usr/bin/env bash
# Builds the source tarball from a clean copy of the work tree and runs
# R CMD check on it in a temporary folder; the work tree stays untouched.
# Usage: tools/check.sh [OUTDIR]   (OUTDIR keeps the tarball and Corvane.Rcheck;
#                                   default: a temporary folder that is removed)
# Exit status: 0 when the check ends with no ERROR and no WARNING.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ge 1 ]; then
  mkdir -p "$1"
  work=$(cd "$1" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/src"
(cd "$top" && tar --exclude=.git --exclude=.lib --exclude=out --exclude='*.o' \
  --exclude='*.so' --exclude=Corvane.Rcheck --exclude='*.tar.gz' --exclude=src/Makevars \
 -cf - .) |
  (cd "$work/src" && tar -xf -)

cd "$work"
# The check looks up the dependency graph in a package repository; point it
# at an empty local one, so that it needs no network.
mkdir -p repo/src/contrib
: > repo/src/contrib/PACKAGES
printf 'options(repos = c(CRAN = "file://%s/repo"))\n' "$work" > Rprofile
export R_PROFILE_USER="$work/Rprofile"

echo "== R CMD build"
R CMD build --no-manual src > build.log 2>&1 || { cat build.log >&2; exit 1; }
tarball=$(ls -t Corvane_*.tar.gz | head -n 1)
echo "   $tarball"

echo "== R CMD check --no-manual $tarball"
status=0
_R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual "$tarball" > check.log 2>&1 || status=$?
grep -v -e '\.\.\. OK$' -e '^\* using' check.log || true
log=Corvane.Rcheck/00check.log
if [ "$status" -ne 0 ] || grep -q '^\* .*\.\.\. *\(ERROR\|WARNING\)' "$log" ||
   grep -q '^Status:.*\(ERROR\|WARNING\)' "$log"; then
  echo "---- full check log:" >&2
  cat "$log" >&2
  exit 1
fi
echo "== check passed (no ERROR, no WARNING); NOTEs are explained in the README"
