#!/usr/bin/env bash
# The whole test run (what CI calls): the release build with every C++ and
# Python test, the C++ tests again under AddressSanitizer + UBSan, the fuzz
# targets over their seeds, and the module built for CPython 3.9 with its
# smoke test. Every stage runs; the
# exit status is non-zero when any of them failed.
#
# Tests labelled no_sanitize are left out of the sanitizer stage (for tests
# that are too slow there); QLV_SANITIZE_EXCLUDE adds a name regex to skip.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Engine tests reserve 3 processor slots each, so at most two of them (about
# 2.4 GiB mapped per coding call) run at once.
CTEST_JOBS=6
CTEST_TIMEOUT=1200

bash scripts/setup.sh

ctest_in() {
  local dir=$1
  shift
  (cd "$dir" && ctest -j"$CTEST_JOBS" --timeout "$CTEST_TIMEOUT" --output-on-failure "$@")
}

stage_release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 || return 1
  ninja -C build || return 1
  ctest_in build
}

stage_sanitize() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQLV_SANITIZE=ON -DQLV_BUILD_MODULE=OFF ||
    return 1
  ninja -C build-asan || return 1
  local args=(-LE no_sanitize)
  if [[ -n "${QLV_SANITIZE_EXCLUDE:-}" ]]; then
    args+=(-E "$QLV_SANITIZE_EXCLUDE")
  fi
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    ctest_in build-asan "${args[@]}"
}

# A CPython 3.9 with its headers: pyenv's, or any python3.9 on PATH.
find_python39() {
  local candidate
  for candidate in /root/.pyenv/versions/3.9.18/bin/python3.9 "$(command -v python3.9 || true)"; do
    [[ -n "$candidate" && -x "$candidate" ]] || continue
    if "$candidate" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

stage_python39() {
  local py39=$1
  cmake -S . -B build-py39 -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLV_BUILD_TESTS=OFF -DPython3_EXECUTABLE="$py39" ||
    return 1
  ninja -C build-py39 || return 1
  local smoke=(tests/smoke/*.py)
  if [[ ! -e "${smoke[0]}" ]]; then
    echo "python3.9: module built; no smoke test in tests/smoke/ yet"
    return 0
  fi
  local file
  for file in "${smoke[@]}"; do
    echo "python3.9: $file"
    PYTHONPATH="$root/build-py39/python" "$py39" "$file" || return 1
  done
}

# Every libFuzzer target built with clang and run once over its seeds
# (fuzz/run.sh TARGET 0): the targets keep building and valid containers of
# every flag combination pass through them under the sanitizers.
stage_fuzz_seeds() {
  local source
  for source in fuzz/*.cpp; do
    bash fuzz/run.sh "$(basename "$source" .cpp)" 0 || return 1
  done
}

passed=0
failed=()
run_stage() {
  local name=$1
  shift
  echo
  echo "=== $name"
  local began=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "=== $name: ok ($((SECONDS - began))s)"
  else
    failed+=("$name")
    echo "=== $name: FAILED ($((SECONDS - began))s)"
  fi
}

run_stage "release build and tests" stage_release
run_stage "sanitizer build and C++ tests" stage_sanitize
run_stage "fuzz targets over their seeds" stage_fuzz_seeds
if py39=$(find_python39); then
  run_stage "CPython 3.9 module and smoke test" stage_python39 "$py39"
else
  echo "=== no CPython 3.9 with headers found: 3.9 module stage skipped"
fi

echo
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
fi
echo "stages: $passed passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
