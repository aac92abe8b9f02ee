#!/usr/bin/env bash
# Installs what building, testing, fuzzing and benchmarking need on a Debian 12
# machine (run as root). Does nothing when every package is already present.
set -euo pipefail

PACKAGES=(
  # build and tests
  build-essential cmake ninja-build pkgconf
  libzstd-dev libbrotli-dev zlib1g-dev
  python3-dev libgtest-dev python3-pytest
  # libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
  # peer compressors of the benchmark
  zstd brotli xz-utils
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "setup: must run as root to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
