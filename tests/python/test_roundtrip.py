"""Round trips through compress() and decompress()."""

import os
import random

import pytest

import _quillorant as q
from qlv_containers import FIXTURE_DIR, check_file_round_trip, fixture_files


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def json_lines(size):
    lines = []
    total = 0
    index = 0
    while total < size:
        line = b'{"id": %d, "name": "user%d", "ok": %s}\n' % (index, index % 7, b"true" if index % 3 else b"false")
        lines.append(line)
        total += len(line)
        index += 1
    return b"".join(lines)[:size]


SMALL_INPUTS = [
    ("empty", b""),
    ("one_byte", b"x"),
    ("one_zero_byte", b"\x00"),
    ("one_brace", b"{"),
    ("two_bytes_object", b"{}"),
    ("all_byte_values", bytes(range(256)) * 4),
    ("random_binary", random_bytes(5000, 1)),
    ("random_8k", random_bytes(8192, 2)),
    ("ndjson_8k", json_lines(8192)),
    ("ndjson_8191", json_lines(8191)),
    ("zeros_8k", bytes(8192)),
    ("json_array", b"[" + b",".join(b'{"k": %d, "v": "x%d"}' % (i, i) for i in range(300)) + b"]"),
    ("invalid_json", b'{"a": [1, 2, {"b": }\n{"c"\n'),
    ("utf8_text", "héllo wörld ✓ 😀\n".encode() * 50),
]


@pytest.mark.parametrize("name,data", SMALL_INPUTS, ids=[s[0] for s in SMALL_INPUTS])
def test_fast_round_trip_small(name, data):
    container = q.compress(data)
    assert type(container) is bytes
    restored = q.decompress(container)
    assert type(restored) is bytes
    assert restored == data
    assert q.info(container)["original_size"] == len(data)


def test_empty_input_gives_a_fast_container():
    container = q.compress(b"")
    info = q.info(container)
    assert info["mode"] == "fast" and info["format"] == "generic" and info["original_size"] == 0
    assert info["crc32"] == 0
    assert q.decompress(container) == b""


def test_bytes_after_a_container_are_ignored():
    data = json_lines(3000)
    container = q.compress(data)
    assert q.decompress(container + b"trailing garbage" * 10) == data


def test_compress_is_deterministic_and_leaves_input_alone():
    data = json_lines(5000)
    copy = bytes(data)
    assert q.compress(data) == q.compress(data)
    assert data == copy


FIXTURES = fixture_files()


@pytest.mark.parametrize("path", FIXTURES, ids=[os.path.basename(p) for p in FIXTURES])
def test_fast_round_trip_fixture(path):
    check_file_round_trip(path)


def test_fixture_formats_are_detected():
    detected = {os.path.basename(p): q.detect_format(open(p, "rb").read()) for p in FIXTURES}
    expected = {name: {".json": "json", ".ndjson": "ndjson", ".txt": "generic"}[os.path.splitext(name)[1]]
                for name in detected}
    assert detected == expected


# Every fixture in "max"; in "balanced" (slower per byte) a small file and one
# that the transforms shrink to a few KB.
FIXTURE_ENGINE_CASES = [(p, "max") for p in FIXTURES] + [
    (os.path.join(FIXTURE_DIR, name), "balanced") for name in ("zeek-kerberos.ndjson", "webhook-repositories.json")]


@pytest.mark.parametrize("path,mode", FIXTURE_ENGINE_CASES,
                         ids=[f"{os.path.basename(p)}-{m}" for p, m in FIXTURE_ENGINE_CASES])
def test_engine_round_trip_fixture(path, mode):
    check_file_round_trip(path, mode)


ENGINE_INPUTS = [("empty", b""), ("one_byte", b"x"), ("ndjson", json_lines(3000)),
                 ("binary", random_bytes(2000, 3))]


@pytest.mark.parametrize("mode", ["max", "balanced"])
@pytest.mark.parametrize("name,data", ENGINE_INPUTS, ids=[e[0] for e in ENGINE_INPUTS])
def test_engine_round_trip(mode, name, data):
    container = q.compress(data, mode)
    assert q.info(container)["mode"] == mode
    assert q.decompress(container) == data
