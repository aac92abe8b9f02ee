#!/usr/bin/env python3
"""Check the document's reader against the module over folders of JSON/NDJSON.

    PYTHONPATH=build/python /usr/bin/python3 bench/reader_check.py FOLDER...

Every .json/.ndjson/.jsonl file is compressed by `_quillorant` in "fast" with
format "auto" and each forced format that applies (json when the file is one
JSON text, ndjson when every non-blank line is one; "generic" asks for
detection like "auto", so it adds nothing); the reader restores each
container and the bytes are compared with the input. Files up to --cm-bytes
are also compressed in "max" and "balanced"; for those the reader only lists
the header and the records, which must parse.

With --mutations N, every "fast" container of format "auto" that has records
(of an input up to 1 MiB, to keep the run short) also yields N damaged
variants: a few bytes of its transformed bytes or of
one record's metadata are changed, the reader undoes the records (leniently,
as the document says), and the variant is wrapped in a new container (raw
block, zstd payload) whose header carries the reader's CRC-32 and length.
The module must then restore the same bytes, or refuse the container as
the reader does: any other outcome shows a rule of the document that the
decoder does not follow.

The summary counts containers per payload coder, per record kind and per
record chain (kinds in the order the transforms ran), then lists failures.
Exit status 0 when every container was restored, 1 otherwise.
"""

from __future__ import annotations

import argparse
import ctypes
import importlib
import json
import os
import random
import sys
import time
import zlib
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any, Callable, Optional

REPO = Path(__file__).resolve().parent.parent
# The reader stays free of the module; this check is what puts the two side by side.
sys.path.insert(0, str(REPO / "doc" / "reader"))
import qlv_reader as qr  # noqa: E402

SUFFIXES = (".json", ".ndjson", ".jsonl")
# The chains the document says occur; "fast" never writes kind 1, and the
# context-mixing modes never write kind 14.
DOCUMENT_CHAINS = ["[]", "[1]", "[2]", "[2,13]", "[2,14]", "[2,14,13]", "[7]",
                   "[7,13]", "[7,15]", "[7,15,13]", "[7,14]", "[7,14,13]",
                   "[7,15,14]", "[7,15,14,13]"]
MIB = 1 << 20


def load_module(module_dir: Optional[str]) -> ModuleType:
    candidates = [module_dir] if module_dir else [
        str(REPO / "build" / "python")]
    for c in candidates:
        if c and os.path.isdir(c):
            sys.path.insert(0, c)
    return importlib.import_module("_quillorant")


def input_files(folders: list[str]) -> list[Path]:
    files: list[Path] = []
    for folder in folders:
        root = Path(folder)
        if root.is_file():
            files.append(root)
            continue
        files.extend(p for p in sorted(root.rglob("*"))
                     if p.is_file() and p.suffix in SUFFIXES)
    return files


def is_json_text(data: bytes) -> bool:
    try:
        json.loads(data)
    except (ValueError, RecursionError):
        return False
    return True


def is_ndjson(data: bytes) -> bool:
    lines = [line for line in data.split(b"\n") if line.strip()]
    return bool(lines) and all(is_json_text(line) for line in lines)


def formats_for(data: bytes) -> list[str]:
    formats = ["auto"]
    if is_json_text(data):
        formats.append("json")
    if is_ndjson(data):
        formats.append("ndjson")
    return formats


def payload_coder(header: qr.Header) -> str:
    if header.mode != 2:
        return qr.MODES[header.mode]
    if header.flags & qr.FLAG_BROTLI:
        coder = "brotli"
    elif header.flags & qr.FLAG_DICTIONARY:
        coder = "zstd+dictionary"
    else:
        coder = "zstd"
    if header.flags & qr.FLAG_EMBEDDED_METADATA:
        coder += ", embedded metadata"
    elif header.flags & qr.FLAG_METADATA_ZSTD:
        coder += ", zstd block"
    elif header.has_block():
        coder += ", raw block"
    return coder


def chain_text(records: list[qr.Record]) -> str:
    return "[" + ",".join(str(r.kind) for r in records) + "]"


@dataclass
class Tally:
    containers: int = 0
    restored: int = 0
    input_bytes: int = 0
    coders: Counter[str] = field(default_factory=Counter)
    kinds: Counter[int] = field(default_factory=Counter)
    chains: Counter[str] = field(default_factory=Counter)
    failures: list[str] = field(default_factory=list)

    def count(self, header: qr.Header, records: list[qr.Record]) -> None:
        self.coders[payload_coder(header)] += 1
        for r in records:
            self.kinds[r.kind] += 1
        self.chains[chain_text(records)] += 1


