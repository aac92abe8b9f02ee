"""Streams: an input larger than one slice as containers back to back.

The bytes are described in doc/format.md, "Streams". This module slices an
input, writes the members it is given (coded elsewhere, possibly by worker
processes) with the stream header, index and footer, and reads streams back:
in order from any binary file object (a pipe too), or from the index of a
seekable file. Every read is bounded by what is really there: a stored length
is compared with the data before anything is allocated, and reading in order
never takes a member's length from the index.

Every damage raises StreamError (a ValueError) with a one-line message.
"""

from __future__ import annotations

import io
import struct
import zlib
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, BinaryIO, Iterator, List, Optional, Protocol, Tuple

import _quillorant

from quillorant import header as _header
from quillorant._types import StreamMember

if TYPE_CHECKING:
    from _quillorant import _Format, _Mode

CONTAINER_MAGIC = _header.MAGIC
STREAM_MAGIC = b"QLVS"
INDEX_MARKER = b"QLVI"
END_MAGIC = b"QLVE"
STREAM_VERSION = 1

CONTAINER_HEADER_SIZE = _header.HEADER_SIZE
STREAM_HEADER_SIZE = 16
INDEX_HEAD_SIZE = 12
ENTRY_SIZE = 32
FOOTER_SIZE = 32
# A container holds its header and a payload of at least one byte.
MIN_MEMBER_SIZE = CONTAINER_HEADER_SIZE + 1
READ_SIZE = 1 << 20

# Chosen with bench/stream_bench.py on a generated access log: "fast" slices
# above 1 MiB of coded bytes are coded with brotli 9 and zstd 13, several
# times faster than the qualities below it; 8 MiB keeps them there. The
# context-mixing modes gain little ratio above 4 MiB, and their memory grows
# with the slice.
DEFAULT_SLICE_SIZES = {"fast": 8 << 20, "balanced": 4 << 20, "max": 4 << 20}

_CONTAINER = struct.Struct("<4sBBBBQQII")
_STREAM_HEADER = struct.Struct("<4sB3sQ")
_INDEX_HEAD = struct.Struct("<4sQ")
_ENTRY = struct.Struct("<QQQQ")
_FOOTER_HEAD = struct.Struct("<QQQ")
_FOOTER = struct.Struct("<QQQI4s")


class StreamError(ValueError):
    """A damaged, cut or foreign stream or container; the message is one line."""


def member_bound(slice_size: int) -> int:
    """The longest member a stream of this slice size may hold."""
    return 4 * slice_size + (1 << 20)


container_length = _header.container_length


def container_original_size(header: bytes) -> int:
    return int(_CONTAINER.unpack_from(header)[5])


# ---------------------------------------------------------------------------
# Slicing


def _cut(buf: bytearray, slice_size: int) -> int:
    """Where the next slice ends: after a line end, else between elements."""
    end = buf.rfind(b"\n", 0, slice_size)
    if end >= 0:
        return end + 1
    end = max(buf.rfind(b"},", 0, slice_size), buf.rfind(b"],", 0, slice_size))
    if end >= 0:
        return end + 2
    return slice_size


def slices(source: BinaryIO, slice_size: int,
           read_size: int = READ_SIZE) -> Iterator[bytes]:
    """The input cut into slices of at most slice_size bytes, in order.

    Holds at most one slice and one read of read_size bytes. Yields exactly
    one slice (b"" for empty input) when the input is no larger than one
    slice, and otherwise at least two, none empty.
    """
    if slice_size < 1 or read_size < 1:
        raise ValueError("slice and read sizes must be at least 1")
    buf = bytearray()
    eof = False
    first = True
    while True:
        while not eof and len(buf) <= slice_size:
            chunk = source.read(read_size)
            if chunk:
                buf += chunk
            else:
                eof = True
        if len(buf) <= slice_size:
            if buf or first:
                yield bytes(buf)
            return
        cut = _cut(buf, slice_size)
        with memoryview(buf) as view:
            piece = bytes(view[:cut])
        del buf[:cut]
        first = False
        yield piece


