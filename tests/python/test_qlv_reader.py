"""The document's reader (doc/reader/qlv_reader.py) against the module.

The reader is written from doc/format.md alone; these tests run it the way a
user does, as a program, on containers the module writes and on containers
built by hand from the document, and compare the bytes it restores.
"""

from __future__ import annotations

import ctypes
import io
import json
import random
import re
import struct
import subprocess
import sys
import zlib
from pathlib import Path
from typing import Any, Callable

import pytest

import _quillorant

ROOT = Path(__file__).resolve().parents[2]
READER_DIR = ROOT / "doc" / "reader"
READER = READER_DIR / "qlv_reader.py"
FIXTURES = ROOT / "tests" / "fixtures"

sys.path.insert(0, str(READER_DIR))
import qlv_reader  # noqa: E402


def run_reader(container: bytes, tmp_path: Path,
               *options: str) -> subprocess.CompletedProcess[bytes]:
    path = tmp_path / "input.qlv"
    path.write_bytes(container)
    return subprocess.run([sys.executable, str(READER), *options, str(path)],
                          capture_output=True, timeout=120)


def listed_chain(container: bytes, tmp_path: Path) -> tuple[list[int], str]:
    """The record chain the reader lists, and its whole listing."""
    done = run_reader(container, tmp_path, "--list")
    assert done.returncode in (0, 3), done.stderr
    text = done.stdout.decode()
    m = re.search(r"^records +\[([0-9, ]*)\]$", text, re.M)
    assert m, text
    return [int(k) for k in m.group(1).split(",") if k.strip()], text


def assert_restores(container: bytes, original: bytes,
                    tmp_path: Path) -> None:
    done = run_reader(container, tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == original


# ---------------------------------------------------------------------------
# Every fixture, in "fast"


def fixture_files() -> list[Path]:
    return sorted(p for p in FIXTURES.rglob("*") if p.is_file())


def formats_for(path: Path) -> list[str]:
    forced = {".json": ["json"], ".ndjson": ["ndjson"]}
    return ["auto"] + forced.get(path.suffix, [])


@pytest.mark.parametrize(
    "path", fixture_files(), ids=lambda p: str(p.relative_to(FIXTURES)))
def test_fixture_restored(path: Path, tmp_path: Path) -> None:
    data = path.read_bytes()
    for fmt in formats_for(path):
        assert_restores(_quillorant.compress(data, "fast", fmt), data,
                        tmp_path)


# ---------------------------------------------------------------------------
# Generated inputs that reach each record kind and form


def word(rng: random.Random, n: int) -> str:
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(n))


def ndjson(rows: list[Any]) -> bytes:
    return "".join(json.dumps(r, separators=(",", ":")) + "\n"
                   for r in rows).encode()


def array(rows: list[Any]) -> bytes:
    return json.dumps(rows, separators=(",", ":")).encode()


def strings(rng: random.Random) -> list[Any]:
    """Columns that the typed encodings would not shorten."""
    return [{"checksum": f"{rng.getrandbits(128):032x}",
             "label": word(rng, 6), "ratio": round(rng.random(), 4)}
            for _ in range(300)]


def typed(rng: random.Random) -> list[Any]:
    return [{"id": i, "name": f"user{i}", "ok": i % 2 == 0}
            for i in range(300)]


def repeated_values(rng: random.Random) -> list[Any]:
    states = ["pending-approval", "approved", "rejected-by-reviewer"]
    return [{"ref": rng.randrange(10 ** 6),
             "size": rng.choice([1.5, 2.25, 3.0]),
             "state": rng.choice(states)} for _ in range(400)]


def nested_strings(rng: random.Random) -> list[Any]:
    return [{"identifier_of_row": word(rng, 8),
             "user_record": {"display_name": word(rng, 8),
                             "mail_address": word(rng, 12)}
             if i % 4 else None} for i in range(300)]


def nested_typed(rng: random.Random) -> list[Any]:
    return [{"id": i, "user": {"name": f"u{i}", "age": 20 + i % 50},
             "tags": {"a": i, "b": "x"}} for i in range(300)]


def nested_missing_keys(rng: random.Random) -> list[Any]:
    return [{"identifier_of_row": word(rng, 8),
             "user_record": {"display_name": word(rng, 8),
                             "mail_address": word(rng, 12)}
             if i % 4 else {"display_name": word(rng, 8)}}
            for i in range(300)]


