"""quillorant: lossless compression of JSON and NDJSON.

The six functions of the extension module `_quillorant`, which does the work,
with two conveniences: the data functions also take any bytes-like object
(bytearray, memoryview, ...), and the file functions also take os.PathLike
paths. Every other argument goes to `_quillorant` as given, and its errors
come back unchanged. The command `qlv` (`python3 -m quillorant`) is in
quillorant.cli.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Optional, Union

import _quillorant

if TYPE_CHECKING:  # the words and the header dict as the module's stub types them
    from _quillorant import _Format, _Info, _Mode

__all__ = ["compress", "decompress", "compress_file", "decompress_file", "info", "detect_format", "__version__"]
__version__: str = _quillorant.__version__

BytesLike = Union[bytes, bytearray, memoryview]
PathLike = Union[str, "os.PathLike[str]"]


def _as_bytes(data: Any) -> Any:
    # The module takes exact bytes; anything else that exposes a buffer is
    # copied into bytes, and what does not is left for the module to refuse.
    if type(data) is bytes:
        return data
    try:
        view = memoryview(data)
    except TypeError:
        return data
    with view:
        return view.tobytes()


def _as_path(path: Any) -> Any:
    return os.fspath(path) if isinstance(path, os.PathLike) else path


def compress(data: BytesLike, mode: _Mode = "fast", format: _Format = "auto", level: Optional[int] = None) -> bytes:
    return _quillorant.compress(_as_bytes(data), mode, format, level)


def decompress(data: BytesLike) -> bytes:
    return _quillorant.decompress(_as_bytes(data))


def compress_file(input_path: PathLike, output_path: PathLike, mode: _Mode = "fast", level: Optional[int] = None) -> None:
    return _quillorant.compress_file(_as_path(input_path), _as_path(output_path), mode, level)


def decompress_file(input_path: PathLike, output_path: PathLike) -> None:
    return _quillorant.decompress_file(_as_path(input_path), _as_path(output_path))


def info(data: BytesLike) -> _Info:
    return _quillorant.info(_as_bytes(data))


def detect_format(data: BytesLike) -> str:
    return _quillorant.detect_format(_as_bytes(data))


for _function in (compress, decompress, compress_file, decompress_file, info, detect_format):
    _function.__doc__ = getattr(_quillorant, _function.__name__).__doc__
del _function