def check_fast(q: Any, path: Path, data: bytes, fmt: str,
               tally: Tally) -> bytes:
    """Restore the "fast" container of data; return the container."""
    label = f"{path} [fast, {fmt}]"
    container: bytes = q.compress(data, "fast", fmt)
    tally.containers += 1
    tally.input_bytes += len(data)
    try:
        decoded = qr.decode_container(container)
    except qr.QlvError as e:
        try:
            parsed = qr.parse_container(container)
            where = payload_coder(parsed.header)
            where += " " + chain_text(qr.decode_to_transformed(parsed)[0])
        except qr.QlvError:
            where = "?"
        tally.failures.append(f"{label}: {where}: {e}")
        return container
    tally.count(decoded.header, decoded.records)
    if decoded.original != data:
        tally.failures.append(f"{label}: restored bytes differ")
        return container
    tally.restored += 1
    return container


# ---------------------------------------------------------------------------
# Damaged variants: the document's lenient inverses against the decoder


def zstd_frame(data: bytes) -> bytes:
    lib = ctypes.CDLL("libzstd.so.1")
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.c_int]
    lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
    cap = lib.ZSTD_compressBound(len(data))
    out = ctypes.create_string_buffer(cap)
    n = lib.ZSTD_compress(out, cap, data, len(data), 3)
    if lib.ZSTD_isError(n):
        raise RuntimeError("zstd compression failed")
    return out.raw[:n]


def fast_container(original: bytes, records: list[qr.Record],
                   transformed: bytes) -> bytes:
    """Header, raw block of the record list, zstd frame of the data."""
    block = bytes([len(records)]) + b"".join(
        bytes([r.kind]) + len(r.metadata).to_bytes(4, "little") + r.metadata
        for r in records)
    payload = zstd_frame(transformed)
    return (qr.MAGIC + bytes([3, 2, 1, qr.FLAG_METADATA])
            + len(original).to_bytes(8, "little")
            + len(payload).to_bytes(8, "little")
            + zlib.crc32(original).to_bytes(4, "little")
            + len(block).to_bytes(4, "little") + block + payload)


def damage(rng: random.Random, b: bytes) -> bytes:
    """One to three byte changes, deletions or insertions."""
    out = bytearray(b)
    for _ in range(rng.randrange(1, 4)):
        if not out:
            break
        i, op = rng.randrange(len(out)), rng.random()
        if op < 0.5:
            out[i] = rng.randrange(256)
        elif op < 0.7:
            out[i] = rng.choice([0, 1, 2, 0xFF])
        elif op < 0.85:
            del out[i:i + rng.randrange(1, 4)]
        else:
            out[i:i] = bytes([rng.choice([0, 1, 2, rng.randrange(256)])])
    return bytes(out)


def outcome(run: Callable[[], bytes]) -> Optional[bytes]:
    """The restored bytes, or None when the container is refused."""
    try:
        return run()
    except (qr.QlvError, ValueError):
        return None


@dataclass
class Variants:
    containers: int = 0
    same_bytes: Counter[str] = field(default_factory=Counter)
    both_refuse: Counter[str] = field(default_factory=Counter)
    disagreements: list[str] = field(default_factory=list)


def check_variants(q: Any, path: Path, container: bytes, count: int,
                   tally: Variants) -> None:
    records, transformed = qr.decode_to_transformed(
        qr.parse_container(container))
    if not records:
        return
    tally.containers += 1
    rng = random.Random(str(path))
    for i in range(count):
        changed = list(records)
        data = transformed
        if rng.random() < 0.4:
            data = damage(rng, transformed)
            target = "data of " + chain_text(records)
        else:
            k = rng.randrange(len(changed))
            changed[k] = qr.Record(changed[k].kind,
                                   damage(rng, changed[k].metadata))
            target = f"kind {changed[k].kind} metadata"
        try:
            original = qr.undo_transforms(changed, data, qr.U64_MAX)
        except qr.QlvError:
            continue
        variant = fast_container(original, changed, data)
        mine = outcome(lambda: qr.decode_container(variant).original)
        theirs = outcome(lambda: bytes(q.decompress(variant)))
        if mine == theirs:
            (tally.same_bytes if mine is not None
             else tally.both_refuse)[target] += 1
        else:
            module = "refuses" if theirs is None else "restores other bytes"
            reader = "refuses" if mine is None else "restores"
            tally.disagreements.append(f"{path} variant {i}, {target}: "
                                       f"reader {reader}, module {module}")


