"""Compression ratio and speed of _quillorant against zstd, brotli and xz.

For every JSON/NDJSON file of a corpus folder: the size, ratio and speed of
_quillorant.compress in the chosen modes, next to the command-line tools
`zstd -19`, `brotli -q 11` and `xz -9e` measured in the same run. Every
result is decompressed again and checked against the input.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench.py [CORPUS_DIR]
        [--modes fast,balanced,max] [--max-bytes N] [--only SUBSTRING] [--no-peers]

The corpus folder is CORPUS_DIR, else $QLV_CORPUS_DIR, else ../shared/corpus
beside the repository. Mode "max" codes about 150 KB/s and "balanced" about
10 KB/s: pair them with --max-bytes. Peer timings include starting the tool's process.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

import _quillorant as qlv

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CORPUS = os.path.join(os.path.dirname(REPO), "shared", "corpus")
ALL_MODES = ("fast", "balanced", "max")
NOT_BUILT = re.compile(r"not (built|implemented)")

# name -> (compress command, decompress command); data goes through stdin/stdout.
PEERS = {
    "zstd -19": (["zstd", "-19", "-T1", "-q", "-c"], ["zstd", "-d", "-q", "-c"]),
    "brotli -q11": (["brotli", "-q", "11", "-c"], ["brotli", "-d", "-c"]),
    "xz -9e": (["xz", "-9e", "-T1", "-c"], ["xz", "-d", "-c"]),
}


class Unavailable(Exception):
    """The coder is not built (or not installed) here."""


class Measure:
    """One coder on one file; kinds: the transform records its container keeps."""

    def __init__(self, size, compress_s, decompress_s, ok, kinds=None):
        self.size, self.compress_s, self.decompress_s, self.ok = size, compress_s, decompress_s, ok
        self.kinds = kinds


FLAG_METADATA, FLAG_METADATA_ZSTD, FLAG_BROTLI, FLAG_EMBEDDED = 0x01, 0x04, 0x08, 0x10


def record_kinds(container):
    """The kinds of the transform records a container carries, in order of
    application; the metadata is read from the block or, when embedded, from
    the decoded payload (through the zstd and brotli command-line tools)."""
    flags = container[7]
    payload_size = int.from_bytes(container[16:24], "little")
    meta_len = int.from_bytes(container[28:32], "little") if flags & FLAG_METADATA else 0
    if flags & FLAG_EMBEDDED:
        payload = container[32 + meta_len:32 + meta_len + payload_size]
        decoded = run_tool(["brotli", "-d", "-c"] if flags & FLAG_BROTLI else ["zstd", "-d", "-q", "-c"], payload)
        metadata = decoded[4:4 + int.from_bytes(decoded[:4], "little")]
    else:
        metadata = container[32:32 + meta_len]
        if flags & FLAG_METADATA_ZSTD and metadata:
            metadata = run_tool(["zstd", "-d", "-q", "-c"], metadata)
    kinds, pos = [], 1
    for _ in range(metadata[0] if metadata else 0):
        kinds.append(metadata[pos])
        pos += 5 + int.from_bytes(metadata[pos + 1:pos + 5], "little")
    return kinds


def timed(fn, *args):
    started = time.perf_counter()
    out = fn(*args)
    return out, time.perf_counter() - started


def measure_mode(mode, data):
    try:
        container, c_s = timed(lambda: qlv.compress(data, mode=mode))
    except ValueError as error:
        if NOT_BUILT.search(str(error)):
            raise Unavailable(str(error))
        raise
    restored, d_s = timed(qlv.decompress, container)
    return Measure(len(container), c_s, d_s, restored == data, record_kinds(container))


def run_tool(cmd, data):
    done = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout


def measure_peer(name, data):
    compress_cmd, decompress_cmd = PEERS[name]
    if shutil.which(compress_cmd[0]) is None:
        raise Unavailable(f"{compress_cmd[0]} is not installed")
    packed, c_s = timed(run_tool, compress_cmd, data)
    restored, d_s = timed(run_tool, decompress_cmd, packed)
    return Measure(len(packed), c_s, d_s, restored == data)


def mb_s(size, seconds):
    return size / seconds / 1e6 if seconds > 0 else float("inf")


def print_table(title, columns, rows, widths):
    print()
    print(title)
    line = "".join(f"{c:<{w}}" if i == 0 else f"{c:>{w}}" for i, (c, w) in enumerate(zip(columns, widths)))
    print(line)
    print("-" * len(line))
    for row in rows:
        if row is None:
            print("-" * len(line))
            continue
        print("".join(f"{c:<{w}}" if i == 0 else f"{c:>{w}}" for i, (c, w) in enumerate(zip(row, widths))))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("corpus", nargs="?", default=os.environ.get("QLV_CORPUS_DIR", DEFAULT_CORPUS))
    parser.add_argument("--modes", default="fast", help="comma-separated _quillorant modes (default: fast)")
    parser.add_argument("--max-bytes", type=int, default=None, help="skip files larger than this")
    parser.add_argument("--only", default=None, help="only files whose name contains this text")
    parser.add_argument("--no-peers", action="store_true", help="leave out zstd, brotli and xz")
    args = parser.parse_args()
    args.modes = [m.strip() for m in args.modes.split(",") if m.strip()]
    unknown = [m for m in args.modes if m not in ALL_MODES]
    if unknown:
        parser.error(f"unknown mode(s): {', '.join(unknown)} (expected: {', '.join(ALL_MODES)})")
    return args


def corpus_files(args):
    names = sorted(n for n in os.listdir(args.corpus) if n.endswith((".json", ".ndjson")))
    files, skipped = [], []
    for name in names:
        path = os.path.join(args.corpus, name)
        if args.only and args.only not in name:
            continue
        if args.max_bytes is not None and os.path.getsize(path) > args.max_bytes:
            skipped.append(name)
            continue
        files.append(path)
    return files, skipped


def main():
    args = parse_args()
    if not hasattr(qlv, "compress"):
        print("the _quillorant module does not provide compress() yet")
        return 0
    files, skipped = corpus_files(args)
    coders = [f"qlv {m}" for m in args.modes] + ([] if args.no_peers else list(PEERS))

    results = {}  # (file, coder) -> Measure
    unavailable = {}  # coder -> reason
    problems = []
    for path in files:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            data = f.read()
        print(f"{name} ({len(data):,} bytes)...", file=sys.stderr, flush=True)
        for coder in coders:
            if coder in unavailable:
                continue
            try:
                if coder.startswith("qlv "):
                    m = measure_mode(coder[4:], data)
                else:
                    m = measure_peer(coder, data)
            except Unavailable as reason:
                unavailable[coder] = str(reason)
                continue
            except (ValueError, RuntimeError) as error:
                problems.append(f"{name}, {coder}: {error}")
                continue
            if not m.ok:
                problems.append(f"{name}, {coder}: round trip MISMATCH")
            results[(path, coder)] = m

    shown = [c for c in coders if c not in unavailable]
    sizes = {path: os.path.getsize(path) for path in files}

    def total(coder, field):
        return sum(getattr(results[(p, coder)], field) for p in files if (p, coder) in results)

    def covered(coder):
        return sum(sizes[p] for p in files if (p, coder) in results)

    # Sizes and ratios; the smallest result of each file is marked with *.
    rows = []
    for path in files:
        best = min((results[(path, c)].size for c in shown if (path, c) in results), default=None)
        row = [os.path.basename(path), f"{sizes[path]:,}"]
        for c in shown:
            m = results.get((path, c))
            if m is None:
                row.append("error")
            else:
                mark = "*" if m.size == best else " "
                row.append(f"{m.size:,} {sizes[path] / max(m.size, 1):6.2f}x{mark}")
        rows.append(row)
    rows.append(None)
    total_row = ["total", f"{sum(sizes.values()):,}"]
    for c in shown:
        out = total(c, "size")
        total_row.append(f"{out:,} {covered(c) / max(out, 1):6.2f}x ")
    rows.append(total_row)
    widths = [max([len("file")] + [len(os.path.basename(p)) for p in files]) + 2, 13] + [22] * len(shown)
    print_table("Compressed size and ratio (* = smallest)", ["file", "bytes"] + shown, rows, widths)

    # Speeds: compression / decompression in MB/s of input bytes.
    rows = []
    for path in files:
        row = [os.path.basename(path), f"{sizes[path]:,}"]
        for c in shown:
            m = results.get((path, c))
            row.append("error" if m is None else
                       f"{mb_s(sizes[path], m.compress_s):7.2f} / {mb_s(sizes[path], m.decompress_s):7.2f}")
        rows.append(row)
    rows.append(None)
    total_row = ["total", f"{sum(sizes.values()):,}"]
    for c in shown:
        total_row.append(f"{mb_s(covered(c), total(c, 'compress_s')):7.2f} / "
                         f"{mb_s(covered(c), total(c, 'decompress_s')):7.2f}")
    rows.append(total_row)
    print_table("Speed in MB/s, compression / decompression", ["file", "bytes"] + shown, rows, widths)

    # The transforms each container keeps (record kinds in order of application:
    # 1 keys, 2 NDJSON columns, 7 JSON array, 13 value dictionary, 14 typed,
    # 15 nested flattening) and its flags byte.
    modes = [c for c in shown if c.startswith("qlv ")]
    rows = []
    for path in files:
        row = [os.path.basename(path), f"{sizes[path]:,}"]
        for c in modes:
            m = results.get((path, c))
            row.append("error" if m is None else "[" + ",".join(map(str, m.kinds)) + "]")
        rows.append(row)
    print_table("Transform records kept in the container", ["file", "bytes"] + modes, rows, widths)

    print()
    print(f"{len(files)} files from {args.corpus}; peer timings include starting the tool's process")
    if skipped:
        print(f"skipped (over {args.max_bytes:,} bytes): {', '.join(skipped)}")
    for coder, reason in unavailable.items():
        print(f"{coder}: not available: {reason}")
    for problem in problems:
        print(f"PROBLEM: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
