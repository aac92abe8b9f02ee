#!/usr/bin/env bash
# Builds a libFuzzer target with clang (ASan + UBSan), writes its seeds and
# runs it for SECONDS (0: only runs every seed once). Crash, leak,
# out-of-memory and timeout inputs land in fuzz/regressions/TARGET/, which the
# test suite replays; after a crash the fuzzer is restarted until the time is
# used up.
#
#   bash fuzz/run.sh decompress_container 600
set -euo pipefail

target=${1:?usage: fuzz/run.sh TARGET SECONDS}
seconds=${2:?usage: fuzz/run.sh TARGET SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
corpus="$root/fuzz/corpus-$target"
regressions="$root/fuzz/regressions/$target"
samples_dir="${QLV_CORPUS_DIR:-$root/../shared/corpus}"

[[ -f "$root/fuzz/$target.cpp" ]] || { echo "no fuzz target fuzz/$target.cpp" >&2; exit 2; }

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQLV_FUZZ=ON -DQLV_BUILD_MODULE=OFF -DQLV_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" "fuzz_$target" make_seeds

mkdir -p "$corpus" "$regressions"
# Real files as compression samples for the seeds: the shipped ones and the
# small files of the benchmark corpus.
sample_files=("$root"/data/*.json "$root"/data/*.ndjson)
if [[ -d "$samples_dir" ]]; then
  while IFS= read -r f; do sample_files+=("$f"); done \
    < <(find "$samples_dir" -maxdepth 1 -type f \( -name '*.json' -o -name '*.ndjson' \) -size -140k | sort)
fi
existing=()
for f in "${sample_files[@]}"; do [[ -f "$f" ]] && existing+=("$f"); done
"$build/fuzz/make_seeds" "$target" "$corpus" "${existing[@]}" ||
  echo "fuzz: the seed writer reported failures (above); fuzzing anyway"

# The engine maps large tables per call; the limits leave room for them while
# still catching an allocation driven by a hostile stored length.
limits=(-rss_limit_mb=8192 -malloc_limit_mb=4096)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
log_dir="$build/fuzz-logs"
mkdir -p "$log_dir"

if ((seconds == 0)); then
  # Only run every seed once: a quick check that the target builds and that
  # valid containers pass through it.
  log="$log_dir/$target-seeds.log"
  set +e
  "$build/fuzz/fuzz_$target" "$corpus" -runs=0 "${limits[@]}" -artifact_prefix="$build/" >"$log" 2>&1
  status=$?
  set -e
  grep -E 'INITED|ERROR|SUMMARY' "$log" || true
  echo "fuzz: $target ran its seeds with status $status"
  exit "$status"
fi

start=$(date +%s)
crashes=0
round=0
while true; do
  left=$((seconds - ($(date +%s) - start)))
  ((left > 0)) || break
  round=$((round + 1))
  log="$log_dir/$target-$round.log"
  echo "fuzz: $target round $round, ${left}s left (log: $log)"
  set +e
  "$build/fuzz/fuzz_$target" "$corpus" \
    -max_total_time="$left" -timeout=30 "${limits[@]}" \
    -artifact_prefix="$regressions/" -print_final_stats=1 -report_slow_units=1000000 >"$log" 2>&1
  status=$?
  set -e
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E 'ERROR|SUMMARY|artifact|stat::|Done [0-9]+ runs' "$log" | tail -n 12 || true
  if ((status == 0)); then
    break
  fi
  crashes=$((crashes + 1))
  echo "fuzz: $target stopped with status $status; input saved in $regressions/"
  ((crashes < 20)) || { echo "fuzz: too many faults, stopping" >&2; break; }
done

echo "fuzz: $target finished after $(($(date +%s) - start))s with $crashes fault(s)"
ls -1 "$regressions" | grep -v '^\.' || true
((crashes == 0))
