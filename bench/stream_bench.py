#!/usr/bin/env python3
"""Slice sizes of the .qlv stream, measured: ratio, speed and memory.

    PYTHONPATH=build/python python3 bench/stream_bench.py LOG --mode fast \\
        --slices 1,2,4,8,16 --procs 8 --whole --peers --json-cuts

For each slice size (MiB) it codes LOG as a stream, one slice per call on
--procs worker processes (at most 2 x procs slices in flight, written in
order), and prints the ratio, wall time, MiB/s, the parent's and the largest
worker's peak resident memory, and the parent's plus procs times the largest
worker's as a bound on the peak total. --whole codes LOG as one container in one call; --peers runs
zstd -19 -T8, xz -9 -T8 and brotli -q 11 on the same file; --json-cuts
rewrites the first 16 MiB of LOG as a JSON array, one element per line and
minified, and compares one container with slices, to show what cutting a
JSON document costs. Each measurement runs in a fresh process so that its
peak memory is its own. "fast" streams are decoded again and compared.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import io
import json
import os
import resource
import shlex
import subprocess
import sys
import tempfile
import time
from collections import deque
from pathlib import Path
from typing import Any, Deque, Dict, List, Optional

import _quillorant
from quillorant import stream

MiB = 1 << 20


def code(job: tuple[bytes, str]) -> bytes:
    piece, mode = job
    return _quillorant.compress(piece, mode)  # type: ignore[arg-type]


def peak_kib(who: int) -> int:
    return resource.getrusage(who).ru_maxrss


def run_stream(path: str, mode: str, slice_mib: float, procs: int) -> Dict[str, Any]:
    slice_size = int(slice_mib * MiB)
    out = tempfile.TemporaryFile()
    start = time.perf_counter()
    with open(path, "rb") as src, \
            concurrent.futures.ProcessPoolExecutor(procs) as pool:
        writer = stream.StreamWriter(out, slice_size)
        pending: Deque[tuple[concurrent.futures.Future[bytes], int]] = deque()
        for piece in stream.slices(src, slice_size):
            pending.append((pool.submit(code, (piece, mode)), len(piece)))
            while len(pending) >= 2 * procs:
                done, size = pending.popleft()
                writer.add(done.result(), size)
        while pending:
            done, size = pending.popleft()
            writer.add(done.result(), size)
        written = writer.close()
        members = max(len(writer.entries), 1)
    wall = time.perf_counter() - start
    if mode == "fast":
        out.seek(0)
        restored = hashlib_of_restored(out)
        with open(path, "rb") as src:
            assert restored == hashlib_of(src), "stream does not restore"
    return {"written": written, "wall": wall, "members": members,
            "parent_kib": peak_kib(resource.RUSAGE_SELF),
            "worker_kib": peak_kib(resource.RUSAGE_CHILDREN)}


def hashlib_of(f: Any) -> str:
    import hashlib
    h = hashlib.sha256()
    for block in iter(lambda: f.read(MiB), b""):
        h.update(block)
    return h.hexdigest()


def hashlib_of_restored(f: Any) -> str:
    import hashlib

    class Sink(io.RawIOBase):
        def __init__(self) -> None:
            self.h = hashlib.sha256()

        def write(self, b: Any) -> int:
            self.h.update(b)
            return len(b)

    sink = Sink()
    stream.decompress_stream(f, sink)  # type: ignore[arg-type]
    return sink.h.hexdigest()


def run_whole(path: str, mode: str) -> Dict[str, Any]:
    data = Path(path).read_bytes()
    start = time.perf_counter()
    written = len(_quillorant.compress(data, mode))  # type: ignore[arg-type]
    return {"written": written, "wall": time.perf_counter() - start,
            "members": 1, "parent_kib": peak_kib(resource.RUSAGE_SELF),
            "worker_kib": 0}


def run_peer(path: str, command: str) -> Dict[str, Any]:
    with tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        subprocess.run(shlex.split(command) + ["-c", path], stdout=out,
                       check=True)
        wall = time.perf_counter() - start
        written = out.seek(0, 2)
    return {"written": written, "wall": wall, "members": 1,
            "parent_kib": peak_kib(resource.RUSAGE_CHILDREN), "worker_kib": 0}


def measure(args: List[str]) -> Dict[str, Any]:
    """One measurement in a fresh interpreter."""
    done = subprocess.run([sys.executable, __file__, "--one", json.dumps(args)],
                          capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"measurement {args} failed:\n{done.stderr}")
    result: Dict[str, Any] = json.loads(done.stdout.splitlines()[-1])
    return result


def row(name: str, size: int, r: Dict[str, Any], procs: int) -> str:
    total = r["parent_kib"] + procs * r["worker_kib"]
    return (f"| {name} | {r['members']} | {size / r['written']:.2f}x | "
            f"{r['written']:,} | {r['wall']:.1f} s | {size / MiB / r['wall']:.2f} | "
            f"{r['parent_kib'] // 1024} | {r['worker_kib'] // 1024} | "
            f"{total // 1024} |")


HEAD = ("| coder | members | ratio | bytes | wall | MiB/s | parent MiB | "
        "largest worker MiB | peak total MiB |\n|---|---|---|---|---|---|---|---|---|")


def json_variants(path: str, folder: str) -> List[tuple[str, str]]:
    with open(path, "rb") as f:
        head = f.read(16 * MiB)
    lines = head[:head.rfind(b"\n") + 1].splitlines()
    made = []
    for name, sep, ends in (("array, one element per line", b",\n", (b"[\n", b"\n]\n")),
                            ("array, minified", b",", (b"[", b"]"))):
        out = os.path.join(folder, name.replace(" ", "_").replace(",", "") + ".json")
        Path(out).write_bytes(ends[0] + sep.join(lines) + ends[1])
        made.append((name, out))
    ndjson = os.path.join(folder, "same_lines.ndjson")
    Path(ndjson).write_bytes(b"\n".join(lines) + b"\n")
    return [("NDJSON, the same records", ndjson)] + made


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        kind, *rest = json.loads(sys.argv[2])
        if kind == "stream":
            print(json.dumps(run_stream(rest[0], rest[1], float(rest[2]), int(rest[3]))))
        elif kind == "whole":
            print(json.dumps(run_whole(rest[0], rest[1])))
        else:
            print(json.dumps(run_peer(rest[0], rest[1])))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file")
    ap.add_argument("--mode", default="fast", choices=["fast", "balanced", "max"])
    ap.add_argument("--slices", default="1,2,4,8,16", help="MiB, comma-separated")
    ap.add_argument("--procs", type=int, default=8)
    ap.add_argument("--serial", default="", help="slice sizes (MiB) to run again on 1 process")
    ap.add_argument("--whole", action="store_true", help="also one container of the file")
    ap.add_argument("--peers", nargs="?", const="zstd,xz,brotli", default="",
                    help="also these of zstd, xz and brotli (default: all three)")
    ap.add_argument("--json-cuts", action="store_true", help="cost of cutting a JSON document")
    args = ap.parse_args()
    size = os.path.getsize(args.file)
    print(f"{args.file}: {size:,} bytes, mode {args.mode}, {args.procs} processes, "
          f"{os.cpu_count()} cores\n")
    print(HEAD)
    for mib in [s for s in args.slices.split(",") if s]:
        r = measure(["stream", args.file, args.mode, mib, args.procs])
        print(row(f'"{args.mode}", slices of {mib} MiB, {args.procs} processes', size, r, args.procs), flush=True)
    for mib in [s for s in args.serial.split(",") if s]:
        r = measure(["stream", args.file, args.mode, mib, 1])
        print(row(f'"{args.mode}", slices of {mib} MiB, 1 process', size, r, 1), flush=True)
    if args.whole:
        r = measure(["whole", args.file, args.mode])
        print(row(f'"{args.mode}", one container, one call', size, r, 0), flush=True)
    peers = {"zstd": "zstd -19 -T8 -q", "xz": "xz -9 -T8", "brotli": "brotli -q 11"}
    for name in [p for p in args.peers.split(",") if p]:
        if name in peers:
            r = measure(["peer", args.file, peers[name]])
            command = peers[name]
            print(row(command, size, r, 0), flush=True)
    if args.json_cuts:
        with tempfile.TemporaryDirectory() as folder:
            print(f'\nCutting JSON: "{args.mode}", {args.procs} processes, the first 16 MiB of lines\n')
            print("| input | bytes | one container | slices of 1 MiB | slices of 4 MiB |\n|---|---|---|---|---|")
            for name, path in json_variants(args.file, folder):
                n = os.path.getsize(path)
                ratios = [n / measure(["whole", path, args.mode])["written"]] + \
                    [n / measure(["stream", path, args.mode, mib, args.procs])["written"]
                     for mib in ("1", "4")]
                print(f"| {name} | {n:,} | " + " | ".join(f"{x:.2f}x" for x in ratios) + " |",
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
