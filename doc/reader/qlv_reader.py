#!/usr/bin/env python3
"""An educational reader of the .qlv container, written from doc/format.md alone.

    python3 qlv_reader.py CONTAINER > ORIGINAL

For a "fast" container it writes the original bytes to standard output,
undoing every transform record, and checks the CRC-32 and the length.
For "max" and "balanced" it prints the header and the record list: it does
not run the context-mixing engine.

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
import sys
import zlib
from dataclasses import dataclass
from typing import Callable, Optional

# ---------------------------------------------------------------------------
# Errors


class QlvError(Exception):
    """The container is damaged or breaks a rule of the document (exit 1)."""


class ContextMixingContainer(Exception):
    """A "max" or "balanced" payload: this reader does not decode it (exit 3)."""


# ---------------------------------------------------------------------------
# Bytes: every read goes through a cursor that checks the bounds first.


class Cursor:
    def __init__(self, data: bytes, what: str) -> None:
        self.data = data
        self.pos = 0
        self.what = what

    def remaining(self) -> int:
        return len(self.data) - self.pos

    def take(self, n: int, message: Optional[str] = None) -> bytes:
        if n < 0 or n > self.remaining():
            raise QlvError(message or f"{self.what}: needs {n} bytes at offset "
                           f"{self.pos}, {self.remaining()} left")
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

    def at_end(self) -> bool:
        return self.pos >= len(self.data)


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
# Layout (checks 6 and 7)


def read_layout(data: bytes, header: Header) -> tuple[bytes, bytes]:
    """Return (metadata block, payload); bytes after the payload are ignored."""
    c = Cursor(data, "container")
    c.take(HEADER_SIZE)
    block = b""
    if header.has_block():
        block = c.take(header.meta_len, "failed to fill whole buffer")
    payload = c.take(header.compressed_size, "failed to fill whole buffer")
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
        """Decode one or more concatenated frames; refuse output past capacity."""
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
                if len(out) > capacity:                           # check 13
                    raise QlvError(
                        f"brotli payload decodes to more than {capacity} bytes")
                if result == self.SUCCESS:
                    return bytes(out)
                if result != self.NEEDS_MORE_OUTPUT:              # check 12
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
# Payloads: context-mixing payload (checks 8 to 11; the stream is not decoded)

NEURAL_BIT = 1 << 63


def read_context_mixing_payload(payload: bytes, header: Header) -> int:
    """Return n, the length of the transformed bytes the stream codes."""
    c = Cursor(payload, "context-mixing payload")
    word = c.u64("CM mode compressed data too short")             # check 8
    if word & NEURAL_BIT and header.mode == 0:                    # check 9
        raise QlvError("file was compressed with neural mode but this build "
                       "lacks the `neural` feature. Rebuild with --features "
                       "neural.")
    n = word & ~NEURAL_BIT
    stream = c.remaining()
    if n > saturate(4096 * stream):                               # check 10
        raise QlvError(f"CM payload claims {n} bytes, more than a stream of "
                       f"{stream} bytes can hold")
    capacity = output_capacity(header)
    if n > capacity:                                              # check 11
        raise QlvError(f"CM payload announces {n} bytes, more than the "
                       f"{capacity} that an original size of "
                       f"{header.original_size} bytes allows")
    return n


# ---------------------------------------------------------------------------
# Payloads: zstd and brotli (checks 12, 13, 16)


def decode_zstd_payload(payload: bytes, header: Header) -> bytes:
    return zstd().decompress(payload, output_capacity(header))


def decode_brotli_payload(payload: bytes, header: Header) -> bytes:
    return brotli().decompress(payload, output_capacity(header))


# ---------------------------------------------------------------------------
# Payloads: dictionary payload (checks 14 and 15)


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
# Embedded metadata (checks 17 and 18)


def split_embedded_metadata(decoded: bytes) -> tuple[bytes, bytes]:
    """Return (record list, transformed bytes) of a flag-0x10 payload."""
    c = Cursor(decoded, "embedded metadata")
    length = c.u32("embedded metadata: decompressed stream too short for "
                   "meta_len")
    records = c.take(length, "embedded metadata: stream too short for metadata "
                     f"({length} bytes needed, {c.remaining()} available)")
    return records, decoded[c.pos:]


# ---------------------------------------------------------------------------
# Metadata block (checks 19 and 20)


def decode_metadata_block(block: bytes, header: Header) -> bytes:
    """Return the record list that the block holds, raw or zstd."""
    if not header.flags & FLAG_METADATA_ZSTD:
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
# Transform record list (check 21)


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
# Undoing the transforms (check 22): last first, unknown kinds skipped


Undo = Callable[[bytes, bytes, int], bytes]


def undo_transforms(records: list[Record], data: bytes, budget: int) -> bytes:
    for record in reversed(records):
        undo = UNDO_BY_KIND.get(record.kind)
        if undo is None:
            continue
        data = undo(record.metadata, data, budget)
        if len(data) > budget:
            raise QlvError("transformed data expands beyond the size the "
                           "container announces")
    return data


def undo_not_described(kind: int) -> Undo:
    def undo(metadata: bytes, data: bytes, budget: int) -> bytes:
        raise QlvError(f"record kind {kind} ({KIND_NAMES[kind]}): its layout "
                       "is not in the document yet")
    return undo


UNDO_BY_KIND: dict[int, Undo] = {
    kind: undo_not_described(kind) for kind in KIND_NAMES}


# ---------------------------------------------------------------------------
# Decoding: the whole call, checks 1 to 24 in order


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
    """Checks 8 to 21: the record list and the transformed bytes."""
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
    """Checks 23 and 24."""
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


def visible_records(parsed: Parsed) -> Optional[list[Record]]:
    """The record list when it can be read without decoding the payload."""
    header = parsed.header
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
    records = visible_records(parsed)
    if records is None:
        lines.append("records          embedded in the payload")
    else:
        chain = ", ".join(str(r.kind) for r in records)
        lines.append(f"records          [{chain}]")
        for r in records:
            name = KIND_NAMES.get(r.kind, "unknown, skipped")
            lines.append(f"  kind {r.kind:3d}  {len(r.metadata):8d} bytes  "
                         f"{name}")
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Command line


def main(argv: list[str]) -> int:
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print("usage: qlv_reader.py CONTAINER > ORIGINAL", file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            data = f.read()
    except OSError as e:
        print(f"qlv_reader: {e}", file=sys.stderr)
        return 2
    try:
        original = decode_container(data).original
    except ContextMixingContainer:
        try:
            text = describe(parse_container(data))
        except QlvError as e:
            print(f"qlv_reader: {e}", file=sys.stderr)
            return 1
        print(text)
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
