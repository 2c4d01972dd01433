#!/usr/bin/env bash
# Configures and builds the C++ core and its tests with CMake in the build
# folder given, then runs them with ctest; extra arguments are CMake options
# (the sanitizer build passes -DPELIVAR_SANITIZE=ON).
#   tools/cpp-test.sh BUILD_DIR JOBS [CMAKE_OPTION...]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$1"
jobs="$2"
shift 2
# The build runs its own JOBS compilers, whatever make called this script.
unset MAKEFLAGS MFLAGS

cmake -S "$root" -B "$build_dir" "$@"
cmake --build "$build_dir" -j "$jobs"
cd "$build_dir"
ctest --output-on-failure -j "$jobs"