def mixed_templates(rng: random.Random) -> list[Any]:
    """Rows of four templates, one with a nested object, and odd objects."""
    rows: list[Any] = []
    for i in range(500):
        row: dict[str, Any] = {
            "flag_a": rng.random() < 0.5, "count_b": rng.randrange(10 ** 6),
            "ratio_c": round(rng.random() * 100, 3),
            "hex_d": f"0x{rng.getrandbits(32):08x}"}
        if i % 3 == 0:
            del row["ratio_c"]
        if i % 4 == 0:
            row["nested_e"] = {"x": rng.randrange(9), "y": rng.random() < 0.5}
        rows.append(row)
    rows[17:17] = [{"lonely": 1}, {}]
    return rows


# name, input, chain of record kinds, what the listing says of the records
GENERATED: list[tuple[str, Callable[[random.Random], bytes], list[int],
                      str]] = [
    ("ndjson strings", lambda r: ndjson(strings(r)), [2], "uniform"),
    ("ndjson typed", lambda r: ndjson(typed(r)), [2, 14], "uniform"),
    ("ndjson value dictionary", lambda r: ndjson(repeated_values(r)),
     [2, 14, 13], "uniform"),
    ("ndjson nested", lambda r: ndjson(nested_strings(r)), [2],
     "nested list kind 2"),
    ("ndjson nested, absent keys", lambda r: ndjson(nested_missing_keys(r)),
     [2], "nested list kind 3"),
    ("ndjson grouped", lambda r: ndjson(mixed_templates(r) + [42, [1]]),
     [2], "grouped"),
    ("array strings", lambda r: array(strings(r)), [7], "uniform"),
    ("array typed", lambda r: array(typed(r)), [7, 14], "uniform"),
    ("array value dictionary", lambda r: array(repeated_values(r)),
     [7, 14, 13], "uniform"),
    ("array nested", lambda r: array(nested_strings(r)), [7, 15],
     "list kind 2"),
    ("array nested typed", lambda r: array(nested_typed(r)), [7, 15, 14],
     "list kind 2"),
    ("array grouped", lambda r: array(mixed_templates(r)), [7], "grouped"),
]


@pytest.mark.parametrize("name, make, chain, form", GENERATED,
                         ids=[case[0] for case in GENERATED])
def test_generated_chain_restored(name: str,
                                  make: Callable[[random.Random], bytes],
                                  chain: list[int], form: str,
                                  tmp_path: Path) -> None:
    data = make(random.Random(name))
    container = _quillorant.compress(data, "fast")
    listed, text = listed_chain(container, tmp_path)
    assert listed == chain, text
    assert form in text, text
    assert_restores(container, data, tmp_path)


# ---------------------------------------------------------------------------
# "max" and "balanced": the header and the records, then exit 3

WORKED_EXAMPLE = b'{"id":1,"ok":true}\n{"id":2,"ok":false}\n'


@pytest.mark.parametrize("mode, data, chain", [
    ("max", WORKED_EXAMPLE, [1]),
    ("balanced", WORKED_EXAMPLE, [1]),
    ("max", b"plain words, nothing to transform", []),
    ("balanced", ndjson(strings(random.Random(3))[:40]), [2]),
])
def test_context_mixing_listed_not_decoded(mode: str, data: bytes,
                                           chain: list[int],
                                           tmp_path: Path) -> None:
    container = _quillorant.compress(data, mode)
    done = run_reader(container, tmp_path)
    assert done.returncode == 3, done.stderr
    assert b"does not run the context-mixing engine" in done.stderr
    text = done.stdout.decode()
    info = _quillorant.info(container)
    assert f"({mode})" in text
    assert f"original_size    {info['original_size']}\n" in text
    assert f"crc32            0x{info['crc32']:08X}\n" in text
    assert f"[{', '.join(map(str, chain))}]" in text


# ---------------------------------------------------------------------------
# Damaged containers: a message, exit 1, nothing written as good


def damaged(container: bytes, offset: int, value: bytes) -> bytes:
    return container[:offset] + value + container[offset + len(value):]


def u64(n: int) -> bytes:
    return n.to_bytes(8, "little")


