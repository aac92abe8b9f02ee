"""Address space against resident memory of one compress + decompress call,
per mode and input size, each measured in a fresh interpreter.

Usage:
  PYTHONPATH=build/python /usr/bin/python3 bench/address_space.py [FILE]
      [--modes fast,balanced,max] [--sizes 387,16384,262144,1200000]

The input of each size is FILE (default: data/zeek-ntp-sample.ndjson) repeated
and cut to that many bytes. For each mode and size the script prints the
process's VmPeak (the most address space it ever mapped, which `ulimit -v`
limits) and VmHWM (the most resident memory), interpreter included, and
the same figures of an interpreter that only imported the module.
"""

import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = """
import sys, _quillorant as q
mode, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if mode != "none":
    base = open(path, "rb").read()
    data = (base * (size // len(base) + 1))[:size]
    assert q.decompress(q.compress(data, mode)) == data
status = dict(line.split(":", 1) for line in open("/proc/self/status"))
print(int(status["VmPeak"].split()[0]) // 1024, int(status["VmHWM"].split()[0]) // 1024)
"""


def measure(mode: str, size: int, path: str) -> "tuple[int, int]":
    done = subprocess.run([sys.executable, "-c", CHILD, mode, str(size), path], capture_output=True, check=True,
                          text=True)
    peak, resident = done.stdout.split()
    return int(peak), int(resident)


def main() -> None:
    options = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    options.add_argument("file", nargs="?", default=os.path.join(ROOT, "data", "zeek-ntp-sample.ndjson"))
    options.add_argument("--modes", default="fast,balanced,max")
    options.add_argument("--sizes", default="387,16384,262144,1200000")
    arguments = options.parse_args()
    peak, resident = measure("none", 0, arguments.file)
    print(f"interpreter and module alone: address space {peak:,} MiB, resident {resident:,} MiB")
    print(f"{'mode':<10}{'input bytes':>12}{'address space (VmPeak)':>26}{'resident (VmHWM)':>20}")
    for mode in arguments.modes.split(","):
        for size in (int(text) for text in arguments.sizes.split(",")):
            peak, resident = measure(mode, size, arguments.file)
            print(f"{mode:<10}{size:>12,}{peak:>22,} MiB{resident:>16,} MiB")


if __name__ == "__main__":
    main()
