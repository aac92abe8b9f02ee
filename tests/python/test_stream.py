"""Streams of containers: slicing, writing, reading in order and by index.

The readers face cut, concatenated and forged streams; each damage must give
one StreamError with a clear message, never another exception.
"""

from __future__ import annotations

import concurrent.futures
import io
import json
import random
import struct
import sys
import zlib
from pathlib import Path
from typing import Callable, List

import pytest

import _quillorant
from quillorant import stream
from quillorant.stream import StreamError

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "fuzz"))
import stream_index  # noqa: E402


def ndjson(count: int, seed: int = 1) -> bytes:
    rng = random.Random(seed)
    return b"".join(json.dumps({"id": i, "state": rng.choice(["ok", "late", "lost"]),
                                "took": rng.randrange(1000)}).encode() + b"\n"
                    for i in range(count))


LOG = ndjson(300)
SLICE = 2048


def make_stream(data: bytes = LOG, slice_size: int = SLICE) -> bytes:
    out = io.BytesIO()
    stream.compress_stream(io.BytesIO(data), out, slice_size)
    return out.getvalue()


def restore(data: bytes) -> bytes:
    out = io.BytesIO()
    stream.decompress_stream(io.BytesIO(data), out)
    return out.getvalue()


def read_failure(reader: Callable[[bytes], object], data: bytes) -> str:
    with pytest.raises(StreamError) as e:
        reader(data)
    message = str(e.value)
    assert "\n" not in message
    return message


def in_order(data: bytes) -> object:
    return list(stream.iter_members(io.BytesIO(data)))


def by_index(data: bytes) -> object:
    f = io.BytesIO(data)
    index = stream.read_index(f)
    return [stream.read_member(f, index, n) for n in range(1, len(index.entries) + 1)]


# ---------------------------------------------------------------------------
# Slicing