# ---------------------------------------------------------------------------
# Writing


@dataclass(frozen=True)
class Entry:
    """One member as the index lists it; offsets from the stream's start."""
    member_offset: int
    member_size: int
    original_offset: int
    original_size: int


class StreamWriter:
    """Writes coded slices, in order, as one stream or one plain container.

    add() takes each slice's container (what _quillorant.compress made of it)
    and the slice's length. The first member is held back until a second one
    arrives: an input of one slice is written as that container alone, byte
    for byte. close() writes the index and footer and returns the number of
    bytes written.
    """

    def __init__(self, sink: BinaryIO, slice_size: int) -> None:
        if slice_size < 1:
            raise ValueError("slice size must be at least 1")
        self.sink = sink
        self.slice_size = slice_size
        self.entries: List[Entry] = []
        self.held: Optional[bytes] = None
        self.written = 0
        self.closed = False

    def _put(self, data: bytes) -> None:
        self.sink.write(data)
        self.written += len(data)

    def _check(self, container: bytes, original_size: int) -> None:
        if len(container) < CONTAINER_HEADER_SIZE or \
                container[:4] != CONTAINER_MAGIC:
            raise ValueError("a member must be a .qlv container")
        header = container[:CONTAINER_HEADER_SIZE]
        if container_length(header) != len(container):
            raise ValueError("a member's length differs from its header's")
        if container_original_size(header) != original_size:
            raise ValueError("a member's original size differs from its header's")
        if original_size > self.slice_size:
            raise ValueError(f"a slice of {original_size} bytes is larger "
                             f"than the slice size {self.slice_size}")
        if len(container) > member_bound(self.slice_size):
            raise ValueError(f"a member of {len(container)} bytes is longer "
                             f"than a stream allows")

    def _append(self, container: bytes, original_size: int) -> None:
        if original_size == 0:
            raise ValueError("a stream member's slice must not be empty")
        last = self.entries[-1] if self.entries else None
        self.entries.append(Entry(
            last.member_offset + last.member_size if last else STREAM_HEADER_SIZE,
            len(container),
            last.original_offset + last.original_size if last else 0,
            original_size))
        self._put(container)

    def add(self, container: bytes, original_size: int) -> None:
        if self.closed:
            raise ValueError("the stream is closed")
        self._check(container, original_size)
        if self.held is None and not self.entries:
            self.held = container
            return
        if self.held is not None:
            first = self.held
            self.held = None
            self._put(_STREAM_HEADER.pack(STREAM_MAGIC, STREAM_VERSION,
                                          b"\0\0\0", self.slice_size))
            self._append(first, container_original_size(first))
        self._append(container, original_size)

    def close(self) -> int:
        if self.closed:
            return self.written
        self.closed = True
        if self.held is not None:
            self._put(self.held)
            self.held = None
            return self.written
        if not self.entries:
            raise ValueError("nothing was written: a stream needs a member")
        index = bytearray(_INDEX_HEAD.pack(INDEX_MARKER, len(self.entries)))
        for e in self.entries:
            index += _ENTRY.pack(e.member_offset, e.member_size,
                                 e.original_offset, e.original_size)
        last = self.entries[-1]
        length = self.written + len(index) + FOOTER_SIZE
        head = _FOOTER_HEAD.pack(len(self.entries), length,
                                 last.original_offset + last.original_size)
        crc = zlib.crc32(head, zlib.crc32(index))
        self._put(bytes(index) + head + struct.pack("<I", crc) + END_MAGIC)
        return self.written


def compress_stream(source: BinaryIO, sink: BinaryIO, slice_size: int,
                    mode: _Mode = "fast", format: _Format = "auto",
                    level: Optional[int] = None) -> int:
    """Slices, codes and writes an input in this process; bytes written."""
    writer = StreamWriter(sink, slice_size)
    for piece in slices(source, slice_size):
        writer.add(_quillorant.compress(piece, mode, format, level), len(piece))
    return writer.close()


