#!/usr/bin/env python3
"""Random mutations of .qlv streams against the stream readers.

    PYTHONPATH=build/python python3 fuzz/stream_index.py SECONDS [--seed N]

Builds a few streams and concatenations with the module, then mutates them
(bits flipped, fields set to edge values, cuts, repeats, splices; the index
CRC-32 resealed half the time so that the damage reaches the later checks)
and reads each mutant from its index and in order, decoding the members. The
readers may only succeed or raise StreamError; anything else is a fault: the
input is written to stream-index-crash-SEED-N.qlv and the run exits 1.
"""

from __future__ import annotations

import argparse
import io
import json
import random
import struct
import sys
import time
import traceback
import zlib
from pathlib import Path
from typing import Callable, List, Optional

import _quillorant
from quillorant import stream

EDGES = [0, 1, 2, 15, 16, 31, 32, 33, 255, 1 << 20, (1 << 31) - 1, 1 << 32,
         (1 << 63) - 1, 1 << 63, (1 << 64) - 1]


def seed_inputs() -> List[bytes]:
    rng = random.Random(0)
    lines = b"".join(json.dumps({"n": i, "w": rng.choice(["ab", "cd", "efg"]),
                                 "x": rng.random()}).encode() + b"\n"
                     for i in range(120))
    made = []
    for slice_size, data in ((700, lines), (2000, lines), (300, lines[:1500]),
                             (64, b"[" + b",".join([b'{"a":[1,2]}'] * 30) + b"]")):
        out = io.BytesIO()
        stream.compress_stream(io.BytesIO(data), out, slice_size)
        made.append(out.getvalue())
    container = _quillorant.compress(lines[:200], "fast")
    made += [made[0] + made[2], container + made[2], made[2] + container]
    return made


def reseal(data: bytes) -> bytes:
    """Recomputes the footer's CRC-32 as a careful forger would."""
    if len(data) < stream.FOOTER_SIZE + stream.INDEX_HEAD_SIZE:
        return data
    count = struct.unpack_from("<Q", data, len(data) - stream.FOOTER_SIZE)[0]
    index_len = stream.INDEX_HEAD_SIZE + stream.ENTRY_SIZE * count
    if index_len + stream.FOOTER_SIZE > len(data):
        return data
    start = len(data) - stream.FOOTER_SIZE - index_len
    crc = zlib.crc32(data[len(data) - 32:len(data) - 8],
                     zlib.crc32(data[start:len(data) - 32]))
    return data[:-8] + struct.pack("<I", crc) + data[-4:]


def mutate(rng: random.Random, data: bytes, others: List[bytes]) -> bytes:
    b = bytearray(data)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        if not b:
            break
        kind = rng.randrange(7)
        at = rng.randrange(len(b))
        if kind == 0:
            b[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            b[at] = rng.choice([0, 0xFF, 0x51, rng.randrange(256)])
        elif kind == 2 and len(b) >= 8:
            # a u64 field of the header, index or footer, near the end or start
            at = rng.choice([8, len(b) - 32, len(b) - 24, len(b) - 16,
                             rng.randrange(len(b) - 7)])
            struct.pack_into("<Q", b, min(max(at, 0), len(b) - 8),
                             rng.choice(EDGES + [len(b)]))
        elif kind == 3:
            del b[rng.randrange(len(b) + 1):]
        elif kind == 4:
            end = min(len(b), at + rng.randrange(1, 64))
            b[at:at] = b[at:end]
        elif kind == 5:
            other = rng.choice(others)
            cut = rng.randrange(len(other))
            b = b[:at] + bytearray(other[cut:])
        else:
            b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
    out = bytes(b)
    return reseal(out) if rng.random() < 0.5 else out


def read_everything(data: bytes) -> None:
    """Both readers over data; only StreamError may escape."""
    f = io.BytesIO(data)
    try:
        index = stream.read_index(f)
        for number in range(1, len(index.entries) + 1):
            member = stream.read_member(f, index, number)
            stream.decompress_member(member, index.entries[number - 1].original_size)
    except stream.StreamError:
        pass
    try:
        stream.decompress_stream(io.BytesIO(data), io.BytesIO())
    except stream.StreamError:
        pass


def run(seconds: float, seed: int, iterations: Optional[int] = None,
        on_crash: Optional[Callable[[int, bytes], None]] = None) -> int:
    """Mutants read until the time or count runs out; returns the count.
    Raises the first exception that is not a StreamError."""
    rng = random.Random(seed)
    inputs = seed_inputs()
    for data in inputs:
        read_everything(data)
    deadline = time.monotonic() + seconds
    done = 0
    while (iterations is None or done < iterations) and \
            (iterations is not None or time.monotonic() < deadline):
        mutant = mutate(rng, rng.choice(inputs), inputs)
        try:
            read_everything(mutant)
        except Exception:
            if on_crash:
                on_crash(done, mutant)
            raise
        done += 1
    return done


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("seconds", type=float)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()

    def save(n: int, data: bytes) -> None:
        path = Path(f"stream-index-crash-{args.seed}-{n}.qlv")
        path.write_bytes(data)
        print(f"fault on mutant {n}, written to {path}", file=sys.stderr)

    try:
        done = run(args.seconds, args.seed, on_crash=save)
    except Exception:
        traceback.print_exc()
        return 1
    print(f"seed {args.seed}: {done} mutants, every one read or refused "
          f"with StreamError")
    return 0


if __name__ == "__main__":
    sys.exit(main())
