"""Correct use of every function of _quillorant: mypy --strict must accept it
with the stub, and it runs against the built module (every call the stub
allows is one the module takes).

Usage: PYTHONPATH=build/python python3 tests/typing/usage_ok.py
"""

import os
import tempfile
from typing import Literal, assert_type

import _quillorant as qlv

DATA = b'{"id": 1, "name": "a"}\n{"id": 2, "name": "b"}\n'


def words() -> None:
    packed = qlv.compress(DATA)
    assert_type(packed, bytes)
    # A loop over words needs the Literal type: a plain tuple of str is not
    # narrowed by mypy.
    modes: tuple[Literal["fast", "balanced", "max", "MAX"], ...] = ("fast", "balanced", "max", "MAX")
    for mode in modes:
        assert qlv.decompress(qlv.compress(DATA, mode)) == DATA
    Word = Literal["auto", "json", "ndjson", "jsonl", "generic", "NDJSON"]
    formats: tuple[Word, ...] = ("auto", "json", "ndjson", "jsonl", "generic", "NDJSON")
    for format in formats:
        assert qlv.decompress(qlv.compress(DATA, format=format)) == DATA
    by_keyword = qlv.compress(data=DATA, mode="fast", format="ndjson", level=3)
    assert qlv.decompress(data=by_keyword) == DATA
    assert qlv.compress(DATA, "fast", "auto", None) == packed


def header() -> None:
    meta = qlv.info(qlv.compress(DATA, mode="balanced"))
    assert_type(meta["mode"], Literal["fast", "balanced", "max"])
    assert_type(meta["original_size"], int)
    assert_type(meta["compressed_size"], int)
    assert_type(meta["crc32"], int)
    assert_type(meta["entropy_coder"], Literal["zstd", "brotli"])
    assert meta["mode"] == "balanced" and meta["format"] == "ndjson"
    assert meta["original_size"] == len(DATA)
    detected = qlv.detect_format(DATA)
    assert_type(detected, Literal["generic", "json", "ndjson"])
    assert detected == "ndjson"


def files() -> None:
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.ndjson")
        packed = os.path.join(folder, "in.ndjson.qlv")
        restored = os.path.join(folder, "out.ndjson")
        with open(source, "wb") as out:
            out.write(DATA)
        assert_type(qlv.compress_file(source, packed), None)
        qlv.compress_file(source, packed, "max")
        qlv.compress_file(input_path=source, output_path=packed, mode="FAST", level=1)
        assert_type(qlv.decompress_file(packed, restored), None)
        qlv.decompress_file(input_path=packed, output_path=restored)
        with open(restored, "rb") as back:
            assert back.read() == DATA


def metadata() -> None:
    assert_type(qlv.__version__, str)
    assert "compress" in qlv.__all__


if __name__ == "__main__":
    words()
    header()
    files()
    metadata()
    print("ok", qlv.__version__)