# ---------------------------------------------------------------------------
# Reading in order


@dataclass(frozen=True)
class Member:
    """A container read in order: alone, or one member of a stream."""
    data: bytes
    original_size: int
    offset: int                 # in the file
    item: int                   # which container or stream of the file, from 0
    number: Optional[int]       # the member's number in its stream, from 1


class _Input:
    """Reads whole runs of bytes in pieces, so that memory follows the data."""

    def __init__(self, source: BinaryIO) -> None:
        self.source = source
        self.pos = 0

    def read(self, n: int) -> bytes:
        """n bytes, or fewer only where the data ends."""
        data = _header.read_up_to(self.source, n)
        self.pos += len(data)
        return data


def _read_container(inp: _Input, magic: bytes, bound: Optional[int],
                    whole: Optional[str]) -> bytes:
    """The rest of a container whose 4 magic bytes were read; `whole` says
    how much of its stream is whole, for the message when it is cut short."""
    start = inp.pos - len(magic)
    cut = f"{whole or 'truncated container'}; the container at offset {start}"
    rest = inp.read(CONTAINER_HEADER_SIZE - len(magic))
    if len(rest) < CONTAINER_HEADER_SIZE - len(magic):
        raise StreamError(f"{cut} is cut inside its header")
    header = magic + rest
    length = container_length(header)
    if bound is not None and length > bound:
        raise StreamError(f"container at offset {start} claims {length} bytes, "
                          f"more than a member of this stream may hold "
                          f"({bound})")
    body = inp.read(length - CONTAINER_HEADER_SIZE)
    if len(body) < length - CONTAINER_HEADER_SIZE:
        raise StreamError(f"{cut} has {len(body) + CONTAINER_HEADER_SIZE} of its "
                          f"{length} bytes")
    return header + body


def _whole(count: int, total: Optional[int] = None) -> str:
    of = f" of {total}" if total is not None else ""
    noun = "member" if count == 1 and total is None else "members"
    return f"truncated stream: {count}{of} {noun} whole"


def _stream_members(inp: _Input, item: int) -> Iterator[Member]:
    start = inp.pos - len(STREAM_MAGIC)
    rest = inp.read(STREAM_HEADER_SIZE - len(STREAM_MAGIC))
    if len(rest) < STREAM_HEADER_SIZE - len(STREAM_MAGIC):
        raise StreamError(f"truncated stream at offset {start}: "
                          f"its header is cut short")
    slice_size = _check_stream_header(STREAM_MAGIC + rest, start)
    bound = member_bound(slice_size)
    seen: List[Entry] = []
    original = 0
    while True:
        here = inp.pos
        magic = inp.read(4)
        if magic == INDEX_MARKER:
            break
        if len(magic) < 4:
            raise StreamError(f"{_whole(len(seen))}, and its index is missing")
        number = len(seen) + 1
        if magic != CONTAINER_MAGIC:
            raise StreamError(f"stream member {number} at offset {here} does "
                              f"not start with a container header")
        data = _read_container(inp, magic, bound, _whole(len(seen)))
        size = container_original_size(data)
        if not 1 <= size <= slice_size:
            raise StreamError(f"stream member {number} at offset {here} holds "
                              f"{size} bytes, outside 1 to the slice size "
                              f"{slice_size}")
        seen.append(Entry(here - start, len(data), original, size))
        original += size
        yield Member(data, size, here, item, number)
    if not seen:
        raise StreamError(f"stream at offset {start} holds no members")
    _check_index_in_order(inp, start, seen, original)