@pytest.mark.parametrize("damage, message", [
    (lambda c: damaged(c, 24, bytes([c[24] ^ 0x01])), "CRC-32 mismatch"),
    (lambda c: damaged(c, 8, u64(int.from_bytes(c[8:16], "little") + 1)),
     "size mismatch"),
    (lambda c: c[:-1], "failed to fill whole buffer"),
    (lambda c: c[:20], "failed to fill whole buffer"),
    (lambda c: b"QLX" + c[3:], "not a .qlv file"),
    (lambda c: damaged(c, 4, b"\x04"), "unsupported .qlv version: 4"),
    (lambda c: damaged(c, 16, u64(0)), "empty payload"),
])
def test_damaged_container_refused(damage: Callable[[bytes], bytes],
                                   message: str, tmp_path: Path) -> None:
    data = ndjson(typed(random.Random(1)))
    done = run_reader(damage(_quillorant.compress(data, "fast")), tmp_path)
    assert done.returncode == 1
    assert done.stdout == b""
    assert message in done.stderr.decode()


def test_usage(tmp_path: Path) -> None:
    done = subprocess.run([sys.executable, str(READER)], capture_output=True)
    assert done.returncode == 2
    done = subprocess.run([sys.executable, str(READER),
                           str(tmp_path / "missing.qlv")],
                          capture_output=True)
    assert done.returncode == 2


# ---------------------------------------------------------------------------
# Containers built by hand from the document


class ZstdWriter:
    """Compression and dictionary training from the system's libzstd."""

    def __init__(self) -> None:
        lib = ctypes.CDLL("libzstd.so.1")
        lib.ZSTD_compressBound.restype = ctypes.c_size_t
        lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_createCCtx.restype = ctypes.c_void_p
        lib.ZSTD_freeCCtx.argtypes = [ctypes.c_void_p]
        lib.ZSTD_compress_usingDict.restype = ctypes.c_size_t
        lib.ZSTD_compress_usingDict.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
            ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
            ctypes.c_size_t, ctypes.c_int]
        lib.ZDICT_trainFromBuffer.restype = ctypes.c_size_t
        lib.ZDICT_trainFromBuffer.argtypes = [
            ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
            ctypes.POINTER(ctypes.c_size_t), ctypes.c_uint]
        lib.ZDICT_isError.argtypes = [ctypes.c_size_t]
        self.lib = lib

    def frame(self, data: bytes, dictionary: bytes = b"") -> bytes:
        cap = self.lib.ZSTD_compressBound(len(data))
        out = ctypes.create_string_buffer(cap)
        cctx = self.lib.ZSTD_createCCtx()
        try:
            n = self.lib.ZSTD_compress_usingDict(
                cctx, out, cap, data, len(data), dictionary or None,
                len(dictionary), 19)
        finally:
            self.lib.ZSTD_freeCCtx(cctx)
        assert not self.lib.ZSTD_isError(n)
        return out.raw[:n]

    def train(self, samples: list[bytes], capacity: int) -> bytes:
        out = ctypes.create_string_buffer(capacity)
        sizes = (ctypes.c_size_t * len(samples))(*map(len, samples))
        n = self.lib.ZDICT_trainFromBuffer(out, capacity, b"".join(samples),
                                           sizes, len(samples))
        assert not self.lib.ZDICT_isError(n)
        return out.raw[:n]


def u16(n: int) -> bytes:
    return n.to_bytes(2, "little")


def u32(n: int) -> bytes:
    return n.to_bytes(4, "little")


def container(original: bytes, payload: bytes, flags: int,
              records: bytes = b"", fmt: int = 1) -> bytes:
    """Header (version 3, mode fast), raw metadata block, payload."""
    header = (b"QLV\x03" + bytes([3, 2, fmt, flags])
              + u64(len(original)) + u64(len(payload))
              + u32(zlib.crc32(original)) + u32(len(records)))
    return header + records + payload


def record_list(*records: tuple[int, bytes]) -> bytes:
    return bytes([len(records)]) + b"".join(
        bytes([kind]) + u32(len(meta)) + meta for kind, meta in records)


def key_dictionary(keys: list[bytes]) -> bytes:
    return b"\x01" + u16(len(keys)) + b"".join(u16(len(k)) + k for k in keys)


def key_token(i: int) -> bytes:
    return b"\x00" + (bytes([i]) if i <= 252 else b"\xfd" + u16(i))


