#!/usr/bin/env bash
# Installs what the demo needs, builds the Python module and compresses the
# shipped sample file (or the file given) in every mode.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DQLV_BUILD_TESTS=OFF >/dev/null
ninja -C build _quillorant
echo
PYTHONPATH="$root/build/python" /usr/bin/python3 bench/demo.py "${1:-data/zeek-ntp-sample.ndjson}"
