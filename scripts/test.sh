#!/usr/bin/env bash
# The whole test run (what CI calls): the release build with -Werror and every
# C++ and Python test, the type stubs checked with mypy against that module,
# the same C++ tests built with clang, the C++ tests
# again under AddressSanitizer + UBSan, the fuzz targets over their seeds, the
# wheel built from the source distribution and installed with pip into a fresh
# virtual environment with its smoke test and stubtest, `pip install -e .`, and the module built for CPython 3.9 with its smoke test. Every stage
# runs; the exit status is non-zero when any of them failed. Skipped tests
# are listed with their reasons.
#
# The corpus tests run when QLV_CORPUS_DIR names the benchmark corpus folder;
# without it they are reported as skipped. The CPython 3.9 interpreter is
# $QLV_PYTHON39, else pyenv's 3.9, else python3.9 on PATH.
#
# Tests labelled no_sanitize are left out of the sanitizer stage (for tests
# that are too slow there); QLV_SANITIZE_EXCLUDE adds a name regex to skip.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
began_all=$SECONDS

# Engine tests reserve 3 processor slots each, so at most two of them (about
# 2.4 GiB mapped per coding call) run at once.
CTEST_JOBS=6
CTEST_TIMEOUT=1200

bash scripts/setup.sh build test fuzz

# Every skipped test of the last ctest run in build folder $1, with its reason
# (GoogleTest prints it after "...: Skipped", pytest -rs as "SKIPPED [n] ...").
report_skips() {
  local log=$1/Testing/Temporary/LastTest.log
  [[ -f "$log" ]] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; next }
    /: Skipped$/ { if ((getline reason) > 0) print "skipped: " name ": " reason; next }
    /^SKIPPED \[[0-9]+\] / { sub(/^SKIPPED \[[0-9]+\] /, ""); print "skipped: " name ": " $0 }
  ' "$log"
}

ctest_in() {
  local dir=$1
  shift
  local status=0
  (cd "$dir" && ctest -j"$CTEST_JOBS" --timeout "$CTEST_TIMEOUT" --output-on-failure "$@") || status=$?
  report_skips "$dir"
  return $status
}

stage_release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DQLV_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS=-Werror || return 1
  ninja -C build || return 1
  ctest_in build
}

