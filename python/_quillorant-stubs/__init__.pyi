# Types of the extension module _quillorant.
#
# Every parameter can be given by position or by keyword, as in a Python
# function with the same parameter list. `data` must be `bytes` (or a
# subclass) and paths must be `str`: bytearray, memoryview and os.PathLike
# raise TypeError at run time. (mypy still lets bytearray and memoryview
# pass where `bytes` is asked for: it treats them as bytes.)
#
# The mode and format words are matched without regard to case at run time.
# A Literal cannot say "any case", so the types list the documented lower-case
# words and their upper-case forms (the README says upper case is accepted);
# mixed case such as "Fast" runs but does not type-check. The module also
# takes "" for format "auto"; it is left out here, so typed callers name the
# word. A word from a plain `str` (a command line, a config file) has to be
# narrowed to the Literal first, which is where a typo should be caught.
#
# _Mode, _Format, _Info and the other private names exist for type checking
# only; the module has no such attributes.

from typing import Literal, SupportsIndex, TypedDict

_Mode = Literal["fast", "balanced", "max", "FAST", "BALANCED", "MAX"]
_Format = Literal[
    "auto", "json", "ndjson", "jsonl", "generic", "AUTO", "JSON", "NDJSON", "JSONL", "GENERIC"
]

# What a container's header can name: "max", "balanced" or "fast"; one of the
# format codes a header may hold (only "generic", "json" and "ndjson" are
# written by this module; the others are reserved codes a container from
# elsewhere may carry).
_InfoMode = Literal["fast", "balanced", "max"]
_InfoFormat = Literal[
    "generic", "json", "markdown", "ndjson", "csv", "code", "log", "logfmt", "prometheus", "yaml", "xml"
]

class _Info(TypedDict):
    mode: _InfoMode
    format: _InfoFormat
    original_size: int
    compressed_size: int  # of the payload alone, without header and metadata block
    crc32: int
    entropy_coder: Literal["zstd", "brotli"]

__version__: str
__all__ = [
    "compress",
    "decompress",
    "compress_file",
    "decompress_file",
    "info",
    "detect_format",
    "__version__",
]

def compress(
    data: bytes, mode: _Mode = "fast", format: _Format = "auto", level: SupportsIndex | None = None
) -> bytes: ...
def decompress(data: bytes) -> bytes: ...
def compress_file(
    input_path: str, output_path: str, mode: _Mode = "fast", level: SupportsIndex | None = None
) -> None: ...
def decompress_file(input_path: str, output_path: str) -> None: ...
def info(data: bytes) -> _Info: ...
def detect_format(data: bytes) -> Literal["generic", "json", "ndjson"]: ...
