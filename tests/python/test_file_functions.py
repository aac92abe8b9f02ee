"""compress_file() and decompress_file()."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import _quillorant as q
from qlv_containers import FLAG_METADATA, container, corpus_files, engine_missing, header, zstd_raw_frame

NDJSON = b'{"id": 1, "tag": "a"}\n{"id": 2, "tag": "b"}\n{"id": 3, "tag": "c"}\n'
MODE_ERROR = "unknown mode: '{}' (expected: fast, balanced, max)"
ENOENT = "No such file or directory (os error 2)"
NUL = "file name contained an unexpected NUL byte"


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


SMALL_CORPUS = [p for p in corpus_files() if os.path.getsize(p) < 300_000][:4]
INPUTS = [("empty", b""), ("ndjson", NDJSON), ("binary", bytes(range(256)) * 40),
          ("large_json", b"[" + b",".join(b'{"n": %d}' % i for i in range(20000)) + b"]")]


@pytest.mark.parametrize("name,data", INPUTS, ids=[i[0] for i in INPUTS])
@pytest.mark.parametrize("level", [None, 1])
def test_file_round_trip_matches_compress(tmp_path, name, data, level):
    source, packed, restored = tmp_path / "in", tmp_path / "in.qlv", tmp_path / "out"
    write(source, data)
    assert q.compress_file(str(source), str(packed), level=level) is None
    # Always detection: the same container as compress() with format "auto".
    assert read(packed) == q.compress(data, "fast", "auto", level)
    assert q.decompress_file(str(packed), str(restored)) is None
    assert read(restored) == data


@pytest.mark.parametrize("path", SMALL_CORPUS, ids=[os.path.basename(p) for p in SMALL_CORPUS])
def test_file_round_trip_corpus(tmp_path, path):
    packed, restored = tmp_path / "c.qlv", tmp_path / "out"
    q.compress_file(path, str(packed))
    assert q.decompress(read(packed)) == read(path)
    q.decompress_file(str(packed), str(restored))
    assert read(restored) == read(path)


@pytest.mark.parametrize("mode", ["MAX", "balanced"])
def test_engine_modes_through_files(tmp_path, mode):
    source, packed, restored = tmp_path / "in", tmp_path / "in.qlv", tmp_path / "out"
    write(source, NDJSON)
    try:
        expected = q.compress(NDJSON, mode)
    except ValueError as error:
        if not engine_missing(error):
            raise
        # While the engine is missing, coding fails after the output was
        # created: the file stays behind, empty.
        with pytest.raises(ValueError) as raised:
            q.compress_file(str(source), str(packed), mode)
        assert str(raised.value) == str(error)
        assert read(packed) == b""
        return
    q.compress_file(str(source), str(packed), mode, 5)
    assert read(packed) == expected
    q.decompress_file(str(packed), str(restored))
    assert read(restored) == NDJSON


def test_same_path_for_input_and_output(tmp_path):
    path = tmp_path / "both"
    write(path, NDJSON)
    q.compress_file(str(path), str(path))
    assert q.decompress(read(path)) == NDJSON
    q.decompress_file(str(path), str(path))
    assert read(path) == NDJSON


def test_existing_output_is_truncated(tmp_path):
    source, packed = tmp_path / "in", tmp_path / "in.qlv"
    write(source, NDJSON)
    write(packed, b"x" * 100000)
    q.compress_file(str(source), str(packed))
    assert read(packed) == q.compress(NDJSON)


def test_container_followed_by_extra_bytes(tmp_path):
    packed, restored = tmp_path / "c.qlv", tmp_path / "out"
    write(packed, q.compress(NDJSON) + b"extra bytes after the payload")
    q.decompress_file(str(packed), str(restored))
    assert read(restored) == NDJSON


# (name, call, message) for the files that test_file_errors prepares in tmp.
def file_errors(tmp):
    source = str(tmp / "in")
    return [
        ("missing_input_before_mode", lambda: q.compress_file(str(tmp / "missing"), str(tmp / "o"), "quick"),
         f"cannot read '{tmp}/missing': {ENOENT}"),
        ("directory_input", lambda: q.compress_file(str(tmp), str(tmp / "o")),
         f"cannot read '{tmp}': Is a directory (os error 21)"),
        ("nul_in_input", lambda: q.compress_file(source + "\0x", str(tmp / "o")), f"cannot read '{source}\0x': {NUL}"),
        ("unknown_mode_after_reading", lambda: q.compress_file(source, str(tmp / "o"), "Quick"),
         MODE_ERROR.format("Quick")),
        ("missing_output_directory", lambda: q.compress_file(source, str(tmp / "no" / "o")),
         f"cannot create '{tmp}/no/o': {ENOENT}"),
        ("nul_in_output", lambda: q.compress_file(source, "o\0"), f"cannot create 'o\0': {NUL}"),
        ("missing_container", lambda: q.decompress_file(str(tmp / "missing"), str(tmp / "o")),
         f"cannot open '{tmp}/missing': {ENOENT}"),
        ("nul_in_container_path", lambda: q.decompress_file("\0", str(tmp / "o")), f"cannot open '\0': {NUL}"),
        ("not_a_container", lambda: q.decompress_file(source, str(tmp / "o")),
         "decompression failed: not a .qlv file"),
        ("short_container", lambda: q.decompress_file(str(tmp / "short"), str(tmp / "o")),
         "decompression failed: failed to fill whole buffer"),
        ("block_past_the_end", lambda: q.decompress_file(str(tmp / "block"), str(tmp / "o")),
         "decompression failed: failed to fill whole buffer"),
        ("payload_past_the_end", lambda: q.decompress_file(str(tmp / "cut"), str(tmp / "o")),
         "decompression failed: failed to fill whole buffer"),
        ("corrupt_container", lambda: q.decompress_file(str(tmp / "crc"), str(tmp / "o")),
         "decompression failed: CRC-32 mismatch: expected 0x00000001, got 0x00000000"),
        ("output_in_missing_directory", lambda: q.decompress_file(str(tmp / "good"), str(tmp / "no" / "o")),
         f"cannot write '{tmp}/no/o': {ENOENT}"),
        ("nul_in_written_path", lambda: q.decompress_file(str(tmp / "good"), "\0o"), f"cannot write '\0o': {NUL}"),
    ]


ERROR_NAMES = [case[0] for case in file_errors(pathlib.Path("/unused"))]


@pytest.mark.parametrize("name", ERROR_NAMES)
def test_file_errors(tmp_path, name):
    write(tmp_path / "in", NDJSON)
    write(tmp_path / "short", q.compress(NDJSON)[:31])
    write(tmp_path / "block", header(flags=FLAG_METADATA, meta_len=10) + b"123")
    write(tmp_path / "cut", q.compress(NDJSON)[:-1])
    write(tmp_path / "crc", container(zstd_raw_frame(b""), b"", crc32=1))
    write(tmp_path / "good", q.compress(NDJSON))
    before = set(os.listdir(tmp_path))
    _, call, message = next(case for case in file_errors(tmp_path) if case[0] == name)
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message
    # Nothing is created by a call that fails before its output is made.
    assert set(os.listdir(tmp_path)) == before


def test_failed_decompression_leaves_existing_output_untouched(tmp_path):
    write(tmp_path / "bad", q.compress(NDJSON)[:-1])
    write(tmp_path / "out", b"keep me")
    with pytest.raises(ValueError):
        q.decompress_file(str(tmp_path / "bad"), str(tmp_path / "out"))
    assert read(tmp_path / "out") == b"keep me"


_FILE_RUNNER = r"""
import json, resource, sys
import _quillorant as q
paths, limit = json.load(sys.stdin)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
for path in paths:
    try:
        q.decompress_file(path, path + ".out")
        print("ok")
    except Exception as error:
        print(type(error).__name__, error)