def _check_index_in_order(inp: _Input, start: int, seen: List[Entry],
                          original: int) -> None:
    """The index and footer that follow the members agree with them."""
    count_bytes = inp.read(8)
    if len(count_bytes) < 8:
        raise StreamError(f"{_whole(len(seen), len(seen))}; its index "
                          f"is cut short")
    (count,) = struct.unpack("<Q", count_bytes)
    if count != len(seen):
        raise StreamError(f"stream index at offset {start}: lists {count} "
                          f"members, the stream holds {len(seen)}")
    body = inp.read(ENTRY_SIZE * count + FOOTER_SIZE)
    if len(body) < ENTRY_SIZE * count + FOOTER_SIZE:
        raise StreamError(f"{_whole(len(seen), len(seen))}; its index "
                          f"is cut short")
    index = INDEX_MARKER + count_bytes + body[:ENTRY_SIZE * count]
    footer = body[ENTRY_SIZE * count:]
    listed = _entries(index, count)
    for i, (have, says) in enumerate(zip(seen, listed), 1):
        if have != says:
            raise StreamError(f"stream index at offset {start}: entry {i} "
                              f"differs from member {i}")
    _check_footer(index, footer, start, count, inp.pos - start, original)


def _entries(index: bytes, count: int) -> Tuple[Entry, ...]:
    return tuple(Entry(*_ENTRY.unpack_from(index, INDEX_HEAD_SIZE + ENTRY_SIZE * i))
                 for i in range(count))


def _check_footer(index: bytes, footer: bytes, start: int, count: int,
                  length: int, original: Optional[int]) -> None:
    """The footer against its index, and against the slices' total once it
    is known."""
    f_count, f_length, f_original, crc, end = _FOOTER.unpack(footer)
    if end != END_MAGIC:
        raise StreamError(f"stream at offset {start}: its footer does not end "
                          f"with QLVE")
    want = zlib.crc32(footer[:_FOOTER_HEAD.size], zlib.crc32(index))
    if crc != want:
        raise StreamError(f"stream at offset {start}: index CRC-32 mismatch: "
                          f"expected 0x{crc:08X}, got 0x{want:08X}")
    if f_count != count:
        raise StreamError(f"stream at offset {start}: the footer lists "
                          f"{f_count} members, the index {count}")
    if f_length != length:
        raise StreamError(f"stream at offset {start}: the footer gives a "
                          f"length of {f_length} bytes, the stream has "
                          f"{length}")
    if original is not None and f_original != original:
        raise StreamError(f"stream at offset {start}: the footer gives "
                          f"{f_original} original bytes, the slices hold "
                          f"{original}")


def _check_stream_header(header: bytes, start: int) -> int:
    """The slice size of a stream header, once its fields are checked."""
    _, version, reserved, slice_size = _STREAM_HEADER.unpack(header)
    if version != STREAM_VERSION:
        raise StreamError(f"unsupported .qlv stream version: {version} "
                          f"(expected {STREAM_VERSION})")
    if reserved != b"\0\0\0":
        raise StreamError(f"stream at offset {start}: reserved header bytes "
                          f"are not zero")
    if slice_size < 1:
        raise StreamError(f"stream at offset {start}: slice size 0")
    return int(slice_size)


def iter_members(source: BinaryIO) -> Iterator[Member]:
    """Every container of a file or pipe in order: plain containers and the
    members of streams, back to back, then the end of the data.

    Bytes after the last item that are not a container or stream, an empty
    input, and a cut or damaged stream raise StreamError. A stream's index is
    checked when it is reached, after its members were yielded.
    """
    inp = _Input(source)
    item = 0
    while True:
        here = inp.pos
        magic = inp.read(4)
        if not magic and item:
            return
        if magic == CONTAINER_MAGIC:
            data = _read_container(inp, magic, None, None)
            yield Member(data, container_original_size(data), here, item, None)
        elif magic == STREAM_MAGIC:
            yield from _stream_members(inp, item)
        elif not magic:
            raise StreamError("not a .qlv file: the input is empty")
        elif item:
            raise StreamError(f"data at offset {here} after the last container "
                              f"is not a .qlv container or stream")
        else:
            raise StreamError("not a .qlv file")
        item += 1


