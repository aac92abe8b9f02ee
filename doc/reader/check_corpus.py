#!/usr/bin/env python3
"""Check the document's reader against the module over folders of JSON/NDJSON.

    PYTHONPATH=build/python python3 doc/reader/check_corpus.py FOLDER...

Every .json/.ndjson/.jsonl file is compressed by `_quillorant` in "fast" with
format "auto" and each forced format that applies (generic always, json when
the file is one JSON text, ndjson when every non-blank line is one); the
reader restores each container and the bytes are compared with the input.
Files up to --cm-bytes are also compressed in "max" and "balanced"; for those
the reader only lists the header and the records, which must parse.

The summary counts containers per payload coder, per record kind and per
record chain (kinds in the order the transforms ran), then lists failures.
Exit status 0 when every container was restored, 1 otherwise.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Any, Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import qlv_reader as qr  # noqa: E402

SUFFIXES = (".json", ".ndjson", ".jsonl")


def load_module(module_dir: Optional[str]) -> ModuleType:
    candidates = [module_dir] if module_dir else [
        str(HERE.parent.parent / "build" / "python")]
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
    formats = ["auto", "generic"]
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
               tally: Tally) -> None:
    label = f"{path} [fast, {fmt}]"
    container = q.compress(data, "fast", fmt)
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
        return
    tally.count(decoded.header, decoded.records)
    if decoded.original != data:
        tally.failures.append(f"{label}: restored bytes differ")
        return
    tally.restored += 1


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


def print_tally(title: str, t: Tally) -> None:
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
        print(f"    {n:6d}  {chain}")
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
    args = ap.parse_args()
    q = load_module(args.module_dir)

    fast, cm = Tally(), Tally()
    start = time.monotonic()
    files = input_files(args.folders)
    for path in files:
        data = path.read_bytes()
        for fmt in formats_for(data):
            check_fast(q, path, data, fmt, fast)
        if len(data) <= args.cm_bytes:
            for mode in ("max", "balanced"):
                check_cm(q, path, data, mode, cm)
    print(f"{len(files)} files from {', '.join(args.folders)} in "
          f"{time.monotonic() - start:.1f} s")
    print_tally("fast", fast)
    if cm.containers:
        print_tally(f"max and balanced (inputs up to {args.cm_bytes} bytes, "
                    "header and records only)", cm)
    ok = not fast.failures and not cm.failures
    print("ALL RESTORED" if ok else "FAILURES")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