def test_fast_undoes_hand_built_key_dictionary(tmp_path: Path) -> None:
    """Kind 1 in a "fast" zstd container: every token form of the document.

    The writer puts kind 1 in "max" and "balanced" only, but the decoder
    undoes it in every mode; the module must agree with the reader.
    """
    keys = [f"key{i}".encode() for i in range(300)]
    rows, data = [], []
    for i in (0, 5, 252, 253, 299):
        rows.append(b'{"' + keys[i] + b'":' + str(i).encode() + b"}")
        data.append(b"{" + key_token(i) + b":" + str(i).encode() + b"}")
    # a literal 0x00 of the input, then a wide token of a key not in the
    # table and 00 FF: both write nothing; a last lone 0x00 is dropped
    original = b"\n".join(rows) + b"\n\x00!"
    transformed = b"\n".join(data) + b"\n\x00\xfe!" + key_token(1000) \
        + b"\x00\xff\x00"
    qlv = container(original, ZstdWriter().frame(transformed), 0x01,
                    record_list((1, key_dictionary(keys))))
    assert _quillorant.decompress(qlv) == original
    assert listed_chain(qlv, tmp_path)[0] == [1]
    assert_restores(qlv, original, tmp_path)


def test_hand_built_dictionary_payload(tmp_path: Path) -> None:
    """Flag 0x02 with a raw block: the records and transformed bytes of a
    module container, re-coded as a trained dictionary and 16 KiB chunks."""
    original = array(strings(random.Random(7)) * 3)
    parsed = qlv_reader.parse_container(_quillorant.compress(original))
    records, transformed = qlv_reader.decode_to_transformed(parsed)
    assert [r.kind for r in records] == [7] and len(transformed) > 16384
    writer = ZstdWriter()
    chunk = 16 * 1024
    dictionary = writer.train([transformed[i:i + 512]
                               for i in range(0, len(transformed), 512)],
                              4096)
    frames = [writer.frame(transformed[i:i + chunk], dictionary)
              for i in range(0, len(transformed), chunk)]
    payload = (u32(len(dictionary)) + dictionary + u32(len(frames))
               + b"".join(u32(len(f)) + f for f in frames))
    qlv = container(original, payload, 0x03,
                    record_list(*[(r.kind, r.metadata) for r in records]))
    assert _quillorant.decompress(qlv) == original
    assert listed_chain(qlv, tmp_path)[0] == [7]
    assert_restores(qlv, original, tmp_path)


# ---------------------------------------------------------------------------
# The document's own examples

# The second worked example: compress() of three NDJSON lines in "fast".
WORKED_FAST_INPUT = (b'{"station":"north","temperature":17}\n'
                     b'{"station":"east","temperature":4}\n'
                     b'{"station":"south","temperature":29}\n')
WORKED_FAST_CONTAINER = bytes.fromhex(
    "514c5603 03 02 03 18 6d00000000000000 4200000000000000 e786e21a 00000000"
    "1b5300e015a1d2a1 dc763fa3c1d03faf 3804d15c45c7b806 e6c5f681b69516be"
    "12a92ea95637b700 45026a4070e739da f41da4e1f4151f4b c972103c9715736b"
    "a90e")


def test_worked_example_fast(tmp_path: Path) -> None:
    assert listed_chain(WORKED_FAST_CONTAINER, tmp_path)[0] == [2]
    assert_restores(WORKED_FAST_CONTAINER, WORKED_FAST_INPUT, tmp_path)


KEY_METADATA = bytes.fromhex("01 02 00 01 00 61 02 00 62 63")


@pytest.mark.parametrize("data, restored", [
    ("7b 00 00 3a 31 2c 00 01 3a 32 7d", b'{"a":1,"bc":2}'),
    ("00 fd 01 00", b'"bc"'),
    ("41 00 fe 42", b"A\x00B"),
    ("41 00 02 42", b"AB"),
    ("41 00 ff 42", b"AB"),
    ("41 00", b"A"),
    ("41 00 fd 42", b"AB"),
])
def test_key_token_examples(data: str, restored: bytes) -> None:
    assert qlv_reader.undo_repeated_key_dictionary(
        KEY_METADATA, bytes.fromhex(data), 1 << 20) == restored


