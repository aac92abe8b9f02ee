#!/usr/bin/env python3
"""Prints the SHA-256 of the container of every input file in every chosen
mode, so that a change meant to leave every coded bit alone can be checked:
run it before and after, and diff the two outputs.

    PYTHONPATH=build/python python3 bench/container_digests.py [--modes fast,max] \
        [--max-bytes N] PATH...

A PATH may be a file or a folder (its files, sorted, not recursed). Files
larger than --max-bytes (per mode: --max-bytes-balanced for "balanced") are
left out, and the line says so.
"""

import argparse
import hashlib
import os
import sys

import _quillorant


def inputs(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                if os.path.isfile(full) and not name.startswith("LICENSE") and not name.endswith(".md"):
                    yield full
        else:
            yield path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--modes", default="fast,max,balanced")
    parser.add_argument("--max-bytes", type=int, default=1 << 40)
    parser.add_argument("--max-bytes-balanced", type=int, default=150_000)
    parser.add_argument("--formats", default="auto", help="comma-separated format words")
    args = parser.parse_args()
    for path in inputs(args.paths):
        data = open(path, "rb").read()
        for mode in args.modes.split(","):
            limit = args.max_bytes_balanced if mode == "balanced" else args.max_bytes
            for fmt in args.formats.split(","):
                label = f"{os.path.basename(path)} {mode} {fmt}"
                if len(data) > limit:
                    print(f"{label} skipped ({len(data)} bytes)", flush=True)
                    continue
                packed = _quillorant.compress(data, mode=mode, format=fmt)
                print(f"{label} {len(packed)} {hashlib.sha256(packed).hexdigest()}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
