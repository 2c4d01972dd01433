#!/usr/bin/env bash
# Installs the Debian packages that building, testing and documenting pelivar
# need, and only those that are missing: when all are there it prints nothing.
# Otherwise it prints one line with the outcome; apt-get's output goes to
# $PELIVAR_LOGS/setup.log (by default build/logs/setup.log) and its relevant
# part is printed only when the installation fails. Runs apt-get directly as
# root (as CI does), through sudo otherwise.
#   tools/setup.sh [bench]
#     bench: also the packages that the benchmarks compare pelivar with
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  # the build, the C++ and R test suites, valgrind, child R processes in tests
  r-base-core r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-testthat
  cmake make g++ libgtest-dev valgrind r-cran-callr
  # many independent fits, progress reports, the vignette
  r-cran-future.apply r-cran-progressr r-cran-knitr r-cran-rmarkdown pandoc
  # R CMD check --as-cran of the vignette (PDF size checks)
  qpdf
  # comparisons with glasso
  r-cran-glasso
)
case "${1:-}" in
  "") ;;
  bench) packages+=(r-cran-huge r-cran-psych r-cran-hmisc) ;;
  *) echo "usage: tools/setup.sh [bench]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "pelivar needs these Debian packages and cannot install them without root: ${missing[*]}" >&2
  exit 1
fi

# The package lists are refreshed first: on a fresh machine they may be empty.
log="${PELIVAR_LOGS:-$root/build/logs}/setup.log"
bash "$root/tools/stage.sh" "installing system packages (${missing[*]})" "$log" -- \
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive bash -c \
  'apt-get update && apt-get install -y --no-install-recommends "$@"' apt-get "${missing[@]}"