@pytest.mark.parametrize("encoding, payload, values", [
    (0, "61 01 62", [b"a", b"b"]),
    (1, "02 08 03", [b"1", b"5", b"3"]),
    (1, "01 01", [b"-1", b"-2"]),
    (2, "03 00 00 00 05", [b"true", b"false", b"true"]),
    (3, "01 03 00 00 00 01 00 00 00 05 02 02", [b"1", b"null", b"2"]),
    (4, "40 28 28 81 e4 12 06 00 00 00 00 00 02 00 00 00 00 80 89 7a",
     [b'"2024-03-05T07:08:09Z"', b'"2024-03-05T07:08:10Z"']),
    (5, "02 03 00 00 00 22 78 22 03 00 00 00 22 79 22 03 00 00 00 00 01 00",
     [b'"x"', b'"y"', b'"x"']),
    (6, "02 00 00 00 03 00 00 00 61 62 63 01 00 00 00 64",
     [b'"abc"', b'"d"']),
    (7, "01 00 00 00 12 3e 45 67 e8 9b 12 d3 a4 56 42 66 14 17 40 00",
     [b'"123e4567-e89b-12d3-a456-426614174000"']),
    (9, "03 00 22 30 78 03 02 00 00 00 ab c0 01 20",
     [b'"0xabc"', b'"0x012"']),
])
def test_typed_encoding_examples(encoding: int, payload: str,
                                 values: list[bytes]) -> None:
    decode = qlv_reader.TYPED_DECODERS[encoding]
    assert list(decode(bytes.fromhex(payload))) == values


# ---------------------------------------------------------------------------
# Streams and items back to back


def fast_stream(data: bytes, slice_size: int) -> bytes:
    from quillorant import stream
    out = io.BytesIO()
    stream.compress_stream(io.BytesIO(data), out, slice_size)
    assert out.getvalue()[:4] == b"QLVS"
    return out.getvalue()


STREAM_LOG = ndjson(typed(random.Random(3)) * 4)
STREAM = fast_stream(STREAM_LOG, 4096)
STREAM_ARRAY = array(strings(random.Random(4)))
SMALL_CONTAINER = _quillorant.compress(STREAM_LOG[:700], "fast")


@pytest.mark.parametrize("data, original", [
    (STREAM, STREAM_LOG),
    (fast_stream(STREAM_ARRAY, 3000), STREAM_ARRAY),
    (SMALL_CONTAINER + STREAM, STREAM_LOG[:700] + STREAM_LOG),
    (STREAM + STREAM, STREAM_LOG * 2),
    (STREAM + SMALL_CONTAINER, STREAM_LOG + STREAM_LOG[:700]),
], ids=["ndjson stream", "json array stream", "container+stream",
        "stream+stream", "stream+container"])
def test_stream_restored(data: bytes, original: bytes, tmp_path: Path) -> None:
    assert_restores(data, original, tmp_path)


@pytest.mark.parametrize("data, message", [
    (STREAM[:-1], "truncated stream"),
    (STREAM[:len(STREAM) // 2], "truncated stream"),
    (STREAM + b"\n", "after the last container"),
    (SMALL_CONTAINER + b"junk", "after the last container"),
    (STREAM[:-8] + bytes([STREAM[-8] ^ 1]) + STREAM[-7:], "CRC-32 mismatch"),
    (STREAM[:4] + b"\x02" + STREAM[5:], "unsupported .qlv stream version: 2"),
    (STREAM[:16] + b"QLVI" + bytes(8) + struct.pack("<QQQ", 0, 60, 0)
     + struct.pack("<I", zlib.crc32(struct.pack("<QQQ", 0, 60, 0),
                                    zlib.crc32(b"QLVI" + bytes(8)))) + b"QLVE",
     "stream holds no members"),
], ids=["cut in the footer", "cut in a member", "stream and a newline",
        "container and junk", "CRC-32 of the index", "stream version",
        "no members"])
def test_damaged_stream_refused(data: bytes, message: str,
                                tmp_path: Path) -> None:
    done = run_reader(data, tmp_path)
    assert done.returncode == 1
    assert done.stdout == b""
    assert message in done.stderr.decode()


def test_stream_listed(tmp_path: Path) -> None:
    done = run_reader(STREAM, tmp_path, "--list")
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode()
    assert "stream at 0: version 1, slice size 4096" in text
    assert f"{len(STREAM_LOG)} original bytes, {len(STREAM)} bytes" in text