# The type stub python/_quillorant-stubs/__init__.pyi against the module of
# the release build: stubtest compares names, parameters and defaults; the
# correct use in tests/typing/ runs against the module and passes mypy
# --strict, and every call marked wrong there is refused with its message;
# the package quillorant passes mypy --strict on the same types and stubtest
# on its inline hints, and the reader of doc/reader/ passes mypy --strict.
stage_type_stubs() {
  local stubs status=0
  ninja -C build _quillorant || return 1
  stubs=$(mktemp -d "${TMPDIR:-/tmp}/qlv-stubs.XXXXXX") || return 1
  cp python/_quillorant-stubs/__init__.pyi "$stubs/_quillorant.pyi" &&
    (cd "$stubs" && MYPYPATH=$stubs PYTHONPATH=$root/build/python /usr/bin/python3 -m mypy.stubtest _quillorant) &&
    PYTHONPATH=build/python /usr/bin/python3 tests/typing/usage_ok.py &&
    MYPYPATH=$stubs:$root/python /usr/bin/python3 tests/typing/check_usage.py tests/typing/usage_ok.py tests/typing/usage_wrong.py &&
    MYPYPATH=$stubs /usr/bin/python3 -m mypy --strict --cache-dir=/dev/null python/quillorant &&
    MYPYPATH=$stubs:$root/python PYTHONPATH=$root/build/python stubtest_package /usr/bin/python3 &&
    /usr/bin/python3 -m mypy --strict --cache-dir=/dev/null doc/reader ||
    status=1
  rm -rf "$stubs"
  return $status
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

# The release configuration built with clang, and the C++ tests run on it:
# under clang the GRU takes its plain vector code (g++ builds the x86 asm
# forms), so the stream digests and the GRU's bit-for-bit tests check that
# code here. The exhaustive scan of the exponential and the corpus runs are
# left to the g++ stage: once per run is enough.
stage_clang() {
  CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLV_BUILD_MODULE=OFF \
    -DQLV_BUILD_TESTS=ON -DCMAKE_CXX_FLAGS=-Werror || return 1
  ninja -C build-clang || return 1
  ctest_in build-clang -E 'GruExpExhaustive|Corpus'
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

# Runs every smoke test in tests/smoke/ with interpreter $1 from folder $2.
run_smoke_tests() {
  local python=$1 folder=$2 file
  for file in "$root"/tests/smoke/*.py; do
    echo "smoke: $file"
    (cd "$folder" && "$python" "$file") || return 1
  done
}

# stubtest of the module's stub and of the package's hints, run by
# interpreter $1 from the folder /, against what that interpreter imports;
# MYPYPATH (when set by the caller) adds stubs and sources;
# tests/typing/stubtest_allowlist.txt lists what
# mypy 1.0's stubtest misreads in a package with inline types.
stubtest_package() {
  (cd / && "$1" -m mypy.stubtest --mypy-config-file "$root/pyproject.toml" \
    --allowlist "$root/tests/typing/stubtest_allowlist.txt" _quillorant quillorant)
}

# The module as a user installs it (README): the source distribution
# (MANIFEST.in) is built, then a wheel from it alone (no build isolation,
# nothing downloaded), which pip installs into the fresh virtual environment
# $1; from outside the source tree it imports from there, passes the smoke
# tests and stubtest. $2 is a scratch folder.
install_into_venv() {
  local venv=$1 dist=$2 archives
  /usr/bin/python3 setup.py -q sdist -d "$dist/sdist" || return 1
  archives=("$dist"/sdist/*.tar.gz)
  ((${#archives[@]} == 1)) || return 1
  PIP_DISABLE_PIP_VERSION_CHECK=1 /usr/bin/python3 -m pip wheel -q --no-build-isolation --no-deps --no-index \
    -w "$dist/wheel" "${archives[0]}" || return 1
  /usr/bin/python3 -m venv --system-site-packages "$venv" || return 1
  PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" install -q --no-index "$dist"/wheel/*.whl || return 1
  (cd / && "$venv/bin/python" -c '
import importlib.metadata, sys
import _quillorant, quillorant
for module in (_quillorant, quillorant):
    if not module.__file__.startswith(sys.prefix):
        sys.exit(module.__name__ + " imported from " + module.__file__ + ", not from the virtual environment")
# A machine without network must be able to install it: no dependency.
required = importlib.metadata.requires("quillorant") or []
if required:
    sys.exit("quillorant requires " + ", ".join(required))
') || return 1
  run_smoke_tests "$venv/bin/python" / && stubtest_package "$venv/bin/python"
}

# `pip install -e .` into the fresh virtual environment $1: the package works
# and mypy --strict finds it and the module's stub from outside the tree, and
# the tree gains no file that git does not ignore.
editable_install() {
  local venv=$1 before after
  before=$(git status --porcelain) || return 1
  /usr/bin/python3 -m venv --system-site-packages "$venv" || return 1
  PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/pip" install -q --no-build-isolation --no-index -e "$root" || return 1
  after=$(git status --porcelain) || return 1
  if [[ "$before" != "$after" ]]; then
    echo "pip install -e left files in the tree:"
    diff <(echo "$before") <(echo "$after")
    return 1
  fi
  (cd / && "$venv/bin/python" "$root/tests/typing/usage_ok.py") &&
    (cd / && "$venv/bin/python" -m mypy --strict --cache-dir=/dev/null "$root/tests/typing/usage_ok.py")
}

stage_pip_install() {
  local scratch status=0
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/qlv-venv.XXXXXX") || return 1
  install_into_venv "$scratch/venv" "$scratch" || status=1
  editable_install "$scratch/editable" || status=1
  rm -rf "$scratch"
  return $status
}

# A CPython 3.9 with its headers: $QLV_PYTHON39, pyenv's 3.9, python3.9 on PATH.
find_python39() {
  local candidates=() candidate
  [[ -n "${QLV_PYTHON39:-}" ]] && candidates+=("$QLV_PYTHON39")
  if command -v pyenv >/dev/null; then
    local pyenv_root
    if pyenv_root=$(pyenv root 2>/dev/null); then
      for candidate in "$pyenv_root"/versions/3.9*/bin/python3.9; do candidates+=("$candidate"); done
    fi
  fi
  candidate=$(command -v python3.9 || true)
  [[ -n "$candidate" ]] && candidates+=("$candidate")
  for candidate in "${candidates[@]}"; do
    [[ -x "$candidate" ]] || continue
    if "$candidate" -c 'import os, sys, sysconfig; sys.exit(sys.version_info[:2] != (3, 9) or not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

stage_python39() {
  local py39=$1
  echo "python3.9: $py39"
  cmake -S . -B build-py39 -G Ninja -DCMAKE_BUILD_TYPE=Release -DQLV_BUILD_TESTS=OFF -DPython3_EXECUTABLE="$py39" ||
    return 1
  ninja -C build-py39 _quillorant || return 1
  (export PYTHONPATH="$root/build-py39/python" && run_smoke_tests "$py39" "$root")
}

passed=0
failed=()
not_run=()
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

if [[ -n "${QLV_CORPUS_DIR:-}" ]]; then
  echo "corpus: $QLV_CORPUS_DIR"
else
  echo "corpus: QLV_CORPUS_DIR not set, the corpus tests are skipped"
fi

run_stage "release build (-Werror) and tests" stage_release
run_stage "type stubs (stubtest and mypy)" stage_type_stubs
run_stage "clang release build and C++ tests" stage_clang
run_stage "sanitizer build and C++ tests" stage_sanitize
run_stage "fuzz targets over their seeds" stage_fuzz_seeds
run_stage "pip install into a virtual environment and smoke test" stage_pip_install
if py39=$(find_python39); then
  run_stage "CPython 3.9 module and smoke test" stage_python39 "$py39"
else
  not_run+=("CPython 3.9 module (no python3.9 with headers: set QLV_PYTHON39, or install one with pyenv)")
  echo
  echo "=== CPython 3.9 module: not run, no python3.9 with headers found"
fi

echo
if ((${#failed[@]})); then
  echo "failed stages: ${failed[*]}"
fi
summary="stages: $passed passed, ${#failed[@]} failed"
if ((${#not_run[@]})); then
  summary+=", ${#not_run[@]} not run: ${not_run[*]}"
fi
echo "$summary; total $((SECONDS - began_all))s"
((${#failed[@]} == 0))
