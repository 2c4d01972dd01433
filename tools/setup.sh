#!/usr/bin/env bash
# Installs the system packages that building and testing pelivar needs, on a
# Debian machine. Does nothing when everything is already there.
set -euo pipefail

packages=(
  r-base-core r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-testthat
  cmake make g++ libgtest-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing system packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "pelivar needs these Debian packages and cannot install them without root: ${missing[*]}" >&2
  exit 1
fi
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