def print_variants(t: Variants) -> None:
    same, refused = sum(t.same_bytes.values()), sum(t.both_refuse.values())
    print(f"== damaged variants of {t.containers} containers with records: "
          f"{same} restored alike, {refused} refused by both, "
          f"{len(t.disagreements)} disagreements")
    for target in sorted(set(t.same_bytes) | set(t.both_refuse)):
        print(f"    {t.same_bytes[target]:6d} alike, "
              f"{t.both_refuse[target]:4d} refused  {target}")
    for d in t.disagreements:
        print(f"    {d}")


def check_cm(q: Any, path: Path, data: bytes, mode: str,
             tally: Tally) -> None:
    label = f"{path} [{mode}, auto]"
    container = q.compress(data, mode)
    tally.containers += 1
    tally.input_bytes += len(data)
    try:
        qr.decode_container(container)
        tally.failures.append(f"{label}: reader did not stop at the "
                              "context-mixing payload")
        return
    except qr.ContextMixingContainer:
        pass
    except qr.QlvError as e:
        tally.failures.append(f"{label}: {e}")
        return
    parsed = qr.parse_container(container)
    qr.describe(parsed)
    records = qr.listed_records(parsed)
    info = q.info(container)
    if info["original_size"] != parsed.header.original_size \
            or info["crc32"] != parsed.header.crc32 \
            or info["mode"] != qr.MODES[parsed.header.mode]:
        tally.failures.append(f"{label}: header disagrees with info()")
        return
    tally.count(parsed.header, records or [])
    tally.restored += 1


def print_tally(title: str, t: Tally, never: str) -> None:
    """The counts; `never` is the kind this mode never writes."""
    print(f"== {title}: {t.restored}/{t.containers} containers "
          f"{'restored' if 'fast' in title else 'listed'} "
          f"({t.input_bytes} input bytes), {len(t.failures)} failures")
    print("  payload coder:")
    for name, n in sorted(t.coders.items(), key=lambda kv: -kv[1]):
        print(f"    {n:6d}  {name}")
    print("  records per kind:")
    for kind, n in sorted(t.kinds.items()):
        name = qr.KIND_NAMES.get(kind, "unknown")
        print(f"    {n:6d}  kind {kind:2d}  {name}")
    print("  containers per chain:")
    for chain, n in sorted(t.chains.items(),
                           key=lambda kv: (len(kv[0]), kv[0])):
        known = "" if chain in DOCUMENT_CHAINS else "  (not in the document)"
        print(f"    {n:6d}  {chain}{known}")
    missing = [c for c in DOCUMENT_CHAINS if c not in t.chains
               and never not in c.strip("[]").split(",")]
    print(f"  chains of the document not reached: {' '.join(missing)}")
    if t.failures:
        print("  failures:")
        for f in t.failures:
            print(f"    {f}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("folders", nargs="+")
    ap.add_argument("--module-dir", help="folder holding _quillorant "
                    "(default: build/python of this repository)")
    ap.add_argument("--cm-bytes", type=int, default=16384,
                    help="largest input also run in max and balanced "
                    "(default 16384; 0 skips them)")
    ap.add_argument("--mutations", type=int, default=0, metavar="N",
                    help="damaged variants per container with records, "
                    "checked against the module (default 0)")
    args = ap.parse_args()
    q = load_module(args.module_dir)

    fast, cm, variants = Tally(), Tally(), Variants()
    start = time.monotonic()
    files = input_files(args.folders)
    for path in files:
        data = path.read_bytes()
        for fmt in formats_for(data):
            container = check_fast(q, path, data, fmt, fast)
            if fmt == "auto" and args.mutations and len(data) <= MIB:
                check_variants(q, path, container, args.mutations, variants)
        if len(data) <= args.cm_bytes:
            for mode in ("max", "balanced"):
                check_cm(q, path, data, mode, cm)
    print(f"{len(files)} files from {', '.join(args.folders)} in "
          f"{time.monotonic() - start:.1f} s")
    print_tally("fast", fast, never="1")
    if cm.containers:
        print_tally(f"max and balanced (inputs up to {args.cm_bytes} bytes, "
                    "header and records only)", cm, never="14")
    if args.mutations:
        print_variants(variants)
    ok = not fast.failures and not cm.failures
    print("ALL RESTORED" if ok else "FAILURES")
    if variants.disagreements:
        print("DOCUMENT AND DECODER DISAGREE ON DAMAGED VARIANTS")
    return 0 if ok and not variants.disagreements else 1


if __name__ == "__main__":
    sys.exit(main())
