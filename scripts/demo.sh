#!/usr/bin/env bash
# Installs what the demo needs, builds the Python module and compresses the
# shipped sample file (or the file given) in every mode, then with the
# command qlv (python3 -m quillorant) in a scratch folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh build
# A build folder that exists keeps its settings (its tests among them).
settings=(-DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 -DQLV_BUILD_TESTS=OFF)
[[ -f build/CMakeCache.txt ]] && settings=()
cmake -S . -B build -G Ninja "${settings[@]}" >/dev/null
ninja -C build _quillorant
sample=$(realpath "${1:-data/zeek-ntp-sample.ndjson}")
echo
PYTHONPATH="$root/build/python" /usr/bin/python3 bench/demo.py "$sample"

# The command, as `pip install .` installs it (here from the build folder).
qlv() { PYTHONPATH="$root/build/python" /usr/bin/python3 -m quillorant "$@"; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qlv-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
name=$(basename "$sample")
cp -p "$sample" "$scratch/$name"
cd "$scratch"
show() {
  echo
  echo "\$ $*"
  "$@"
}
echo
echo "== the command qlv, in $scratch"
show qlv -v -m max "$name"
show qlv -l "$name.qlv"
show qlv -t -v "$name.qlv"
show mv "$name" "$name.orig"
show qlv -v -d --rm "$name.qlv"
show cmp "$name" "$name.orig"
show ls -l
