"""Correct use of every function of _quillorant and of the package
quillorant: mypy --strict must accept it with the stub and the package's
hints, and it runs against the built module (every call the types allow is one
the functions take).

Usage: PYTHONPATH=build/python python3 tests/typing/usage_ok.py
"""

import array
import mmap
import os
import pathlib
import tempfile
import typing
from typing import List, Literal, assert_type

import _quillorant as qlv
import quillorant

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


def package_types() -> None:
    # The package's aliases annotate a caller's own code.
    def pack(data: quillorant.BytesLike, mode: quillorant.Mode, format: quillorant.Format) -> bytes:
        return quillorant.compress(data, mode, format, level=None)

    buffers: list[quillorant.BytesLike] = [DATA, bytearray(DATA), memoryview(DATA), array.array("B", DATA)]
    with tempfile.TemporaryFile() as scratch:
        scratch.write(DATA)
        scratch.flush()
        with mmap.mmap(scratch.fileno(), 0) as mapped:
            buffers.append(mapped)
            for buffer in buffers:
                packed = pack(buffer, "max", "ndjson")
                assert quillorant.decompress(array.array("B", packed)) == DATA
    assert quillorant.decompress(quillorant.compress(array.array("B", b"[1]"))) == b"[1]"
    detected = quillorant.detect_format(memoryview(DATA))
    assert_type(detected, Literal["generic", "json", "ndjson"])
    meta: quillorant.Info = quillorant.info(quillorant.compress(DATA))
    assert_type(meta["mode"], Literal["fast", "balanced", "max"])
    # The hints resolve at run time.
    for function in (quillorant.compress, quillorant.decompress, quillorant.compress_file,
                     quillorant.decompress_file, quillorant.info, quillorant.detect_format, quillorant.open,
                     quillorant.members):
        assert "return" in typing.get_type_hints(function)
    try:
        quillorant.decompress(DATA)
    except quillorant.QlvError as error:
        assert_type(error, quillorant.QlvError)
        assert isinstance(error, ValueError)


def package_files() -> None:
    with tempfile.TemporaryDirectory() as folder:
        source = pathlib.Path(folder, "in.ndjson")
        source.write_bytes(DATA)
        packed = os.fsencode(os.path.join(folder, "in.qlv"))
        assert_type(quillorant.compress_file(source, packed, "balanced", "ndjson", 3), None)
        quillorant.compress_file(input_path=str(source), output_path=packed, format="NDJSON", level=None)
        assert_type(quillorant.decompress_file(packed, pathlib.Path(folder, "out")), None)
        assert pathlib.Path(folder, "out").read_bytes() == DATA
        with quillorant.open(packed) as data:
            for part in quillorant.members(packed):
                assert_type(part, quillorant.StreamMember)
                data.seek(part.original_offset)
                assert data.read(part.original_size) == DATA[part.original_offset:][:part.original_size]
        try:
            quillorant.compress_file(pathlib.Path(folder, "missing"), packed)
        except FileNotFoundError as error:
            assert error.filename == str(pathlib.Path(folder, "missing"))


def package_pool() -> None:
    with quillorant.Pool(2) as pool:
        packed = list(pool.compress([DATA, bytearray(DATA)], mode="max", format="ndjson"))
        assert_type(packed, List[bytes])
        for restored in pool.decompress(packed):
            assert restored == DATA


if __name__ == "__main__":
    words()
    header()
    files()
    metadata()
    package_types()
    package_files()
    package_pool()
    print("ok", qlv.__version__)
