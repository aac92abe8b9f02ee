"""quillorant: lossless compression of JSON and NDJSON.

The six functions of the extension module `_quillorant`, which does the
coding, as Python users expect them of a compression library:

- the data functions take any buffer (bytes, bytearray, memoryview,
  array.array, mmap, ...);
- compress_file and decompress_file take str, bytes and os.PathLike paths,
  raise the OSError subclass of a failure with errno and filename, check their
  arguments before reading, and never leave a partial output or change an
  existing one when they fail (quillorant._files_api);
- data that cannot be decoded raises QlvError, a ValueError;
- Mode, Format, BytesLike, PathLike and Info are the types of the arguments
  and results, usable at run time;
- Pool runs long calls in worker processes, so that Ctrl-C reaches the
  caller at once (quillorant.pool);
- open() reads and writes .qlv files as file objects, containers and streams
  alike (quillorant.qlvfile), and fsspec knows the compression "qlv" for the
  extension .qlv once quillorant is imported; members() lists where each
  member of a file lies, to decode one large stream in parts.

Other errors (a wrong argument) come from _quillorant unchanged. The command
`qlv` (`python3 -m quillorant`) is in quillorant.cli.
"""

from __future__ import annotations

from typing import Optional, SupportsIndex

import _quillorant

from quillorant import _files_api
from quillorant._files_api import compress_file, decompress_file
from quillorant._types import BytesLike, DetectedFormat, Format, Info, Mode, PathLike, StreamMember
from quillorant.errors import QlvError, data_error
from quillorant.pool import Pool, WorkerDied
from quillorant.qlvfile import members, open
from quillorant import _fsspec
from quillorant._fsspec import register_fsspec

__all__ = [
    "compress", "decompress", "compress_file", "decompress_file", "info", "detect_format", "__version__",
    "QlvError", "Mode", "Format", "DetectedFormat", "BytesLike", "PathLike", "Info", "Pool", "WorkerDied",
    "open", "members", "StreamMember", "register_fsspec",
]
__version__: str = _quillorant.__version__


def _as_bytes(data: BytesLike) -> bytes:
    # The module takes exact bytes; anything else that exposes a buffer is
    # copied into bytes, and what does not is left for the module to refuse.
    if type(data) is bytes:
        return data
    try:
        view = memoryview(data)
    except TypeError:
        return data  # type: ignore[return-value]
    with view:
        return view.tobytes()


def compress(data: BytesLike, mode: Mode = "fast", format: Format = "auto",
             level: Optional[SupportsIndex] = None) -> bytes:
    return _quillorant.compress(_as_bytes(data), mode, format, level)


def decompress(data: BytesLike) -> bytes:
    return _files_api.restore(_as_bytes(data))


def info(data: BytesLike) -> Info:
    try:
        return _quillorant.info(_as_bytes(data))
    except ValueError as error:
        raise data_error(error) from None


def detect_format(data: BytesLike) -> DetectedFormat:
    return _quillorant.detect_format(_as_bytes(data))


for _function in (compress, decompress, info, detect_format):
    _function.__doc__ = getattr(_quillorant, _function.__name__).__doc__
del _function
decompress.__doc__ = (decompress.__doc__ or "") + _files_api.SEVERAL_ITEMS
_fsspec.install()