def list_members(source: BinaryIO, use_index: bool) -> Iterator[Tuple[StreamMember, bytes]]:
    """Every member of a file (a stream, or containers and streams back to
    back), each with its first bytes (header and metadata block), counted
    from the source's position: from the index when `use_index` and the file
    from there on is one stream, else read in order (all of it, one member
    at a time). Payloads are not decoded."""
    if use_index:
        start = source.tell()
        try:
            index: Optional[StreamIndex] = read_index(source)
        except StreamError:
            index = None
        if index is not None and index.start == start:
            for e in index.entries:
                source.seek(start + e.member_offset)
                member = StreamMember(e.member_offset, e.member_size, e.original_offset, e.original_size)
                yield member, _header.read_start(source, e.member_size)
            return
        source.seek(start)
    original = 0
    for m in iter_members(source):
        block = _header.block_length(m.data)
        yield (StreamMember(m.offset, len(m.data), original, m.original_size),
               m.data[:CONTAINER_HEADER_SIZE + block])
        original += m.original_size


class Prefixed(io.RawIOBase):
    """Bytes already read, then the rest of a file object."""

    def __init__(self, prefix: bytes, rest: BinaryIO) -> None:
        self.prefix, self.rest = prefix, rest

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        if self.prefix:
            count = min(len(buffer), len(self.prefix))
            buffer[:count] = self.prefix[:count]
            self.prefix = self.prefix[count:]
            return count
        data = self.rest.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)


def holds_several(data: bytes) -> bool:
    """Whether `data` is a stream, or a container followed by another
    container or stream: what qlv -d restores item by item. Other bytes
    after a lone container are left to _quillorant, which ignores them."""
    if data[:4] == STREAM_MAGIC:
        return True
    if data[:4] != CONTAINER_MAGIC or len(data) < CONTAINER_HEADER_SIZE:
        return False
    return data[container_length(data):][:4] in (CONTAINER_MAGIC, STREAM_MAGIC)


def decompress_member(member: bytes, original_size: int,
                      where: str = "member") -> bytes:
    """One container decoded; its failures become StreamError."""
    try:
        out = _quillorant.decompress(member)
    except ValueError as e:
        raise StreamError(f"{where}: {e}") from None
    if len(out) != original_size:
        raise StreamError(f"{where}: restores {len(out)} bytes, "
                          f"its entry says {original_size}")
    return out


def _member_name(m: Member) -> str:
    if m.number is None:
        return f"container at offset {m.offset}"
    return f"stream member {m.number} at offset {m.offset}"


class Writable(Protocol):
    def write(self, data: bytes, /) -> Any: ...


def decompress_stream(source: BinaryIO, sink: Writable) -> int:
    """Restores every item of source to sink member by member, holding one
    member at a time; returns the bytes written."""
    written = 0
    for m in iter_members(source):
        out = decompress_member(m.data, m.original_size, _member_name(m))
        sink.write(out)
        written += len(out)
    return written


# ---------------------------------------------------------------------------
# Reading from the index


@dataclass(frozen=True)
class StreamIndex:
    """The last stream of a seekable file, as its index describes it."""
    start: int                  # file offset of the stream's first byte
    length: int
    slice_size: int
    original_size: int
    entries: Tuple[Entry, ...]


def _read_at(source: BinaryIO, offset: int, n: int) -> bytes:
    source.seek(offset)
    data = source.read(n)
    if len(data) != n:
        raise StreamError(f"the file ended while reading {n} bytes at "
                          f"offset {offset}")
    return data


