#!/usr/bin/env python3
"""quillorant.open() on a large file: memory while writing, seeking to the end.

    PYTHONPATH=build/python python3 bench/open_bench.py LOG [--method fast]
        [--sizes 64M,256M] [--workers N]

For each size it writes the first SIZE bytes of LOG through
quillorant.open(OUT, "wb") in writes of 1 MiB, in a fresh process, and
prints the time and that process's peak resident memory (with --workers, the
largest worker's too), so that the peaks of two sizes show whether memory
grows with the input. `qlv -d -c` then restores each output, compared with
SIZE bytes of LOG by SHA-256. On the largest output it times reading
everything through open(), and opening it again to read one KiB after
seek(): the last, and one in the middle (in a whole member), each the best
of three runs in a fresh process.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import time

UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
PIECE = 1 << 20

WRITE = """
import resource, sys, time, quillorant
log, out, size, method, workers = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
start = time.perf_counter()
with open(log, "rb") as source, quillorant.open(out, "wb", method=method,
                                               workers=int(workers) if workers != "0" else None) as sink:
    left = size
    while left:
        piece = source.read(min(left, 1 << 20))
        if not piece:
            break
        sink.write(piece)
        left -= len(piece)
seconds = time.perf_counter() - start
own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
workers = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(seconds, own, workers)
"""

READ_ALL = """
import sys, time, quillorant
start = time.perf_counter()
with quillorant.open(sys.argv[1]) as data:
    while data.read(1 << 20):
        pass
print(time.perf_counter() - start)
"""

READ_KIB = """
import sys, time, quillorant
start = time.perf_counter()
with quillorant.open(sys.argv[1]) as data:
    data.seek(int(sys.argv[2]), int(sys.argv[3]))
    assert len(data.read(1024)) == 1024
print(time.perf_counter() - start)
"""


def size_of(text: str) -> int:
    unit = text[-1:].upper() if text[-1:].upper() in UNITS else ""
    return int(text[:len(text) - len(unit)]) * UNITS[unit]


def run(script: str, *arguments: str) -> list[float]:
    done = subprocess.run([sys.executable, "-c", script, *arguments], check=True, capture_output=True, text=True)
    return [float(word) for word in done.stdout.split()]


def digest_of_prefix(path: str, size: int) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        left = size
        while left:
            piece = source.read(min(left, PIECE))
            if not piece:
                break
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest()


def restored_digest(path: str) -> str:
    digest = hashlib.sha256()
    with subprocess.Popen([sys.executable, "-m", "quillorant", "-d", "-c", path], stdout=subprocess.PIPE) as qlv:
        assert qlv.stdout is not None
        for piece in iter(lambda: qlv.stdout.read(PIECE), b""):  # type: ignore[union-attr]
            digest.update(piece)
    if qlv.returncode:
        raise SystemExit(f"qlv -d failed on {path}: status {qlv.returncode}")
    return digest.hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log")
    parser.add_argument("--method", default="fast", choices=["fast", "balanced", "max"])
    parser.add_argument("--sizes", default="64M,256M")
    parser.add_argument("--workers", type=int, default=0)
    args = parser.parse_args()
    sizes = [min(size_of(word), os.path.getsize(args.log)) for word in args.sizes.split(",")]
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(args.log))) as scratch:
        print(f"writing through open(..., 'wb', method={args.method!r}, workers={args.workers or None}):")
        for size in sizes:
            out = os.path.join(scratch, f"{size}.qlv")
            seconds, own, workers = run(WRITE, args.log, out, str(size), args.method, str(args.workers))
            same = restored_digest(out) == digest_of_prefix(args.log, size)
            worker_peak = f", largest worker {workers / 1024:.0f} MiB" if args.workers else ""
            print(f"  {size / 2**20:7.1f} MiB -> {os.path.getsize(out) / 2**20:6.1f} MiB in {seconds:6.2f} s "
                  f"({size / 2**20 / seconds:6.1f} MiB/s), peak RSS {own / 1024:.0f} MiB{worker_peak}; "
                  f"qlv -d restores it: {'yes' if same else 'NO'}")
            if not same:
                return 1
        whole = min(run(READ_ALL, out)[0] for _ in range(3))
        print(f"reading {size / 2**20:.1f} MiB through open(): all of it {whole:.3f} s")
        for name, offset, whence in [("the last KiB", -1024, 2), ("a KiB in the middle", size // 2, 0)]:
            seconds = min(run(READ_KIB, out, str(offset), str(whence))[0] for _ in range(3))
            print(f"  {name}, after seek(): {seconds:.4f} s ({seconds / whole:.4f} of all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
