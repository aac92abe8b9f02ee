#!/usr/bin/env python3
"""An educational reader of the .qlv container, from doc/format.md alone.

    python3 qlv_reader.py CONTAINER > ORIGINAL

For a "fast" container it writes the original bytes to standard output,
undoing every transform record, and checks the CRC-32 and the length.
For "max" and "balanced" it prints the header and the record list: it does
not run the context-mixing engine. A file of several containers and streams
back to back is restored item by item, every stream member in turn, each
stream's index checked against its members.

Exit codes: 0 restored, 1 damaged or unreadable container, 2 usage,
3 context-mixing container (described, not restored).

Each function below matches a section of doc/format.md and is named after
it. Every stored length is compared with the bytes that are really there
before it is used. zstd and brotli come from the system's libzstd.so.1 and
libbrotlidec.so.1 through ctypes, so the reader needs only the standard
library.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import itertools
import sys
import zlib
from dataclasses import dataclass
from typing import Callable, Iterable, Iterator, Optional

# ---------------------------------------------------------------------------
# Errors


class QlvError(Exception):
    """The container is damaged or breaks a rule of the document (exit 1)."""


class ContextMixingContainer(Exception):
    """A "max" or "balanced" payload: this reader does not run it (exit 3)."""


# ---------------------------------------------------------------------------
# Bytes: every read goes through a cursor that checks the bounds first.


class Cursor:
    """Reads little-endian fields; a read past the end raises `fail`."""

    def __init__(self, data: bytes, what: str,
                 fail: type[Exception] = QlvError) -> None:
        self.data = data
        self.pos = 0
        self.what = what
        self.fail = fail

    def remaining(self) -> int:
        return len(self.data) - self.pos

    def take(self, n: int, message: Optional[str] = None) -> bytes:
        if n < 0 or n > self.remaining():
            raise self.fail(message or f"{self.what}: needs {n} bytes at "
                            f"offset {self.pos}, {self.remaining()} left")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self, message: Optional[str] = None) -> int:
        return self.take(1, message)[0]

    def u16(self, message: Optional[str] = None) -> int:
        return int.from_bytes(self.take(2, message), "little")

    def u32(self, message: Optional[str] = None) -> int:
        return int.from_bytes(self.take(4, message), "little")

    def u64(self, message: Optional[str] = None) -> int:
        return int.from_bytes(self.take(8, message), "little")

    def i16(self) -> int:
        return int.from_bytes(self.take(2), "little", signed=True)

    def i64(self) -> int:
        return int.from_bytes(self.take(8), "little", signed=True)

    def u32_list(self, n: int) -> list[int]:
        """n u32 values; the bytes are checked before the list is built."""
        raw = self.take(4 * n)
        return [int.from_bytes(raw[i:i + 4], "little")
                for i in range(0, len(raw), 4)]

    def rest(self) -> bytes:
        return self.take(self.remaining())


U64_MAX = (1 << 64) - 1
MIB = 1 << 20


def saturate(value: int) -> int:
    """All bounds saturate at 2^64 - 1."""
    return min(value, U64_MAX)


# ---------------------------------------------------------------------------
# Codes


MODES = {0: "max", 1: "balanced", 2: "fast"}
FORMATS = {0: "generic", 1: "json", 2: "markdown", 3: "ndjson", 4: "csv",
           5: "code", 6: "log", 7: "logfmt", 8: "prometheus", 9: "yaml",
           10: "xml"}

FLAG_METADATA = 0x01
FLAG_DICTIONARY = 0x02
FLAG_METADATA_ZSTD = 0x04
FLAG_BROTLI = 0x08
FLAG_EMBEDDED_METADATA = 0x10
FLAG_NAMES = {FLAG_METADATA: "METADATA", FLAG_DICTIONARY: "DICTIONARY",
              FLAG_METADATA_ZSTD: "METADATA_ZSTD", FLAG_BROTLI: "BROTLI",
              FLAG_EMBEDDED_METADATA: "EMBEDDED_METADATA"}

KIND_NAMES = {1: "repeated-key dictionary", 2: "NDJSON columnar",
              7: "JSON array of objects", 13: "per-column value dictionary",
              14: "typed column encodings", 15: "nested-object flattening"}


# ---------------------------------------------------------------------------
# Header (checks 1 to 5)

MAGIC = b"QLV\x03"
HEADER_SIZE = 32


@dataclass
class Header:
    version: int
    mode: int
    format: int
    flags: int
    original_size: int
    compressed_size: int
    crc32: int
    meta_len: int

    def has_block(self) -> bool:
        """Layout: a block exists only with flag 0x01 and meta_len not 0."""
        return bool(self.flags & FLAG_METADATA) and self.meta_len != 0


def read_header(data: bytes) -> Header:
    if len(data) < HEADER_SIZE:
        raise QlvError("failed to fill whole buffer")             # check 1
    c = Cursor(data[:HEADER_SIZE], "header")
    if c.take(4) != MAGIC:
        raise QlvError("not a .qlv file")                         # check 2
    version = c.u8()
    if version != 3:
        raise QlvError(f"unsupported .qlv version: {version} (expected 3)")
    mode = c.u8()
    if mode not in MODES:
        raise QlvError(f"unknown mode: {mode}")                   # check 4
    fmt = c.u8()
    if fmt not in FORMATS:
        raise QlvError(f"unknown format: {fmt}")                  # check 5
    flags = c.u8()
    return Header(version=version, mode=mode, format=fmt, flags=flags,
                  original_size=c.u64(), compressed_size=c.u64(),
                  crc32=c.u32(), meta_len=c.u32())


# ---------------------------------------------------------------------------
# Layout (checks 6 to 8)


def read_layout(data: bytes, header: Header) -> tuple[bytes, bytes]:
    """(metadata block, payload); bytes after the payload are ignored."""
    c = Cursor(data, "container")
    c.take(HEADER_SIZE)
    block = b""
    if header.has_block():
        block = c.take(header.meta_len, "failed to fill whole buffer")
    payload = c.take(header.compressed_size, "failed to fill whole buffer")
    if not payload:                                               # check 8
        raise QlvError("empty payload: compressed_size is 0")
    return block, payload


# ---------------------------------------------------------------------------
# Bounds on stored lengths


def output_capacity(header: Header) -> int:
    """zstd, dictionary and brotli output: 2 x original_size + 65536."""
    return saturate(2 * header.original_size + 65536)


def metadata_bound(header: Header) -> int:
    """Decoded zstd metadata block: 4 x original_size + 1 MiB."""
    return saturate(4 * header.original_size + MIB)


def transform_budget(header: Header) -> int:
    """Every step of undoing the transforms: 8 x original_size + 1 MiB."""
    return saturate(8 * header.original_size + MIB)


# ---------------------------------------------------------------------------
# The system's zstd and brotli, through ctypes


class _InBuffer(ctypes.Structure):
    _fields_ = [("src", ctypes.c_void_p), ("size", ctypes.c_size_t),
                ("pos", ctypes.c_size_t)]


class _OutBuffer(ctypes.Structure):
    _fields_ = [("dst", ctypes.c_void_p), ("size", ctypes.c_size_t),
                ("pos", ctypes.c_size_t)]


def _load(soname: str, short: str) -> ctypes.CDLL:
    try:
        return ctypes.CDLL(soname)
    except OSError:
        found = ctypes.util.find_library(short)
        if found is None:
            raise
        return ctypes.CDLL(found)


_CHUNK = 1 << 17


class Zstd:
    """Streaming zstd decoding: every concatenated frame, output bounded."""

    def __init__(self) -> None:
        lib = _load("libzstd.so.1", "zstd")
        lib.ZSTD_createDCtx.restype = ctypes.c_void_p
        lib.ZSTD_freeDCtx.argtypes = [ctypes.c_void_p]
        lib.ZSTD_DCtx_loadDictionary.restype = ctypes.c_size_t
        lib.ZSTD_DCtx_loadDictionary.argtypes = [
            ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_decompressStream.restype = ctypes.c_size_t
        lib.ZSTD_decompressStream.argtypes = [
            ctypes.c_void_p, ctypes.POINTER(_OutBuffer),
            ctypes.POINTER(_InBuffer)]
        lib.ZSTD_isError.restype = ctypes.c_uint
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_getErrorName.restype = ctypes.c_char_p
        lib.ZSTD_getErrorName.argtypes = [ctypes.c_size_t]
        self.lib = lib

    def _check(self, code: int) -> None:
        if self.lib.ZSTD_isError(code):
            name: bytes = self.lib.ZSTD_getErrorName(code)
            raise QlvError(name.decode("ascii", "replace"))

    def decompress(self, data: bytes, capacity: int,
                   dictionary: Optional[bytes] = None) -> bytes:
        """Decode any number of concatenated frames (skippable ones skipped);
        refuse output past capacity. No bytes decode to nothing."""
        if not data:
            return b""
        dctx = self.lib.ZSTD_createDCtx()
        if not dctx:
            raise QlvError("zstd: cannot create a decoder")
        try:
            if dictionary is not None:
                self._check(self.lib.ZSTD_DCtx_loadDictionary(
                    dctx, dictionary, len(dictionary)))
            src = ctypes.create_string_buffer(data, len(data))
            dst = ctypes.create_string_buffer(_CHUNK)
            inb = _InBuffer(ctypes.cast(src, ctypes.c_void_p), len(data), 0)
            out = bytearray()
            pending = 0  # non-zero while a frame is not finished
            while True:
                outb = _OutBuffer(ctypes.cast(dst, ctypes.c_void_p), _CHUNK, 0)
                pending = self.lib.ZSTD_decompressStream(
                    dctx, ctypes.byref(outb), ctypes.byref(inb))
                self._check(pending)
                out += dst.raw[:outb.pos]
                if len(out) > capacity:
                    raise QlvError("Destination buffer is too small")
                if inb.pos == inb.size and outb.pos < outb.size:
                    break
            if pending != 0:
                raise QlvError("zstd: frame cut short")
            return bytes(out)
        finally:
            self.lib.ZSTD_freeDCtx(dctx)


class Brotli:
    """Streaming brotli decoding of one stream; bytes after its end ignored."""

    SUCCESS, NEEDS_MORE_INPUT, NEEDS_MORE_OUTPUT = 1, 2, 3

    def __init__(self) -> None:
        lib = _load("libbrotlidec.so.1", "brotlidec")
        lib.BrotliDecoderCreateInstance.restype = ctypes.c_void_p
        lib.BrotliDecoderCreateInstance.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        lib.BrotliDecoderDestroyInstance.argtypes = [ctypes.c_void_p]
        lib.BrotliDecoderDecompressStream.restype = ctypes.c_int
        lib.BrotliDecoderDecompressStream.argtypes = [
            ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p),
            ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p),
            ctypes.c_void_p]
        self.lib = lib

    def decompress(self, data: bytes, capacity: int) -> bytes:
        state = self.lib.BrotliDecoderCreateInstance(None, None, None)
        if not state:
            raise QlvError("brotli: cannot create a decoder")
        try:
            src = ctypes.create_string_buffer(data, len(data))
            dst = ctypes.create_string_buffer(_CHUNK)
            avail_in = ctypes.c_size_t(len(data))
            next_in = ctypes.c_void_p(ctypes.cast(src, ctypes.c_void_p).value)
            out = bytearray()
            while True:
                avail_out = ctypes.c_size_t(_CHUNK)
                next_out = ctypes.c_void_p(
                    ctypes.cast(dst, ctypes.c_void_p).value)
                result = self.lib.BrotliDecoderDecompressStream(
                    state, ctypes.byref(avail_in), ctypes.byref(next_in),
                    ctypes.byref(avail_out), ctypes.byref(next_out), None)
                out += dst.raw[:_CHUNK - avail_out.value]
                if len(out) > capacity:                           # check 14
                    raise QlvError("brotli payload decodes to more than "
                                   f"{capacity} bytes")
                if result == self.SUCCESS:
                    return bytes(out)
                if result != self.NEEDS_MORE_OUTPUT:              # check 13
                    raise QlvError("Unexpected EOF")
        finally:
            self.lib.BrotliDecoderDestroyInstance(state)


_zstd: Optional[Zstd] = None
_brotli: Optional[Brotli] = None


def zstd() -> Zstd:
    global _zstd
    if _zstd is None:
        _zstd = Zstd()
    return _zstd


def brotli() -> Brotli:
    global _brotli
    if _brotli is None:
        _brotli = Brotli()
    return _brotli


# ---------------------------------------------------------------------------
# Payloads: context-mixing payload (checks 9 to 12; the stream is not run)

NEURAL_BIT = 1 << 63


def read_context_mixing_payload(payload: bytes, header: Header) -> int:
    """Return n, the length of the transformed bytes the stream codes."""
    c = Cursor(payload, "context-mixing payload")
    word = c.u64("CM mode compressed data too short")             # check 9
    if word & NEURAL_BIT and header.mode == 0:                    # check 10
        raise QlvError("file was compressed with neural mode but this build "
                       "lacks the `neural` feature. Rebuild with --features "
                       "neural.")
    n = word & ~NEURAL_BIT
    stream = c.remaining()
    if n > saturate(4096 * stream):                               # check 11
        raise QlvError(f"CM payload claims {n} bytes, more than a stream of "
                       f"{stream} bytes can hold")
    capacity = output_capacity(header)
    if n > capacity:                                              # check 12
        raise QlvError(f"CM payload announces {n} bytes, more than the "
                       f"{capacity} that an original size of "
                       f"{header.original_size} bytes allows")
    return n


# ---------------------------------------------------------------------------
# Payloads: zstd and brotli (checks 13, 14, 17)


def decode_zstd_payload(payload: bytes, header: Header) -> bytes:
    return zstd().decompress(payload, output_capacity(header))


def decode_brotli_payload(payload: bytes, header: Header) -> bytes:
    return brotli().decompress(payload, output_capacity(header))


# ---------------------------------------------------------------------------
# Payloads: dictionary payload (checks 15 and 16)


def decode_dictionary_payload(payload: bytes, header: Header) -> bytes:
    c = Cursor(payload, "dictionary payload")
    dict_size = c.u32("dict payload too short for dict_size")
    dictionary = c.take(dict_size, "dict payload truncated: dictionary bytes")
    num_chunks = c.u32("dict payload truncated: num_chunks")
    capacity = output_capacity(header)
    out = bytearray()
    for i in range(num_chunks):
        frame_len = c.u32(f"dict payload truncated: chunk {i} size")
        frame = c.take(frame_len, f"dict payload truncated: chunk {i} data")
        try:
            out += zstd().decompress(frame, capacity - len(out), dictionary)
        except QlvError as e:
            raise QlvError(f"chunk {i} decompress failed: {e}") from None
    return bytes(out)


# ---------------------------------------------------------------------------
# Payloads: choosing the coder from mode and flags


def decode_payload(payload: bytes, header: Header) -> bytes:
    if header.mode != 2:
        read_context_mixing_payload(payload, header)
        raise ContextMixingContainer()
    if header.flags & FLAG_BROTLI:       # 0x02 is ignored when 0x08 is set
        return decode_brotli_payload(payload, header)
    if header.flags & FLAG_DICTIONARY:
        return decode_dictionary_payload(payload, header)
    return decode_zstd_payload(payload, header)


# ---------------------------------------------------------------------------
# Embedded metadata (checks 18 and 19)


def split_embedded_metadata(decoded: bytes) -> tuple[bytes, bytes]:
    """Return (record list, transformed bytes) of a flag-0x10 payload."""
    c = Cursor(decoded, "embedded metadata")
    length = c.u32("embedded metadata: decompressed stream too short for "
                   "meta_len")
    records = c.take(length, "embedded metadata: stream too short for "
                     f"metadata ({length + 4} bytes needed, {len(decoded)} "
                     "available)")
    return records, decoded[c.pos:]


# ---------------------------------------------------------------------------
# Metadata block (checks 20 and 21)


def decode_metadata_block(block: bytes, header: Header) -> bytes:
    """Return the record list that the block holds, raw or zstd."""
    if not header.flags & FLAG_METADATA_ZSTD or not header.has_block():
        return block
    bound = metadata_bound(header)
    try:
        return zstd().decompress(block, bound)
    except QlvError as e:
        text = str(e)
        if text == "Destination buffer is too small":
            text = f"decoded metadata exceeds {bound} bytes"
        raise QlvError(f"failed to decompress transform metadata: {text}") \
            from None


# ---------------------------------------------------------------------------
# Transform record list (check 22)


@dataclass
class Record:
    kind: int
    metadata: bytes


def read_record_list(raw: bytes) -> list[Record]:
    if not raw:
        return []
    c = Cursor(raw, "record list")
    count = c.u8("transform record truncated")
    records = []
    for _ in range(count):
        kind = c.u8("transform record truncated")
        length = c.u32("transform record truncated")
        records.append(Record(kind, c.take(length,
                                           "transform metadata truncated")))
    return records     # bytes after the N-th record are ignored


# ---------------------------------------------------------------------------
# Undoing the transforms (check 23): last record first, unknown kinds skipped
#
# Lenient inverses: a step never fails on what it reads. When a record's
# metadata or its data does not have the documented shape, the step raises
# Unchanged and its input goes on as it is; the CRC-32 check then reports
# the damage. The only failure is an output past the budget.


class Unchanged(Exception):
    """Raised inside a step: the step returns its input unchanged."""


BUDGET_MESSAGE = ("transformed data expands beyond the size the container "
                  "announces")


class Output:
    """What a step writes, refused as soon as it passes the budget.

    Column data built inside a step is held to the same budget: a writer's
    column data is at most about twice the input, far below it.
    """

    def __init__(self, budget: int) -> None:
        self.buf = bytearray()
        self.budget = budget

    def write(self, b: bytes) -> None:
        self.buf += b
        if len(self.buf) > self.budget:
            raise QlvError(BUDGET_MESSAGE)

    def join(self, sep: bytes, parts: Iterable[bytes]) -> None:
        for i, part in enumerate(parts):
            if i:
                self.write(sep)
            self.write(part)

    def result(self) -> bytes:
        return bytes(self.buf)


Undo = Callable[[bytes, bytes, int], bytes]


def undo_transforms(records: list[Record], data: bytes, budget: int) -> bytes:
    for record in reversed(records):
        undo = UNDO_BY_KIND.get(record.kind)
        if undo is None:
            continue                    # unknown kind: the data goes on
        try:
            data = undo(record.metadata, data, budget)
        except Unchanged:
            pass
        if len(data) > budget:
            raise QlvError(BUDGET_MESSAGE)
    return data


def fields(metadata: bytes, what: str) -> Cursor:
    """A cursor whose reads past the end leave the step unchanged."""
    return Cursor(metadata, what, fail=Unchanged)


# ---------------------------------------------------------------------------
# Column data


def column_values(data: bytes, rows: int,
                  columns: int) -> Optional[list[list[bytes]]]:
    """The values of data shaped "rows by columns", column by column."""
    cols = data.split(b"\x00")
    if len(cols) != columns:
        return None
    values = [col.split(b"\x01") for col in cols]
    if any(len(v) != rows for v in values):
        return None
    return values


def read_pieces(c: Cursor) -> list[bytes]:
    """A piece list: P (u16), then P pieces of a u16 length and bytes."""
    count = c.u16()
    return [c.take(c.u16()) for _ in range(count)]


def rebuild_row(pieces: list[bytes], values: list[list[bytes]],
                r: int) -> bytes:
    """Piece 0, value (r, 0), piece 1, ..., value (r, C - 1), piece C."""
    parts = [pieces[0]]
    for c, column in enumerate(values):
        parts.append(column[r])
        parts.append(pieces[c + 1])
    return b"".join(parts)


# ---------------------------------------------------------------------------
# Kind 1: repeated-key dictionary


def undo_repeated_key_dictionary(metadata: bytes, data: bytes,
                                 budget: int) -> bytes:
    keys: list[bytes] = []
    c = fields(metadata, "kind 1")
    try:
        c.take(1)
        for _ in range(c.u16()):
            keys.append(b'"' + c.take(c.u16()) + b'"')
    except Unchanged:
        pass                            # the keys read so far are the table

    def key(i: int) -> bytes:
        return keys[i] if i < len(keys) else b""

    out = Output(budget)
    i, n = 0, len(data)
    while i < n:
        zero = data.find(b"\x00", i)
        if zero < 0:
            out.write(data[i:])
            break
        out.write(data[i:zero])
        if zero + 1 >= n:               # a 0x00 as the last byte is dropped
            break
        token = data[zero + 1]
        if token == 0xFE:
            out.write(b"\x00")
            i = zero + 2
        elif token == 0xFD:
            if zero + 4 <= n:
                out.write(key(int.from_bytes(data[zero + 2:zero + 4],
                                             "little")))
                i = zero + 4
            else:
                i = zero + 2
        else:                           # 00 i (i <= 252) and 00 FF
            if token <= 0xFC:
                out.write(key(token))
            i = zero + 2
    return out.result()


# ---------------------------------------------------------------------------
# Column descriptor list


@dataclass
class Descriptor:
    column: int
    keys: list[bytes]
    pieces: list[bytes]             # empty for a list of kind 1
    bitmap: Optional[bytes]         # kind 3 with a bitmap length above 0


def read_column_descriptor_list(raw: bytes) -> Optional[list[Descriptor]]:
    """The list, or None when it does not read."""
    if len(raw) < 2 or raw[0] not in (1, 2, 3):
        return None
    list_kind = raw[0]
    c = fields(raw, "column descriptor list")
    c.take(2)
    descriptors = []
    try:
        for _ in range(raw[1]):
            column = c.u16()
            keys = [c.take(c.u16()) for _ in range(c.u16())]
            pieces = read_pieces(c) if list_kind >= 2 else []
            bitmap = c.take(c.u32()) if list_kind == 3 else b""
            descriptors.append(Descriptor(column, keys, pieces,
                                          bitmap or None))
    except Unchanged:
        return None
    return descriptors


def bit_is_set(bitmap: Optional[bytes], number: int) -> bool:
    """Least significant bit first; bits past the end count as clear."""
    if bitmap is None or number // 8 >= len(bitmap):
        return False
    return bool(bitmap[number // 8] >> (number % 8) & 1)


NULL = b"null"
MISSING = b"\x02"


def fill_pieces(pieces: list[bytes], values: list[bytes]) -> bytes:
    """Piece 0, value 0, piece 1, ..., the last piece; the values of
    sub-columns that are missing (past the end of `values`) are left out."""
    parts = [pieces[0]]
    for k, piece in enumerate(pieces[1:]):
        if k < len(values):
            parts.append(values[k])
        parts.append(piece)
    return b"".join(parts)


def compact_object(d: Descriptor, present: list[tuple[int, bytes]]) -> bytes:
    members = [b'"' + d.keys[k] + b'":' + v for k, v in present]
    return b"{" + b",".join(members) + b"}"


def flattened_row(d: Descriptor, v: list[bytes], r: int, rows: int) -> bytes:
    """Row r of a claimed column (the rules with an absent-key bitmap)."""
    k_count, a = len(d.keys), len(v)
    bits = [bit_is_set(d.bitmap, k * rows + r) for k in range(k_count)]
    if a == k_count and all(x == NULL for x in v) \
            and (d.bitmap is None or all(bits)):
        return NULL
    if not any(bits) and len(d.pieces) == k_count + 1:
        return fill_pieces(d.pieces, v)
    return compact_object(d, [(k, v[k]) for k in range(a) if not bits[k]])


def group_flattened_row(d: Descriptor, v: list[bytes]) -> bytes:
    """Row of a claimed column in a group of a JSON array (0x02 = missing)."""
    k_count, a, t = len(d.keys), len(v), d.pieces
    if a == k_count and all(x == NULL for x in v):
        return NULL
    if len(t) >= 1 and len(t) == k_count + 1:
        if MISSING not in v:
            return fill_pieces(t, v)
        parts = []
        first = True
        for k in range(a):
            if v[k] == MISSING:
                continue
            if first and k > 0:
                brace = t[0].find(b"{")
                parts.append(t[0][:brace + 1] if brace >= 0 else b"")
                comma = t[k].find(b",")
                parts.append(t[k][comma + 1:] if comma >= 0 else t[k])
            else:
                parts.append(t[k])
            first = False
            parts.append(v[k])
        parts.append(t[k_count])
        return b"".join(parts)
    return compact_object(d, [(k, v[k]) for k in range(a)
                              if v[k] != MISSING and v[k] != NULL])


def rebuild_column_data(data: bytes, descriptors: list[Descriptor], rows: int,
                        segments: int, budget: int, group: bool) -> bytes:
    """Column data from flattened data; the data as is when it does not fit."""
    segs = data.split(b"\x00")
    if len(segs) != segments:
        return data
    seg_values = [seg.split(b"\x01") for seg in segs]
    if any(len(vals) != rows for vals in seg_values):
        return data
    total_keys = sum(len(d.keys) for d in descriptors)
    if total_keys > segments + len(descriptors):
        return data
    columns = segments + len(descriptors) - total_keys
    claims = {d.column: d for d in descriptors if d.column < columns}
    out = Output(budget)
    cursor, written = 0, 0
    for col in range(columns):
        d = claims.get(col)
        if d is None:
            if cursor < segments:       # no column once segments run out
                out.write(b"\x00" if written else b"")
                out.write(segs[cursor])
                written += 1
            cursor += 1
            continue
        subs = seg_values[cursor:cursor + len(d.keys)]
        cursor += len(d.keys)
        out.write(b"\x00" if written else b"")
        written += 1
        for r in range(rows):
            if r:
                out.write(b"\x01")
            v = [sub[r] for sub in subs]
            out.write(group_flattened_row(d, v) if group
                      else flattened_row(d, v, r, rows))
    return out.result()


def unflatten(block: bytes, data: bytes, budget: int, group: bool) -> bytes:
    """A block of R (u32), S (u16) and a descriptor list (kind 15's metadata,
    a flattened group's block in kind 7): the column data rebuilt from data."""
    if len(block) < 6:
        raise Unchanged()
    descriptors = read_column_descriptor_list(block[6:])
    if descriptors is None:
        raise Unchanged()
    return rebuild_column_data(
        data, descriptors, int.from_bytes(block[0:4], "little"),
        int.from_bytes(block[4:6], "little"), budget, group)


# ---------------------------------------------------------------------------
# Kind 2: NDJSON columnar


def by_form(uniform: Undo, grouped: Undo) -> Undo:
    """Kinds 2 and 7: the first metadata byte tells the form, 1 or 2."""
    def undo(metadata: bytes, data: bytes, budget: int) -> bytes:
        form = {1: uniform, 2: grouped}.get(metadata[0] if metadata else 0)
        if form is None:
            raise Unchanged()
        return form(metadata, data, budget)
    return undo


def undo_ndjson_uniform(metadata: bytes, data: bytes, budget: int) -> bytes:
    if len(metadata) < 10:
        raise Unchanged()
    c = fields(metadata, "kind 2")
    c.u8()
    rows, columns, ends_with_lf = c.u32(), c.u16(), c.u8()
    pieces = read_pieces(c)
    if not pieces or len(pieces) != columns + 1 or rows == 0 or columns == 0:
        raise Unchanged()
    column_data = data
    if c.remaining() >= 1:
        descriptors = read_column_descriptor_list(c.rest())
        if descriptors is not None:
            column_data = rebuild_column_data(
                data, descriptors, rows, 1 + data.count(0), budget,
                group=False)
    values = column_values(column_data, rows, columns)
    if values is None:
        return column_data
    out = Output(budget)
    out.join(b"\n", (rebuild_row(pieces, values, r) for r in range(rows)))
    if ends_with_lf:
        out.write(b"\n")
    return out.result()


@dataclass
class GroupRows:
    """The rows of one group, rebuilt only when they are written."""
    pieces: list[bytes]
    values: list[list[bytes]]

    def row(self, r: int) -> bytes:
        return rebuild_row(self.pieces, self.values, r)


def read_group_header(header: bytes, pieces_at: int,
                      rows: int) -> tuple[list[bytes], int]:
    """A group header: R at 1, C at 5, P at `pieces_at` - 2, the pieces after.

    Kind 2 has an unread byte at 7 (pieces at 10), kind 7 none (pieces at 9).
    """
    if len(header) < pieces_at:
        raise Unchanged()
    h = fields(header, "group header")
    h.take(1)
    r, columns = h.u32(), h.u16()
    h.take(pieces_at - 9)
    pieces = read_pieces(h)
    if not pieces or len(pieces) != columns + 1 or r == 0 or columns == 0 \
            or r != rows:
        raise Unchanged()
    return pieces, columns


def undo_ndjson_grouped(metadata: bytes, data: bytes, budget: int) -> bytes:
    if len(metadata) < 8:
        raise Unchanged()
    c = fields(metadata, "kind 2 grouped")
    c.u8()
    ends_with_lf, lines, groups = c.u8(), c.u32(), c.u16()
    if 4 * lines > len(metadata) - 8:
        raise Unchanged()
    slots: list[Optional[tuple[GroupRows, int] | bytes]] = [None] * lines
    d = fields(data, "kind 2 grouped data")
    for _ in range(groups):
        n = c.u32()
        indices = c.u32_list(n)
        header = c.take(c.u32())
        column_data = d.take(d.u32())
        pieces, columns = read_group_header(header, 10, n)
        values = column_values(column_data, n, columns)
        if values is None:
            raise Unchanged()
        rows = GroupRows(pieces, values)
        for j, index in enumerate(indices):
            if index < lines:
                slots[index] = (rows, j)
    residual_count = c.u32()
    residual_indices = c.u32_list(residual_count)
    if residual_count > 0:
        text = data[d.pos:]
        residual = text.split(b"\n") if text else []
        if len(residual) != residual_count:
            raise Unchanged()
        for j, index in enumerate(residual_indices):
            if index < lines:
                slots[index] = residual[j]
    if lines == 0:
        return b""
    if any(slot is None for slot in slots):
        raise Unchanged()
    out = Output(budget)
    for i, slot in enumerate(slots):
        if i:
            out.write(b"\n")
        if isinstance(slot, bytes):
            out.write(slot)
        elif slot is not None:
            out.write(slot[0].row(slot[1]))
    if ends_with_lf:
        out.write(b"\n")
    return out.result()


# ---------------------------------------------------------------------------
# Kind 7: JSON array of objects


def undo_json_array_uniform(metadata: bytes, data: bytes,
                            budget: int) -> bytes:
    if len(metadata) < 11:
        raise Unchanged()
    c = fields(metadata, "kind 7")
    c.u8()
    rows, columns = c.u32(), c.u16()
    prefix = c.take(c.u32())
    suffix = c.take(c.u32())
    pieces = read_pieces(c)
    if rows == 0 or columns == 0 or not pieces \
            or len(pieces) != columns + 1:
        raise Unchanged()
    form = c.u8()                       # any byte but 0 reads as form 1
    if form == 0:
        separators = [c.take(c.u16()) for _ in range(rows - 1)]
    else:
        separators = [c.take(c.u16())]
    values = column_values(data, rows, columns)
    if values is None:
        raise Unchanged()
    out = Output(budget)
    out.write(prefix)
    for r in range(rows):
        out.write(rebuild_row(pieces, values, r))
        if r < rows - 1:
            out.write(separators[r] if form == 0 else separators[0])
    out.write(suffix)
    return out.result()


def undo_json_array_grouped(metadata: bytes, data: bytes,
                            budget: int) -> bytes:
    if len(metadata) < 5:
        raise Unchanged()
    c = fields(metadata, "kind 7 grouped")
    c.u8()
    prefix = c.take(c.u32())
    suffix = c.take(c.u32())
    first_separator = c.take(c.u16())
    form = c.u8()
    separators: list[bytes] = []
    if form != 1:
        count = c.u32()
        if 2 * count > c.remaining():
            raise Unchanged()
        separators = [c.take(c.u16()) for _ in range(count)]
    placed: list[tuple[int, tuple[GroupRows, int] | bytes]] = []
    d = fields(data, "kind 7 grouped data")
    for _ in range(c.u16()):
        n = c.u32()
        indices = c.u32_list(n)
        header = c.take(c.u32())
        block = c.take(c.u32()) if c.u8() == 1 else None
        group_data = d.take(d.u32())
        if block is not None:
            group_data = unflatten(block, group_data, budget, group=True)
        pieces, columns = read_group_header(header, 9, n)
        values = column_values(group_data, n, columns)
        if values is None:
            raise Unchanged()
        rows = GroupRows(pieces, values)
        placed.extend((index, (rows, j)) for j, index in enumerate(indices))
    residual_count = c.u32()
    residual_indices = c.u32_list(residual_count)
    residual_text = data[d.pos:d.pos + c.u32()]
    if residual_count > 0 and residual_text:
        residual = residual_text.split(b"\x00")
        if len(residual) != residual_count:
            raise Unchanged()
        placed.extend(zip(residual_indices, residual))
    placed.sort(key=lambda item: item[0])    # stable: residual objects last
    out = Output(budget)
    out.write(prefix)
    for i, (_, obj) in enumerate(placed):
        out.write(obj if isinstance(obj, bytes) else obj[0].row(obj[1]))
        if i < len(placed) - 1:
            if form == 1:
                out.write(first_separator)
            elif i < len(separators):
                out.write(separators[i])
    out.write(suffix)
    return out.result()


# ---------------------------------------------------------------------------
# Kind 15: nested-object flattening


def undo_nested_object_flattening(metadata: bytes, data: bytes,
                                  budget: int) -> bytes:
    return unflatten(metadata, data, budget, group=False)


# ---------------------------------------------------------------------------
# Kind 14: typed column encodings

Values = Iterator[bytes]
MASK64 = (1 << 64) - 1


def as_i64(u: int) -> int:
    u &= MASK64
    return u - (1 << 64) if u >> 63 else u


def zigzag(u: int) -> int:
    return (u >> 1) ^ (-(u & 1) & MASK64)


def read_varint(p: bytes, pos: int) -> Optional[tuple[int, int]]:
    """(value, next position), or None when the varint does not read."""
    value = 0
    for i in range(10):
        if pos + i >= len(p):
            return None
        b = p[pos + i]
        if i == 9:
            if b >= 0x80:
                return None
            return value | (b & 1) << 63, pos + 10
        value |= (b & 0x7F) << (7 * i)
        if b < 0x80:
            return value, pos + i + 1
    return None


def deltas(p: bytes, start: int, first: int) -> Iterator[Optional[int]]:
    """Running sums of zigzag deltas; None once a varint does not read."""
    running, pos = first, start
    while True:
        got = read_varint(p, pos)
        if got is None:
            while True:
                yield None
        running = (running + zigzag(got[0])) & MASK64
        pos = got[1]
        yield running


def decode_raw(p: bytes) -> Values:
    yield from p.split(b"\x01")


def decode_integer_deltas(p: bytes) -> Values:
    for running in deltas(p, 0, 0):
        if running is None:
            return
        yield str(as_i64(running)).encode()


def decode_booleans(p: bytes) -> Values:
    if len(p) < 4:
        return
    n = int.from_bytes(p[0:4], "little")
    bitmap = p[4:]
    for i in range(n):
        yield b"true" if bit_is_set(bitmap, i) else b"false"


def decode_nullable(p: bytes) -> Values:
    if len(p) < 9:
        return
    inner, n, b = p[0], int.from_bytes(p[1:5], "little"), \
        int.from_bytes(p[5:9], "little")
    if 9 + b > len(p):
        return
    bitmap, payload = p[9:9 + b], p[9 + b:]
    present = sum(1 for i in range(min(n, 8 * b)) if bit_is_set(bitmap, i))
    inner_values: Values
    if inner == 1:
        inner_values = (b"0" if s is None else str(as_i64(s)).encode()
                        for s in itertools.islice(deltas(payload, 0, 0),
                                                  present))
    elif inner in (2, 4, 5, 6, 7, 9):
        inner_values = itertools.islice(TYPED_DECODERS[inner](payload),
                                        present)
    else:
        inner_values = iter(())
    for i in range(n):
        yield next(inner_values, NULL) if bit_is_set(bitmap, i) else NULL


def civil_from_days(z: int) -> tuple[int, int, int]:
    """Proleptic Gregorian (year, month, day) of day z after 1970-01-01."""
    z += 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    day = doy - (153 * mp + 2) // 5 + 1
    month = mp + 3 if mp < 10 else mp - 9
    year = yoe + era * 400 + (1 if month <= 2 else 0)
    return year, month, day


def print_timestamp(micros: int, offset: int, zone: int, digits: int) -> bytes:
    local = max(as_i64(micros + offset * 60_000_000), 0)
    year, month, day = civil_from_days(local // 86_400_000_000)
    second = (local // 1_000_000) % 86_400
    text = (f'"{year:04d}-{month:02d}-{day:02d}T{second // 3600:02d}:'
            f'{second // 60 % 60:02d}:{second % 60:02d}')
    digits = min(digits, 6)
    if digits > 0:
        text += f".{(local % 1_000_000) // 10 ** (6 - digits):0{digits}d}"
    if zone == 0:
        text += "Z"
    elif zone == 1:
        text += (f"{'-' if offset < 0 else '+'}{abs(offset) // 60:02d}:"
                 f"{abs(offset) % 60:02d}")
    return (text + '"').encode()


def decode_iso_timestamps(p: bytes) -> Values:
    if len(p) < 16:
        yield from decode_raw(p)
        return
    c = Cursor(p, "timestamps")
    first, zone, offset, digits, n = c.i64(), c.u8(), c.i16(), c.u8(), c.u32()
    running = first & MASK64
    steps = deltas(p, 16, first)
    for _ in range(n):
        step = next(steps)
        if step is not None:
            running = step
        yield print_timestamp(as_i64(running), offset, zone, digits)


def decode_enumeration(p: bytes) -> Values:
    c = fields(p, "enumeration")
    try:
        entries = [c.take(c.u32()) for _ in range(c.u8())]
        n = c.u32()
    except Unchanged:
        return
    for index in p[c.pos:c.pos + n]:
        yield entries[index] if index < len(entries) else b""


def decode_strings(p: bytes) -> Values:
    if len(p) < 4:
        yield from decode_raw(p)
        return
    c = fields(p, "strings")
    for _ in range(c.u32()):
        if c.remaining() < 4:
            return
        length = c.u32()
        if length > c.remaining():
            return
        yield b'"' + c.take(length) + b'"'


def decode_uuids(p: bytes) -> Values:
    if len(p) < 4:
        yield from decode_raw(p)
        return
    c = fields(p, "uuids")
    for _ in range(c.u32()):
        if c.remaining() < 16:
            return
        h = c.take(16).hex()
        yield (f'"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"'
               .encode())


def decode_prefixed_hex(p: bytes) -> Values:
    prefix_len = int.from_bytes(p[0:2], "little") if len(p) >= 2 else 0
    if len(p) < 7 or len(p) < 7 + prefix_len:
        yield from decode_raw(p)
        return
    c = fields(p, "prefixed hex")
    prefix = c.take(c.u16())
    digit_count, n = c.u8(), c.u32()
    size = (digit_count + 1) // 2
    for _ in range(n):
        if c.remaining() < size:
            return
        yield prefix + c.take(size).hex()[:digit_count].encode() + b'"'


TYPED_DECODERS: dict[int, Callable[[bytes], Values]] = {
    0: decode_raw, 1: decode_integer_deltas, 2: decode_booleans,
    3: decode_nullable, 4: decode_iso_timestamps, 5: decode_enumeration,
    6: decode_strings, 7: decode_uuids, 9: decode_prefixed_hex}


def schema_entries(schema: bytes) -> int:
    """Entries read up to the header's count, until one does not fit."""
    if len(schema) < 2:
        return 0
    pos, read = 2, 0
    for _ in range(int.from_bytes(schema[0:2], "little")):
        if pos + 2 > len(schema):
            break
        code = schema[pos]
        size = 2 + (16 if code == 1 else 2 if code == 8 else 0)
        if pos + size > len(schema):
            break
        pos += size
        read += 1
    return read


def undo_typed_column_encodings(metadata: bytes, data: bytes,
                                budget: int) -> bytes:
    if len(data) < 6:
        raise Unchanged()
    c = fields(data, "typed stream")
    count = c.u16()
    if schema_entries(c.take(c.u32())) != count:
        raise Unchanged()
    if count == 0:
        return b""
    blocks = []
    for _ in range(count):
        encoding = c.u8()
        blocks.append((encoding, c.take(c.u32())))
    out = Output(budget)
    for i, (encoding, payload) in enumerate(blocks):
        if i:
            out.write(b"\x00")
        out.join(b"\x01", TYPED_DECODERS.get(encoding, decode_raw)(payload))
    return out.result()


# ---------------------------------------------------------------------------
# Kind 13: per-column value dictionary


def undo_per_column_value_dictionary(metadata: bytes, data: bytes,
                                     budget: int) -> bytes:
    if len(metadata) <= 2:
        raise Unchanged()
    c = fields(metadata, "kind 13")
    c.u8()
    columns = c.u16()
    if columns == 0:
        return b""
    dictionaries: list[Optional[list[bytes]]] = []
    for _ in range(columns):
        count = c.u8()
        dictionaries.append(None if count == 0xFF
                            else [c.take(c.u32()) for _ in range(count)])
    out = Output(budget)
    for i, (column, entries) in enumerate(zip(data.split(b"\x00"),
                                              dictionaries)):
        if entries is None:
            out.write(column)
        else:
            out.join(b"\x01", (decode_code(v, entries)
                               for v in column.split(b"\x01")))
        if i < columns - 1:
            out.write(b"\x00")
    return out.result()


def decode_code(value: bytes, entries: list[bytes]) -> bytes:
    if len(value) == 1 and value[0] >= 2:
        i = value[0] - 2
        return entries[i] if i < len(entries) else b""
    return value


UNDO_BY_KIND: dict[int, Undo] = {
    1: undo_repeated_key_dictionary,
    2: by_form(undo_ndjson_uniform, undo_ndjson_grouped),
    7: by_form(undo_json_array_uniform, undo_json_array_grouped),
    13: undo_per_column_value_dictionary,
    14: undo_typed_column_encodings,
    15: undo_nested_object_flattening,
}


# ---------------------------------------------------------------------------
# Decoding: the whole call, checks 1 to 25 in order


@dataclass
class Parsed:
    header: Header
    block: bytes
    payload: bytes


def parse_container(data: bytes) -> Parsed:
    header = read_header(data)
    block, payload = read_layout(data, header)
    return Parsed(header, block, payload)


@dataclass
class Decoded:
    header: Header
    records: list[Record]
    original: bytes


def decode_to_transformed(parsed: Parsed) -> tuple[list[Record], bytes]:
    """Checks 9 to 22: the record list and the transformed bytes."""
    header = parsed.header
    decoded = decode_payload(parsed.payload, header)
    if header.flags & FLAG_EMBEDDED_METADATA:
        raw_records, transformed = split_embedded_metadata(decoded)
    else:
        raw_records = decode_metadata_block(parsed.block, header)
        transformed = decoded
    return read_record_list(raw_records), transformed


def decode_container(data: bytes) -> Decoded:
    parsed = parse_container(data)
    header = parsed.header
    records, transformed = decode_to_transformed(parsed)
    original = undo_transforms(records, transformed, transform_budget(header))
    check_result(original, header)
    return Decoded(header, records, original)


def check_result(original: bytes, header: Header) -> None:
    """Checks 24 and 25."""
    crc = zlib.crc32(original)
    if crc != header.crc32:
        raise QlvError(f"CRC-32 mismatch: expected 0x{header.crc32:08X}, "
                       f"got 0x{crc:08X}")
    if len(original) != header.original_size:
        raise QlvError(f"size mismatch: header says {header.original_size} "
                       f"bytes, got {len(original)}")


# ---------------------------------------------------------------------------
# Describing a container (what the reader prints for max and balanced)


def flag_names(flags: int) -> str:
    names = [name for bit, name in FLAG_NAMES.items() if flags & bit]
    return "|".join(names) if names else "none"


def listed_records(parsed: Parsed) -> Optional[list[Record]]:
    """The record list, decoding a "fast" payload when the list is embedded.

    None for an embedded list behind a context-mixing payload.
    """
    header = parsed.header
    if header.mode == 2:
        return decode_to_transformed(parsed)[0]
    if header.flags & FLAG_EMBEDDED_METADATA:
        return None
    return read_record_list(decode_metadata_block(parsed.block, header))


def describe(parsed: Parsed) -> str:
    h = parsed.header
    lines = [
        f"mode             {h.mode} ({MODES[h.mode]})",
        f"format           {h.format} ({FORMATS[h.format]})",
        f"flags            0x{h.flags:02X} ({flag_names(h.flags)})",
        f"original_size    {h.original_size}",
        f"compressed_size  {h.compressed_size}",
        f"crc32            0x{h.crc32:08X}",
        f"meta_len         {h.meta_len}",
    ]
    if h.mode != 2:
        n = read_context_mixing_payload(parsed.payload, h)
        lines.append(f"payload          context-mixing, n = {n} transformed "
                     f"bytes, {len(parsed.payload) - 8}-byte stream")
    records = listed_records(parsed)
    if records is None:
        lines.append("records          embedded in the context-mixing payload")
    else:
        chain = ", ".join(str(r.kind) for r in records)
        lines.append(f"records          [{chain}]")
        for r in records:
            name = KIND_NAMES.get(r.kind, "unknown, skipped")
            lines.append(f"  kind {r.kind:3d}  {len(r.metadata):8d} bytes  "
                         f"{name}{record_form(r)}")
    return "\n".join(lines)


def record_form(r: Record) -> str:
    """The form a record's metadata announces, as far as its head tells."""
    m = r.metadata
    if r.kind in (2, 7) and m[:1] in (b"\x01", b"\x02"):
        form = ", uniform" if m[0] == 1 else ", grouped"
        if r.kind == 2 and m[0] == 1 and len(m) >= 10:
            c = fields(m, "kind 2")
            c.take(8)
            try:
                read_pieces(c)
            except Unchanged:
                return form
            if c.remaining() and m[c.pos] in (1, 2, 3):
                form += f", nested list kind {m[c.pos]}"
        return form
    if r.kind == 15 and len(m) > 6:
        return f", list kind {m[6]}"
    return ""


# ---------------------------------------------------------------------------
# Streams: containers back to back between a stream header and an index

STREAM_MAGIC = b"QLVS"
STREAM_VERSION = 1
STREAM_HEADER_SIZE = 16
INDEX_MARKER = b"QLVI"
END_MAGIC = b"QLVE"
FOOTER_SIZE = 32


def container_length(data: bytes, at: int) -> int:
    """Layout: 32, the block when there is one, the payload."""
    header = read_header(data[at:at + HEADER_SIZE])
    block = header.meta_len if header.has_block() else 0
    return HEADER_SIZE + block + header.compressed_size


@dataclass
class StreamMember:
    offset: int         # from the stream's first byte
    container: bytes
    original_size: int


@dataclass
class Stream:
    slice_size: int
    members: list[StreamMember]
    length: int


def read_stream(data: bytes, at: int) -> Stream:
    """The stream that starts at `at`, read in order; the index and footer
    are checked against the members' own headers."""
    c = Cursor(data, "stream")
    c.pos = at
    cut = "truncated stream: header cut short"
    if c.take(4, cut) != STREAM_MAGIC:
        raise QlvError("not a .qlv stream")
    version = c.u8(cut)
    if version != STREAM_VERSION:
        raise QlvError(f"unsupported .qlv stream version: {version} "
                       f"(expected {STREAM_VERSION})")
    if c.take(3, cut) != b"\0\0\0":
        raise QlvError("stream header: reserved bytes are not zero")
    slice_size = c.u64(cut)
    if slice_size < 1:
        raise QlvError("stream header: slice size 0")
    members: list[StreamMember] = []
    while True:
        whole = f"truncated stream: {len(members)} members whole"
        magic = data[c.pos:c.pos + 4]
        if magic == INDEX_MARKER:
            break
        if len(magic) < 4:
            raise QlvError(f"{whole}, no index")
        if magic != MAGIC:
            raise QlvError(f"stream member {len(members) + 1} does not start "
                           f"with a container header")
        if c.remaining() < HEADER_SIZE:
            raise QlvError(f"{whole}, then a cut member header")
        length = container_length(data, c.pos)
        if length > 4 * slice_size + MIB:
            raise QlvError(f"stream member {len(members) + 1} is longer than "
                           f"the slice size allows")
        offset = c.pos - at
        container = c.take(length, f"{whole}, then a cut member")
        size = read_header(container).original_size
        if not 1 <= size <= slice_size:
            raise QlvError(f"stream member {len(members) + 1} holds {size} "
                           f"bytes, outside 1 to the slice size")
        members.append(StreamMember(offset, container, size))
    if not members:
        raise QlvError("stream holds no members")
    whole = f"truncated stream: all {len(members)} members whole, index cut"
    index_at = c.pos
    c.take(4)
    count = c.u64(whole)
    if count != len(members):
        raise QlvError(f"stream index lists {count} members, the stream "
                       f"holds {len(members)}")
    original_offset = 0
    for i, m in enumerate(members, 1):
        entry = (c.u64(whole), c.u64(whole), c.u64(whole), c.u64(whole))
        if entry != (m.offset, len(m.container), original_offset,
                     m.original_size):
            raise QlvError(f"stream index: entry {i} differs from member {i}")
        original_offset += m.original_size
    footer_at = c.pos
    f_count, f_length, f_original = c.u64(whole), c.u64(whole), c.u64(whole)
    crc = c.u32(whole)
    if c.take(4, whole) != END_MAGIC:
        raise QlvError("stream footer: end magic is not QLVE")
    want = zlib.crc32(data[footer_at:footer_at + 24],
                      zlib.crc32(data[index_at:footer_at]))
    if crc != want:
        raise QlvError(f"stream index: CRC-32 mismatch: expected "
                       f"0x{crc:08X}, got 0x{want:08X}")
    if (f_count, f_length, f_original) != \
            (count, c.pos - at, original_offset):
        raise QlvError("stream footer: count, length or original size "
                       "differs from the stream")
    return Stream(slice_size, members, c.pos - at)


def read_items(data: bytes) -> Iterator[tuple[int, bytes | Stream]]:
    """Reading a stream: containers and streams back to back, then the end.
    A first container is decoded as it stands, so a lone container gives the
    checks of the Decoding table; anything after it must be another item."""
    pos = 0
    while True:
        magic = data[pos:pos + 4]
        if magic == STREAM_MAGIC:
            stream = read_stream(data, pos)
            yield pos, stream
            pos += stream.length
        elif magic == MAGIC or pos == 0:
            parse_container(data[pos:])
            length = container_length(data, pos)
            yield pos, data[pos:pos + length]
            pos += length
        else:
            raise QlvError(f"data at offset {pos} after the last container "
                           f"is not a .qlv container or stream")
        if pos == len(data):
            return


def restore(data: bytes) -> bytes:
    out = []
    for _, item in read_items(data):
        containers = [m.container for m in item.members] \
            if isinstance(item, Stream) else [item]
        out += [decode_container(c).original for c in containers]
    return b"".join(out)


def describe_file(data: bytes) -> str:
    """Each item: a container's header and records, a stream's fields and
    each member's."""
    parts = []
    for pos, item in read_items(data):
        if isinstance(item, Stream):
            total = sum(m.original_size for m in item.members)
            parts.append(f"stream at {pos}: version {STREAM_VERSION}, slice size "
                         f"{item.slice_size}, {len(item.members)} members, "
                         f"{total} original bytes, {item.length} bytes")
            parts += [f"member {i} at {m.offset}\n"
                      + describe(parse_container(m.container))
                      for i, m in enumerate(item.members, 1)]
        else:
            parts.append(describe(parse_container(item)))
    return "\n".join(parts)


# ---------------------------------------------------------------------------
# Command line


USAGE = """usage: qlv_reader.py CONTAINER > ORIGINAL
       qlv_reader.py --list CONTAINER"""


def main(argv: list[str]) -> int:
    args = argv[1:]
    listing = bool(args) and args[0] == "--list"
    if listing:
        args = args[1:]
    if len(args) != 1 or args[0] in ("-h", "--help"):
        print(USAGE, file=sys.stderr)
        return 2
    try:
        with open(args[0], "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"qlv_reader: {e}", file=sys.stderr)
        return 2
    try:
        if listing:
            print(describe_file(data))
            return 0
        original = restore(data)
    except ContextMixingContainer:
        print(describe_file(data))
        print("qlv_reader: the payload is context-mixing coded; this reader "
              "does not run the context-mixing engine", file=sys.stderr)
        return 3
    except QlvError as e:
        print(f"qlv_reader: decompression failed: {e}", file=sys.stderr)
        return 1
    sys.stdout.buffer.write(original)
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
