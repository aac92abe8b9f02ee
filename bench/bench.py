"""Compression ratio, speed and memory of _quillorant against zstd, brotli and xz.

For every JSON/NDJSON file of a corpus folder: the size, ratio and speed of
_quillorant.compress in the chosen modes, next to the command-line tools
`zstd -19`, `brotli -q 11` and `xz -9e` measured in the same run. Every
result is decompressed again and checked against the input.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench.py [CORPUS_DIR]
        [--modes fast,balanced,max] [--max-bytes N] [--only SUBSTRING] [--no-peers]

With --by-size it prints instead, for each mode, the compression and
decompression speed, the ratio and the peak resident memory by input size
(about 1 KB: the first lines of each NDJSON file and the JSON files of at most
2 KB; 10-300 KB; 1 MB and more), and which mode wins in each size class:

    PYTHONPATH=build/python /usr/bin/python3 bench/bench.py --by-size [--files-per-class N]

The corpus folder is CORPUS_DIR, else $QLV_CORPUS_DIR, else ../shared/corpus
beside the repository; when none of them exists, the repository's own sample
files (data/ and tests/fixtures/) are used and the report says so. Modes
"max" and "balanced" are much slower than "fast" (see the README): pair them
with --max-bytes or --files-per-class. Peer timings include starting the
tool's process.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import _quillorant as qlv

# The containers' record lists are read by the reader of doc/reader/, the one
# reader of the container outside the module.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "doc" / "reader"))
import qlv_reader  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CORPUS = os.path.join(os.path.dirname(REPO), "shared", "corpus")
# Without a corpus: the files that ship with the repository.
SAMPLE_FOLDERS = (os.path.join(REPO, "data"), os.path.join(REPO, "tests", "fixtures"))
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
    """One coder on one file; kinds: the transform records its container keeps;
    the peak resident memory of the process during each call, in KiB (None
    when the system cannot tell)."""

    def __init__(self, size, compress_s, decompress_s, ok, kinds=None, compress_rss=None, decompress_rss=None):
        self.size, self.compress_s, self.decompress_s, self.ok = size, compress_s, decompress_s, ok
        self.kinds = kinds
        self.compress_rss, self.decompress_rss = compress_rss, decompress_rss


def record_kinds(container):
    """The kinds of the transform records a container carries, in order of
    application; the record list is read from the block or, when embedded,
    from the decoded payload."""
    header = qlv_reader.read_header(container)
    block, payload = qlv_reader.read_layout(container, header)
    if header.flags & qlv_reader.FLAG_EMBEDDED_METADATA:
        raw, _ = qlv_reader.split_embedded_metadata(qlv_reader.decode_payload(payload, header))
    else:
        raw = qlv_reader.decode_metadata_block(block, header)
    return [record.kind for record in qlv_reader.read_record_list(raw)]


def timed(fn, *args):
    started = time.perf_counter()
    out = fn(*args)
    return out, time.perf_counter() - started


def reset_peak_rss():
    """Sets the process's peak resident size back to its current size (Linux:
    /proc/self/clear_refs); False where that is not possible."""
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


def peak_rss_kib():
    with open("/proc/self/status") as handle:
        for line in handle:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def timed_with_peak_rss(fn, *args):
    """fn(*args), its time and the peak resident memory of the process while it ran."""
    can_reset = reset_peak_rss()
    out, seconds = timed(fn, *args)
    return out, seconds, peak_rss_kib() if can_reset else None


def measure_mode(mode, data):
    try:
        container, c_s, c_rss = timed_with_peak_rss(lambda: qlv.compress(data, mode=mode))
    except ValueError as error:
        if NOT_BUILT.search(str(error)):
            raise Unavailable(str(error))
        raise
    restored, d_s, d_rss = timed_with_peak_rss(qlv.decompress, container)
    return Measure(len(container), c_s, d_s, restored == data, record_kinds(container), c_rss, d_rss)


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
    parser.add_argument("corpus", nargs="?", default=None,
                        help="folder of .json/.ndjson files (default: $QLV_CORPUS_DIR, ../shared/corpus, "
                             "else the repository's sample files)")
    parser.add_argument("--modes", default=None,
                        help="comma-separated _quillorant modes (default: fast; with --by-size: fast,balanced,max)")
    parser.add_argument("--max-bytes", type=int, default=None, help="skip files larger than this")
    parser.add_argument("--only", default=None, help="only files whose name contains this text")
    parser.add_argument("--no-peers", action="store_true", help="leave out zstd, brotli and xz")
    parser.add_argument("--by-size", action="store_true",
                        help="speed, ratio and peak memory of each mode by input size class, and which mode wins")
    parser.add_argument("--files-per-class", type=int, default=None,
                        help="with --by-size: at most N inputs per size class, spread over its sizes")
    args = parser.parse_args()
    modes = args.modes or (",".join(ALL_MODES) if args.by_size else "fast")
    args.modes = [m.strip() for m in modes.split(",") if m.strip()]
    unknown = [m for m in args.modes if m not in ALL_MODES]
    if unknown:
        parser.error(f"unknown mode(s): {', '.join(unknown)} (expected: {', '.join(ALL_MODES)})")
    return args


def input_folders(args):
    """The folders to read and a line that says where they come from; exits
    with a message when a folder that was asked for is missing."""
    for folder, origin in ((args.corpus, "given"), (os.environ.get("QLV_CORPUS_DIR"), "QLV_CORPUS_DIR")):
        if folder:
            if not os.path.isdir(folder):
                sys.exit(f"bench: corpus folder {folder} ({origin}) does not exist")
            return [folder], f"corpus {folder} ({origin})"
    if os.path.isdir(DEFAULT_CORPUS):
        return [DEFAULT_CORPUS], f"corpus {DEFAULT_CORPUS}"
    return list(SAMPLE_FOLDERS), ("no corpus folder (give one or set QLV_CORPUS_DIR): using the repository's "
                                  "sample files in data/ and tests/fixtures/")


def json_files(folders, args):
    """The .json/.ndjson files of the folders that pass --only and --max-bytes,
    and the names left out by --max-bytes."""
    files, skipped = [], []
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not name.endswith((".json", ".ndjson")) or (args.only and args.only not in name):
                continue
            if args.max_bytes is not None and os.path.getsize(path) > args.max_bytes:
                skipped.append(name)
                continue
            files.append(path)
    return files, skipped


def finish(unavailable, problems):
    """Prints the coders that were not available and every problem; the exit status."""
    for coder, reason in unavailable.items():
        print(f"{coder}: not available: {reason}")
    for problem in problems:
        print(f"PROBLEM: {problem}")
    return 1 if problems else 0


# Size classes of --by-size: label, smallest and largest file size (bytes).
# The ~1 KB class is made of NDJSON heads and small JSON files (see inputs_by_size).
SMALL_HEAD_BYTES = 1024
SMALL_JSON_MAX = 2048
SIZE_CLASSES = (("~1 KB", None, None), ("10-300 KB", 10_000, 300_000), (">= 1 MB", 1_000_000, None))


def ndjson_head(path, limit):
    """The first whole lines of an NDJSON file, at most limit bytes (may be empty)."""
    head = b""
    with open(path, "rb") as handle:
        for line in handle:
            if len(head) + len(line) > limit:
                break
            head += line
    return head


def spread(items, count):
    """At most count items, evenly spread over the list (which is sorted by size)."""
    if count is None or len(items) <= count:
        return items
    if count <= 1:
        return items[:count]
    return [items[round(i * (len(items) - 1) / (count - 1))] for i in range(count)]


def inputs_by_size(files, per_class):
    """For each size class: (label, [(input name, path, byte limit or None)])."""
    small, classes = [], {label: [] for label, _, _ in SIZE_CLASSES}
    for path in sorted(files, key=os.path.getsize):
        name, size = os.path.basename(path), os.path.getsize(path)
        if path.endswith(".ndjson"):
            head = ndjson_head(path, SMALL_HEAD_BYTES)
            if head:
                small.append((f"{name} head", path, len(head)))
        elif size <= SMALL_JSON_MAX:
            small.append((name, path, None))
        for label, low, high in SIZE_CLASSES[1:]:
            if low <= size and (high is None or size <= high):
                classes[label].append((name, path, None))
    classes[SIZE_CLASSES[0][0]] = sorted(small, key=lambda item: item[2] or os.path.getsize(item[1]))
    return [(label, spread(classes[label], per_class)) for label, _, _ in SIZE_CLASSES]


def read_input(path, limit):
    if limit is None:
        with open(path, "rb") as handle:
            return handle.read()
    return ndjson_head(path, limit)


class ClassTotals:
    """One mode over the inputs of one size class."""

    def __init__(self):
        self.calls = self.input_bytes = self.output_bytes = 0
        self.compress_s = self.decompress_s = 0.0
        self.compress_rss = self.decompress_rss = None

    def add(self, input_size, m):
        self.calls += 1
        self.input_bytes += input_size
        self.output_bytes += m.size
        self.compress_s += m.compress_s
        self.decompress_s += m.decompress_s
        if m.compress_rss is not None:
            self.compress_rss = max(self.compress_rss or 0, m.compress_rss)
            self.decompress_rss = max(self.decompress_rss or 0, m.decompress_rss)

    def ratio(self):
        return self.input_bytes / max(self.output_bytes, 1)

    def compress_kb_s(self):
        return self.input_bytes / self.compress_s / 1e3 if self.compress_s > 0 else float("inf")

    def decompress_kb_s(self):
        return self.input_bytes / self.decompress_s / 1e3 if self.decompress_s > 0 else float("inf")


def mib(kib):
    return "n/a" if kib is None else f"{kib / 1024:,.0f}"


def report_by_size(args, files):
    """Speed, ratio and peak memory of each mode by input size class, then the
    winner of each class for ratio, compression and decompression speed."""
    classes = inputs_by_size(files, args.files_per_class)
    totals = {}  # (class, mode) -> ClassTotals
    problems, unavailable = [], {}
    for label, inputs in classes:
        for name, path, limit in inputs:
            data = read_input(path, limit)
            print(f"{label}: {name} ({len(data):,} bytes)...", file=sys.stderr, flush=True)
            for mode in args.modes:
                if mode in unavailable:
                    continue
                try:
                    m = measure_mode(mode, data)
                except Unavailable as reason:
                    unavailable[mode] = str(reason)
                    continue
                except ValueError as error:
                    problems.append(f"{name}, {mode}: {error}")
                    continue
                if not m.ok:
                    problems.append(f"{name}, {mode}: round trip MISMATCH")
                totals.setdefault((label, mode), ClassTotals()).add(len(data), m)

    rows = []
    for label, inputs in classes:
        for mode in args.modes:
            t = totals.get((label, mode))
            if t is None:
                continue
            rows.append([label, str(t.calls), f"{t.input_bytes:,}", mode, f"{t.ratio():.2f}x",
                         f"{t.compress_kb_s():,.1f}", f"{t.decompress_kb_s():,.1f}",
                         f"{t.compress_s / t.calls * 1e3:,.1f} / {t.decompress_s / t.calls * 1e3:,.1f}",
                         f"{mib(t.compress_rss)} / {mib(t.decompress_rss)}"])
        rows.append(None)
    print_table("Speed, ratio and peak memory by input size (speeds in KB/s of input; peak resident memory "
                "of the whole process during a call, largest in the class)",
                ["size class", "inputs", "input bytes", "mode", "ratio", "compress KB/s", "decompress KB/s",
                 "ms per call c / d", "peak RSS MiB c / d"],
                rows[:-1], [12, 8, 14, 10, 9, 15, 17, 22, 22])

    print()
    print("When each mode wins (same inputs for every mode)")
    for label, inputs in classes:
        measured = {mode: totals[(label, mode)] for mode in args.modes if (label, mode) in totals}
        if not measured:
            print(f"  {label}: no input in this class")
            continue

        def ranking(key, fmt):
            order = sorted(measured, key=lambda mode: key(measured[mode]), reverse=True)
            return ", ".join(f"{mode} {fmt(key(measured[mode]))}" for mode in order)

        print(f"  {label}: ratio: {ranking(ClassTotals.ratio, lambda v: f'{v:.2f}x')}")
        print(f"  {' ' * len(label)}  compression: {ranking(ClassTotals.compress_kb_s, lambda v: f'{v:,.1f} KB/s')}")
        print(f"  {' ' * len(label)}  decompression: "
              f"{ranking(ClassTotals.decompress_kb_s, lambda v: f'{v:,.1f} KB/s')}")

    print()
    for label, inputs in classes:
        print(f"{label} inputs: {', '.join(name for name, _, _ in inputs) or 'none'}")
    return finish(unavailable, problems)


def main():
    args = parse_args()
    folders, source = input_folders(args)
    print(f"inputs: {source}")
    files, skipped = json_files(folders, args)
    if not files:
        print("no .json or .ndjson file to measure")
        return 1
    if args.by_size:
        return report_by_size(args, files)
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
    print(f"{len(files)} files; inputs: {source}; peer timings include starting the tool's process")
    if skipped:
        print(f"skipped (over {args.max_bytes:,} bytes): {', '.join(skipped)}")
    return finish(unavailable, problems)


if __name__ == "__main__":
    sys.exit(main())