class CountingReader(io.RawIOBase):
    """A source that remembers how far ahead of the slices it was read."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def readable(self) -> bool:
        return True

    def readinto(self, b: bytearray) -> int:  # type: ignore[override]
        n = min(len(b), len(self.data) - self.pos)
        b[:n] = self.data[self.pos:self.pos + n]
        self.pos += n
        return n


ARRAY = b"[" + b",".join(b'{"k":%d}' % i for i in range(12)) + b"]"

SLICING = [
    ("lines", b'{"a":1}\n{"a":22}\n{"a":333}\n', 20,
     [b'{"a":1}\n{"a":22}\n', b'{"a":333}\n']),
    ("line end exactly at the slice size", b"abc\ndef\nghi\n", 8,
     [b"abc\ndef\n", b"ghi\n"]),
    ("a line longer than a slice", b"x" * 25 + b"\nyz\n", 10,
     [b"x" * 10, b"x" * 10, b"x" * 5 + b"\nyz\n"]),
    ("array between elements", ARRAY, 30,
     [b'[{"k":0},{"k":1},{"k":2},', b'{"k":3},{"k":4},{"k":5},',
      b'{"k":6},{"k":7},{"k":8},', b'{"k":9},{"k":10},{"k":11}]']),
    ("array of arrays", b"[[1,2],[3,4],[5,6]]", 9, [b"[[1,2],", b"[3,4],", b"[5,6]]"]),
    ("no line end and no element end", b"0123456789abcdef", 6,
     [b"012345", b"6789ab", b"cdef"]),
    ("empty input", b"", 10, [b""]),
    ("exactly one slice", b"0123456789", 10, [b"0123456789"]),
    ("one slice and one byte", b"0123456789a", 10, [b"0123456789", b"a"]),
]


@pytest.mark.parametrize("data,slice_size,expected",
                         [c[1:] for c in SLICING], ids=[c[0] for c in SLICING])
@pytest.mark.parametrize("read_size", [1, 3, 1 << 20])
def test_slices(data: bytes, slice_size: int, expected: List[bytes],
                read_size: int) -> None:
    source = CountingReader(data)
    got = []
    for piece in stream.slices(source, slice_size, read_size):
        assert source.pos - sum(map(len, got)) <= slice_size + read_size
        got.append(piece)
    assert got == expected


def test_slices_of_a_log_are_whole_lines_within_the_size() -> None:
    got = list(stream.slices(io.BytesIO(LOG), 1000, 77))
    assert b"".join(got) == LOG
    assert all(0 < len(p) <= 1000 and p.endswith(b"\n") for p in got)


# ---------------------------------------------------------------------------
# Writing


@pytest.mark.parametrize("data", [b"", LOG[:SLICE - 100], LOG[:SLICE]],
                         ids=["empty", "under a slice", "exactly a slice"])
@pytest.mark.parametrize("mode", ["fast", "max"])
def test_input_of_one_slice_is_the_plain_container(data: bytes, mode: str) -> None:
    out = io.BytesIO()
    stream.compress_stream(io.BytesIO(data), out, max(len(data), 1), mode)  # type: ignore[arg-type]
    assert out.getvalue() == _quillorant.compress(data, mode)  # type: ignore[arg-type]


def test_stream_layout_and_members() -> None:
    made = make_stream()
    pieces = list(stream.slices(io.BytesIO(LOG), SLICE))
    assert made[:16] == b"QLVS\x01\0\0\0" + struct.pack("<Q", SLICE)
    assert made[-4:] == b"QLVE"
    members = [m.data for m in stream.iter_members(io.BytesIO(made))]
    assert members == [_quillorant.compress(p, "fast") for p in pieces]
    assert by_index(made) == members
    index = stream.read_index(io.BytesIO(made))
    assert (index.start, index.length, index.original_size) == (0, len(made), len(LOG))
    assert [e.original_size for e in index.entries] == [len(p) for p in pieces]
    assert restore(made) == LOG


def test_one_slice_and_one_byte_is_a_stream_of_two() -> None:
    made = make_stream(LOG[:SLICE + 1])
    assert made[:4] == b"QLVS"
    assert len(stream.read_index(io.BytesIO(made)).entries) == 2
    assert restore(made) == LOG[:SLICE + 1]


@pytest.mark.parametrize("call", [_quillorant.decompress, _quillorant.info])
def test_the_module_refuses_a_stream(call: Callable[[bytes], object]) -> None:
    with pytest.raises(ValueError, match="not a .qlv file"):
        call(make_stream())


def code_fast(piece: bytes) -> bytes:
    return _quillorant.compress(piece, "fast")


@pytest.mark.parametrize("workers", [1, 4])
def test_bytes_do_not_depend_on_how_many_members_are_coded_at_once(workers: int) -> None:
    out = io.BytesIO()
    writer = stream.StreamWriter(out, SLICE)
    pieces = list(stream.slices(io.BytesIO(LOG), SLICE))
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        for piece, member in zip(pieces, pool.map(code_fast, pieces)):
            writer.add(member, len(piece))
    assert writer.close() == len(out.getvalue())
    assert out.getvalue() == make_stream()


CONTAINER = _quillorant.compress(b'{"a":1}\n{"a":2}\n', "fast")

MISUSE = [
    ("not a container", b"QLVS" + bytes(40), 1, "must be a .qlv container"),
    ("cut container", CONTAINER[:-1], 16, "length differs"),
    ("wrong original size", CONTAINER, 15, "original size differs"),
    ("slice above the slice size", _quillorant.compress(b"x" * 20, "fast"), 20, "larger than the slice size"),
]


@pytest.mark.parametrize("member,size,message", [c[1:] for c in MISUSE],
                         ids=[c[0] for c in MISUSE])
def test_writer_refuses_what_is_not_a_member(member: bytes, size: int, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        stream.StreamWriter(io.BytesIO(), 16).add(member, size)


def test_writer_refuses_an_empty_slice_in_a_stream() -> None:
    writer = stream.StreamWriter(io.BytesIO(), 16)
    writer.add(CONTAINER, 16)
    with pytest.raises(ValueError, match="must not be empty"):
        writer.add(_quillorant.compress(b"", "fast"), 0)


# ---------------------------------------------------------------------------
# Items back to back


SMALL = LOG[:500]
PARTS = {"container": (_quillorant.compress(SMALL, "fast"), SMALL),
         "stream": (make_stream(), LOG),
         "other stream": (make_stream(LOG[::-1], 3000), LOG[::-1])}


@pytest.mark.parametrize("names", [
    ("container", "stream"), ("stream", "stream"), ("stream", "container"),
    ("container", "container"), ("stream", "other stream", "container", "stream"),
], ids="+".join)
def test_items_back_to_back_restore_one_after_another(names: tuple[str, ...]) -> None:
    made = b"".join(PARTS[n][0] for n in names)
    assert restore(made) == b"".join(PARTS[n][1] for n in names)
    if names[-1] != "container":
        index = stream.read_index(io.BytesIO(made))
        assert index.start == len(made) - len(PARTS[names[-1]][0])
        assert index.original_size == len(PARTS[names[-1]][1])


@pytest.mark.parametrize("first", ["container", "stream"])
@pytest.mark.parametrize("junk", [b"x", b"\n", b"QLV", bytes(64), b"QLVI" + bytes(40),
                                  b"QLVE", b"\x1f\x8b\x08\x00"],
                         ids=["letter", "newline", "three magic bytes", "zeros",
                              "index marker", "end magic", "foreign magic"])
def test_data_after_the_last_item_is_an_error(first: str, junk: bytes) -> None:
    message = read_failure(restore, PARTS[first][0] + junk)
    assert message == (f"data at offset {len(PARTS[first][0])} after the last container "
                       f"is not a .qlv container or stream")


@pytest.mark.parametrize("data,message", [
    (b"", "not a .qlv file: the input is empty"),
    (b"{}", "not a .qlv file"),
    (b"QLVI" + bytes(60), "not a .qlv file"),
])
def test_what_is_no_item_at_all(data: bytes, message: str) -> None:
    assert read_failure(restore, data) == message


def empty_stream() -> bytes:
    index = b"QLVI" + bytes(8)
    length = stream.STREAM_HEADER_SIZE + len(index) + stream.FOOTER_SIZE
    footer = struct.pack("<QQQ", 0, length, 0)
    crc = zlib.crc32(footer, zlib.crc32(index))
    return (b"QLVS\x01\0\0\0" + struct.pack("<Q", SLICE) + index + footer
            + struct.pack("<I", crc) + b"QLVE")


@pytest.mark.parametrize("reader,message", [
    (in_order, "stream at offset 0 holds no members"),
    (by_index, "0 members cannot fit"),
], ids=["in order", "by index"])
def test_a_stream_without_members(reader: Callable[[bytes], object], message: str) -> None:
    assert message in read_failure(reader, empty_stream())


# ---------------------------------------------------------------------------
# Cut short


def whole_before(made: bytes, cut: int) -> int:
    entries = stream.read_index(io.BytesIO(made)).entries
    return sum(e.member_offset + e.member_size <= cut for e in entries)


def test_a_stream_cut_anywhere_says_how_much_is_whole() -> None:
    made = make_stream()
    count = len(stream.read_index(io.BytesIO(made)).entries)
    index_at = len(made) - stream.FOOTER_SIZE - stream.INDEX_HEAD_SIZE - stream.ENTRY_SIZE * count
    for cut in range(1, len(made)):
        message = read_failure(in_order, made[:cut])
        read_failure(by_index, made[:cut])
        if cut < 4:
            assert message == "not a .qlv file", cut
        elif cut < stream.STREAM_HEADER_SIZE:
            assert message.startswith("truncated stream at offset 0: its header"), cut
        elif cut < index_at + 4:
            whole = whole_before(made, cut)
            assert message.startswith(f"truncated stream: {whole} member"), (cut, message)
        else:
            assert message == (f"truncated stream: {count} of {count} members whole; "
                               f"its index is cut short"), cut


def test_a_plain_container_cut_short() -> None:
    message = read_failure(restore, CONTAINER[:-3])
    assert message == (f"truncated container; the container at offset 0 has "
                       f"{len(CONTAINER) - 3} of its {len(CONTAINER)} bytes")


@pytest.mark.parametrize("in_stream", [False, True])
def test_a_huge_stored_length_is_not_allocated(in_stream: bool) -> None:
    forged = bytearray(CONTAINER)
    struct.pack_into("<Q", forged, 16, (1 << 63) - 1)
    made = make_stream()
    data = made[:16] + bytes(forged) + made[16:] if in_stream else bytes(forged)
    message = read_failure(in_order, data)
    assert ("more than a member of this stream may hold" if in_stream
            else "truncated container") in message


# ---------------------------------------------------------------------------
# Damaged and forged indexes


def reseal(data: bytes) -> bytes:
    return stream_index.reseal(data)


def footer_at(made: bytes, field: int) -> int:
    return len(made) - stream.FOOTER_SIZE + field


def entry_at(made: bytes, number: int, field: int) -> int:
    count = struct.unpack_from("<Q", made, len(made) - stream.FOOTER_SIZE)[0]
    first = len(made) - stream.FOOTER_SIZE - stream.ENTRY_SIZE * count
    return first + stream.ENTRY_SIZE * (number - 1) + field


def put(made: bytes, at: int, value: int, fmt: str = "<Q") -> bytes:
    b = bytearray(made)
    struct.pack_into(fmt, b, at, value)
    return bytes(b)


def swap_entries(made: bytes) -> bytes:
    a, b = entry_at(made, 1, 0), entry_at(made, 2, 0)
    return made[:a] + made[b:b + 32] + made[a:a + 32] + made[b + 32:]


def flip(at: Callable[[bytes], int]) -> Callable[[bytes], bytes]:
    return lambda m: put(m, at(m), m[at(m)] ^ 0x04, "<B")


MADE = make_stream()
MEMBER1 = stream.read_index(io.BytesIO(MADE)).entries[0]

# (name, damage, resealed, message from the index, message in order)
HOSTILE = [
    ("bit flipped in an entry", flip(lambda m: entry_at(m, 2, 8)), False,
     "index CRC-32 mismatch", "entry 2 differs from member 2"),
    ("bit flipped in the footer count", flip(lambda m: footer_at(m, 0)), False,
     "no index marker", "index CRC-32 mismatch"),
    ("bit flipped in the CRC", flip(lambda m: footer_at(m, 25)), False,
     "index CRC-32 mismatch", "index CRC-32 mismatch"),
    ("end magic", flip(lambda m: footer_at(m, 29)), False,
     "does not end with a stream footer", "footer does not end with QLVE"),
    ("huge footer count", lambda m: put(m, footer_at(m, 0), (1 << 64) - 1), True,
     "members cannot fit", "index CRC-32 mismatch"),
    ("zero footer count", lambda m: put(m, footer_at(m, 0), 0), True,
     "0 members cannot fit", "index CRC-32 mismatch"),
    ("huge index count", lambda m: put(m, entry_at(m, 1, 0) - 8, 1 << 62), True,
     "the index lists", "lists 4611686018427387904 members"),
    ("stream length above the file", lambda m: put(m, footer_at(m, 8), len(m) + 1), True,
     "does not fit a file", "the footer gives a length"),
    ("stream length below the stream", lambda m: put(m, footer_at(m, 8), len(m) - 1), True,
     "no stream header", "the footer gives a length"),
    ("original size", lambda m: put(m, footer_at(m, 16), len(LOG) + 1), True,
     "the footer gives", "original bytes, the slices hold"),
    ("members out of order", swap_entries, True,
     "expected 16", "entry 1 differs from member 1"),
    ("members overlap", lambda m: put(m, entry_at(m, 2, 0), MEMBER1.member_size), True,
     "member 2 at", "entry 2 differs"),
    ("member runs into the index", lambda m: put(m, entry_at(m, 3, 8), len(m)), True,
     "member 3 runs into the index", "entry 3 differs"),
    ("empty member", lambda m: put(m, entry_at(m, 1, 8), 0), True,
     "member 1 of 0 bytes", "entry 1 differs"),
    ("slice above the slice size", lambda m: put(m, entry_at(m, 1, 24), SLICE + 1), True,
     f"slice 1 of {SLICE + 1} bytes, outside 1 to the slice size {SLICE}", "entry 1 differs"),
    ("stream version", lambda m: put(m, 4, 2, "<B"), False,
     "unsupported .qlv stream version: 2 (expected 1)", "unsupported .qlv stream version: 2"),
    ("reserved byte", lambda m: put(m, 6, 1, "<B"), False,
     "reserved header bytes", "reserved header bytes"),
    ("slice size 0", lambda m: put(m, 8, 0), False, "slice size 0", "slice size 0"),
    ("slice size below a member", lambda m: put(m, 8, 100), False,
     "slice 1 of", "holds"),
    ("index marker", lambda m: put(m, entry_at(m, 1, 0) - 12, 0, "<I"), True,
     "no index marker", "does not start with a container header"),
]


@pytest.mark.parametrize("damage,resealed,by_index_message,in_order_message",
                         [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_damaged_index(damage: Callable[[bytes], bytes], resealed: bool,
                       by_index_message: str, in_order_message: str) -> None:
    forged = damage(MADE)
    if resealed:
        forged = reseal(forged)
    assert forged != MADE
    assert by_index_message in read_failure(by_index, forged)
    assert in_order_message in read_failure(restore, forged)


def test_a_member_that_differs_from_its_entry_is_refused_by_index() -> None:
    # members 1 and 2 exchanged, index untouched: offsets still add up
    entries = stream.read_index(io.BytesIO(MADE)).entries
    a, b = entries[0], entries[1]
    m1 = MADE[a.member_offset:a.member_offset + a.member_size]
    m2 = MADE[b.member_offset:b.member_offset + b.member_size]
    forged = MADE[:16] + m2 + m1 + MADE[b.member_offset + b.member_size:]
    if a.member_size == b.member_size and a.original_size == b.original_size:
        pytest.skip("the first two members are alike in size")
    f = io.BytesIO(forged)
    index = stream.read_index(f)
    with pytest.raises(StreamError, match="its header differs from its index entry"):
        stream.read_member(f, index, 1)


def test_a_damaged_member_names_itself() -> None:
    second = stream.read_index(io.BytesIO(MADE)).entries[1]
    forged = put(MADE, second.member_offset + 40, MADE[second.member_offset + 40] ^ 0x10, "<B")
    assert read_failure(restore, forged).startswith(
        f"stream member 2 at offset {second.member_offset}: decompression failed: ")


def test_fuzzed_streams_give_only_stream_errors() -> None:
    assert stream_index.run(0, seed=1, iterations=3000) == 3000
