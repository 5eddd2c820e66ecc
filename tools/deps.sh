#!/usr/bin/env bash
# Installs the Debian packages a target needs, when they are missing.
# Usage: tools/deps.sh GROUP...   (groups: base, vignette, check, memcheck)
# As root it runs apt-get; otherwise it prints the command to run.
set -eu
pkgs=()
for group in "$@"; do
  case "$group" in
    base) pkgs+=(r-base-dev r-cran-testthat r-cran-survival r-cran-future r-cran-parallelly
                 r-cran-future.apply r-cran-progressr r-cran-posterior r-cran-coda r-cran-boot
                 r-cran-withr r-cran-loo r-cran-generics r-cran-bayesplot
                 r-cran-ggplot2 r-cran-rstantools r-cran-relsurv) ;;
    vignette) pkgs+=(r-cran-knitr r-cran-rmarkdown pandoc) ;;
    check) pkgs+=(r-cran-knitr r-cran-rmarkdown pandoc r-cran-roxygen2 qpdf) ;;
    memcheck) pkgs+=(valgrind) ;;
    *) echo "tools/deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Missing Debian packages. Run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
