#!/usr/bin/env bash
# Installs the package from a copy of the source tree into a project-local R
# library, so that object files never land in the working tree and several
# builds can run side by side.
#   tools/install.sh BUILD_DIR LIBRARY_DIR
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$1"
library_dir="$2"
source_copy="$build_dir/source/pelivar"

rm -rf "$source_copy"
mkdir -p "$source_copy" "$library_dir"
(cd "$root" && tar --exclude=./build --exclude=./.rlib --exclude=./.git \
  --exclude='*.o' --exclude='*.so' -cf - .) | tar -xf - -C "$source_copy"
# The compiler runs JOBS (default 2) units at a time.
export MAKEFLAGS="-j${JOBS:-2}"
R CMD INSTALL --no-multiarch -l "$library_dir" "$source_copy"