def read_index(source: BinaryIO) -> StreamIndex:
    """The index of the stream that ends a seekable file, fully checked.

    Every count, offset and size is compared with the file's size before
    anything it points to is read.
    """
    size = source.seek(0, 2)
    smallest = STREAM_HEADER_SIZE + INDEX_HEAD_SIZE + FOOTER_SIZE
    if size < smallest:
        raise StreamError(f"not a .qlv stream: {size} bytes are too few "
                          f"for a stream header, index and footer")
    footer = _read_at(source, size - FOOTER_SIZE, FOOTER_SIZE)
    count, length, _, _, end = _FOOTER.unpack(footer)
    if end != END_MAGIC:
        raise StreamError("not a .qlv stream: the file does not end with "
                          "a stream footer")
    if length > size or length < smallest:
        raise StreamError(f"stream footer: a length of {length} bytes does "
                          f"not fit a file of {size}")
    room = length - smallest
    if count < 1 or count > room // (ENTRY_SIZE + MIN_MEMBER_SIZE):
        raise StreamError(f"stream footer: {count} members cannot fit a "
                          f"stream of {length} bytes")
    start = size - length
    slice_size = _check_stream_header(
        _check_magic(_read_at(source, start, STREAM_HEADER_SIZE), start), start)
    index_offset = length - FOOTER_SIZE - INDEX_HEAD_SIZE - ENTRY_SIZE * count
    index = _read_at(source, start + index_offset,
                     INDEX_HEAD_SIZE + ENTRY_SIZE * count)
    marker, index_count = _INDEX_HEAD.unpack_from(index)
    if marker != INDEX_MARKER:
        raise StreamError(f"stream at offset {start}: no index marker at "
                          f"offset {start + index_offset}")
    if index_count != count:
        raise StreamError(f"stream at offset {start}: the index lists "
                          f"{index_count} members, the footer {count}")
    _check_footer(index, footer, start, count, length, None)
    entries = _entries(index, count)
    original = _check_entries(entries, start, index_offset, slice_size)
    _check_footer(index, footer, start, count, length, original)
    return StreamIndex(start, length, slice_size, original, entries)


def _check_magic(header: bytes, start: int) -> bytes:
    if header[:4] != STREAM_MAGIC:
        raise StreamError(f"stream footer: no stream header at offset {start}")
    return header


def _check_entries(entries: Tuple[Entry, ...], start: int, index_offset: int,
                   slice_size: int) -> int:
    """Members in order, contiguous, inside the stream; the original size."""
    member_end = STREAM_HEADER_SIZE
    original = 0
    bound = member_bound(slice_size)
    for i, e in enumerate(entries, 1):
        if e.member_offset != member_end:
            raise StreamError(f"stream index at offset {start}: member {i} at "
                              f"{e.member_offset}, expected {member_end}")
        if not MIN_MEMBER_SIZE <= e.member_size <= bound:
            raise StreamError(f"stream index at offset {start}: member {i} of "
                              f"{e.member_size} bytes, outside "
                              f"{MIN_MEMBER_SIZE} to {bound}")
        if e.original_offset != original:
            raise StreamError(f"stream index at offset {start}: slice {i} at "
                              f"{e.original_offset}, expected {original}")
        if not 1 <= e.original_size <= slice_size:
            raise StreamError(f"stream index at offset {start}: slice {i} of "
                              f"{e.original_size} bytes, outside 1 to the "
                              f"slice size {slice_size}")
        member_end += e.member_size
        original += e.original_size
        if member_end > index_offset:
            raise StreamError(f"stream index at offset {start}: member {i} "
                              f"runs into the index")
    if member_end != index_offset:
        raise StreamError(f"stream index at offset {start}: the members end at "
                          f"{member_end}, the index starts at {index_offset}")
    return original


def read_member(source: BinaryIO, index: StreamIndex, number: int) -> bytes:
    """Member `number` (from 1) of an indexed stream, checked against its
    own header."""
    if not 1 <= number <= len(index.entries):
        raise IndexError(f"a stream of {len(index.entries)} members has no "
                         f"member {number}")
    e = index.entries[number - 1]
    data = _read_at(source, index.start + e.member_offset, e.member_size)
    header = data[:CONTAINER_HEADER_SIZE]
    if header[:4] != CONTAINER_MAGIC:
        raise StreamError(f"stream member {number} does not start with a "
                          f"container header")
    if container_length(header) != e.member_size or \
            container_original_size(header) != e.original_size:
        raise StreamError(f"stream member {number}: its header differs from "
                          f"its index entry")
    return data
