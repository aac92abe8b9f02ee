"""Compresses one JSON or NDJSON file with _quillorant in every mode, restores
it, checks the round trip and prints sizes, ratios, times and the container
header.

    PYTHONPATH=build/python /usr/bin/python3 bench/demo.py data/zeek-ntp-sample.ndjson
"""
import os
import sys
import tempfile
import time

import _quillorant as qlv

MODES = ("fast", "balanced", "max")


def mb_per_s(size, seconds):
    return size / seconds / 1e6 if seconds > 0 else float("inf")


def run_mode(data, mode):
    """One compress/decompress round trip."""
    started = time.perf_counter()
    container = qlv.compress(data, mode=mode)
    compress_s = time.perf_counter() - started
    started = time.perf_counter()
    restored = qlv.decompress(container)
    decompress_s = time.perf_counter() - started
    return {
        "container": container,
        "compress_s": compress_s,
        "decompress_s": decompress_s,
        "round_trip": restored == data,
    }


def file_round_trip(path, mode):
    """compress_file then decompress_file through a temporary folder."""
    with tempfile.TemporaryDirectory() as tmp:
        packed = os.path.join(tmp, "sample.qlv")
        unpacked = os.path.join(tmp, "sample.out")
        qlv.compress_file(path, packed, mode=mode)
        qlv.decompress_file(packed, unpacked)
        with open(path, "rb") as a, open(unpacked, "rb") as b:
            return os.path.getsize(packed), a.read() == b.read()


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "data/zeek-ntp-sample.ndjson"
    with open(path, "rb") as f:
        data = f.read()
    print(f"_quillorant {qlv.__version__}")
    print(f"input: {path} ({len(data):,} bytes, detected format: {qlv.detect_format(data)})")
    print()
    header = f"{'mode':<10}{'compressed':>12}{'ratio':>9}{'compress':>22}{'decompress':>22}  round trip"
    print(header)
    print("-" * len(header))

    results = {}
    failed = False
    for mode in MODES:
        try:
            result = run_mode(data, mode)
        except ValueError as error:
            print(f"{mode:<10}FAILED: {error}")
            failed = True
            continue
        results[mode] = result
        size = len(result["container"])
        ratio = len(data) / size if size else 0.0
        c_time = f"{result['compress_s']:.3f} s {mb_per_s(len(data), result['compress_s']):6.2f} MB/s"
        d_time = f"{result['decompress_s']:.3f} s {mb_per_s(len(data), result['decompress_s']):6.2f} MB/s"
        verdict = "ok" if result["round_trip"] else "MISMATCH"
        failed |= not result["round_trip"]
        print(f"{mode:<10}{size:>12,}{ratio:>8.2f}x{c_time:>22}{d_time:>22}  {verdict}")

    for mode, result in results.items():
        print()
        print(f"info() of the {mode} container:")
        for key, value in qlv.info(result["container"]).items():
            shown = f"0x{value:08X}" if key == "crc32" and isinstance(value, int) else value
            print(f"  {key:<16} {shown}")

    if results:
        mode = next(iter(results))
        size, same = file_round_trip(path, mode)
        print()
        print(f"compress_file/decompress_file ({mode}): {size:,} bytes on disk, round trip {'ok' if same else 'MISMATCH'}")
        failed |= not same
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
