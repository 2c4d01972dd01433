#!/usr/bin/env bash
# R CMD check --as-cran of the built package, its vignette built and checked
# (no manual, no network). Fails on any ERROR or WARNING; NOTEs are reported
# but do not fail it. R CMD check's output closes with its Status line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mkdir -p "$1" && cd "$1" && pwd)"
rm -rf "$work"/pelivar* "$work/package"
# The package is compiled twice (to build the vignette, then by the check),
# JOBS (default 2) units at a time.
export MAKEFLAGS="-j${JOBS:-2}"
# Built from a copy of the package's files: R CMD build copies the whole
# folder before it drops what .Rbuildignore names, and the other stages of
# `make test` write into build/ meanwhile (a file that vanishes mid-copy
# fails the build).
package="$work/package"
mkdir -p "$package"
tar -C "$root" --exclude=./build --exclude=./.rlib --exclude=./.git \
  --exclude=./pelivar.Rcheck --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$package" -xf -
(cd "$work" && R CMD build --no-manual "$package" >build.log 2>&1) || {
  cat "$work/build.log"; exit 1; }
tarball="$(ls "$work"/pelivar_*.tar.gz)"
export _R_CHECK_CRAN_INCOMING_=false
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_FORCE_SUGGESTS_=false
export _R_CHECK_SYSTEM_CLOCK_=false
status=0
(cd "$work" && R CMD check --as-cran --no-manual "$tarball") || status=$?
log="$work/pelivar.Rcheck/00check.log"
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "R CMD check failed; see $log" >&2
  exit 1
fi
