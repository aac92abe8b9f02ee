#!/usr/bin/env bash
# Installs the Debian 12 packages that a task needs (run as root); packages
# already present are left alone.
#
#   bash scripts/setup.sh [GROUP...]      default: every group
#
# Groups: build (the library and the Python module), test (C++ and Python
# tests, the pip install into a virtual environment, the progress display of
# qlv), fuzz (libFuzzer and the sanitizer runtimes), bench (the peer
# compressors of bench/bench.py).
set -euo pipefail

packages_of() {
  case $1 in
    build) echo build-essential cmake ninja-build pkgconf libzstd-dev libbrotli-dev zlib1g-dev python3-dev ;;
    test) echo libgtest-dev python3-pytest python3-setuptools python3-venv python3-pip python3-mypy python3-distributed python3-pandas ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    bench) echo zstd brotli xz-utils ;;
    *)
      echo "setup: unknown group '$1' (expected: build, test, fuzz, bench)" >&2
      return 1
      ;;
  esac
}

groups=("$@")
((${#groups[@]})) || groups=(build test fuzz bench)

packages=()
for group in "${groups[@]}"; do
  list=$(packages_of "$group")
  read -r -a more <<<"$list"
  packages+=("${more[@]}")
done

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all packages present (${groups[*]})"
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
