"""The types of the package's arguments and results, defined at run time so
that typing.get_type_hints resolves every public function."""

from __future__ import annotations

import array
import mmap
import os
import pickle
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, TypedDict, Union

# The words _quillorant takes (upper case too; see its stub).
Mode = Literal["fast", "balanced", "max", "FAST", "BALANCED", "MAX"]
Format = Literal["auto", "json", "ndjson", "jsonl", "generic", "AUTO", "JSON", "NDJSON", "JSONL", "GENERIC"]
DetectedFormat = Literal["generic", "json", "ndjson"]

if TYPE_CHECKING:
    _Array = array.array[Any]
else:  # array.array takes no type argument at run time before Python 3.12
    _Array = array.array

# Every buffer the data functions take, as the standard library's own stubs
# list them (collections.abc.Buffer, which would say it in one word, needs
# Python 3.12).
BytesLike = Union[bytes, bytearray, memoryview, _Array, mmap.mmap, pickle.PickleBuffer]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Info(TypedDict):
    """A container's header, as info() returns it."""

    mode: Literal["fast", "balanced", "max"]
    format: Literal["generic", "json", "markdown", "ndjson", "csv", "code", "log", "logfmt", "prometheus", "yaml",
                    "xml"]
    original_size: int
    compressed_size: int
    crc32: int
    entropy_coder: Literal["zstd", "brotli"]


@dataclass(frozen=True)
class StreamMember:
    """One member of a .qlv file, as quillorant.members() lists it: a member
    of a stream, or a plain container, which is a member of its own.

    `offset` and `size` place its coded bytes in the file; `original_offset`
    and `original_size` place what it restores in the file's original data,
    where seek() on quillorant.open() counts."""

    offset: int
    size: int
    original_offset: int
    original_size: int
