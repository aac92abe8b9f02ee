"""The fixed 32-byte header of a .qlv container, read in Python for what the
command tells a user beyond the module's own messages: whether bytes are a
container at all, and how long a whole one is."""

from __future__ import annotations

from typing import BinaryIO, Optional

MAGIC = b"QLV\x03"
HEADER_SIZE = 32
FLAG_METADATA = 0x01
READ_PIECE = 1 << 20


def block_length(header: bytes) -> int:
    """The length of the metadata block after a header (0: none)."""
    return int.from_bytes(header[28:32], "little") if header[7] & FLAG_METADATA else 0


def container_length(header: bytes) -> int:
    """The length of the whole container a header announces: header, block and payload."""
    return HEADER_SIZE + block_length(header) + int.from_bytes(header[16:24], "little")


def problem(data: bytes, size: Optional[int] = None) -> Optional[str]:
    """What is plainly wrong with a container of `size` bytes (default: all of
    `data`) that starts with `data`: not a container, or shorter than its
    header announces. None when the header gives no such reason."""
    size = len(data) if size is None else size
    if size < HEADER_SIZE or data[:4] != MAGIC:
        return "not a .qlv container" + (" (empty file)" if size == 0 else "")
    expected = container_length(data)
    if size < expected:
        return f"truncated ({size:,} of {expected:,} bytes)"
    return None


def read_start(handle: BinaryIO, size: Optional[int]) -> bytes:
    """The header and the metadata block after it, read from `handle`: what
    info() checks, without the payload. `size`: the most bytes there are to
    read (None: a FIFO or pipe of unknown length)."""
    data = handle.read(HEADER_SIZE)
    if len(data) == HEADER_SIZE:
        wanted = block_length(data)
        # A damaged length reads no further than the data goes; info() then
        # says what is short.
        if size is not None:
            wanted = min(wanted, max(size - HEADER_SIZE, 0))
        data += read_up_to(handle, wanted)
    return data


def read_up_to(handle: BinaryIO, n: int) -> bytes:
    """n bytes, or fewer only where the data ends, read in pieces so that
    memory follows what really arrives, whatever length was asked for."""
    parts = []
    while n > 0:
        piece = handle.read(min(n, READ_PIECE))
        if not piece:
            break
        parts.append(piece)
        n -= len(piece)
    return b"".join(parts)