"""


def test_stored_lengths_larger_than_the_file_reserve_nothing(tmp_path):
    frame = zstd_raw_frame(b"payload")
    cases = {
        "payload_2_63": container(frame, b"payload", compressed_size=2**63),
        "payload_u64_max": container(frame, b"payload", compressed_size=2**64 - 1),
        "payload_u32_max": container(frame, b"payload", compressed_size=2**32 - 1),
        "block_u32_max": container(frame, b"payload", flags=FLAG_METADATA, meta_len=2**32 - 1),
    }
    paths = []
    for name, data in cases.items():
        write(tmp_path / name, data)
        paths.append(str(tmp_path / name))
    done = subprocess.run([sys.executable, "-c", _FILE_RUNNER], input=json.dumps([paths, 1 << 30]), text=True,
                          capture_output=True, timeout=120, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ValueError decompression failed: failed to fill whole buffer"] * len(cases)
    assert not any(name.endswith(".out") for name in os.listdir(tmp_path))


def test_created_files_get_0o666_before_the_umask(tmp_path):
    source, packed, restored = tmp_path / "in", tmp_path / "in.qlv", tmp_path / "out"
    write(source, NDJSON)
    old_umask = os.umask(0o027)
    try:
        q.compress_file(str(source), str(packed))
        q.decompress_file(str(packed), str(restored))
    finally:
        os.umask(old_umask)
    assert os.stat(packed).st_mode & 0o777 == 0o640
    assert os.stat(restored).st_mode & 0o777 == 0o640
