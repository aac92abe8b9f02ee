"""compress_file and decompress_file: the coding of _quillorant, the file
work in Python, so that failures are the OSError subclasses that open()
raises and an output appears whole or not at all (files.replace_whole)."""

from __future__ import annotations

import os
from typing import Optional, SupportsIndex

import _quillorant

from quillorant import files
from quillorant._types import Format, Mode, PathLike
from quillorant.errors import data_error


def _native(path: PathLike) -> str:
    # Names that are not UTF-8 survive as surrogate escapes, which every os
    # function turns back into the same bytes.
    return os.fsdecode(os.fspath(path))


def _with_filename(error: OSError, path: PathLike) -> OSError:
    # The path as the caller gave it, not the resolved or temporary one;
    # OSError() picks the subclass of the errno, as open() does.
    if error.errno is None:
        return error
    return OSError(error.errno, error.strerror, os.fspath(path))


def _read(path: str, given: PathLike) -> bytes:
    try:
        with open(path, "rb") as source:
            return source.read()
    except OSError as error:
        raise _with_filename(error, given) from None


def _write(path: str, given: PathLike, data: bytes) -> None:
    try:
        files.replace_whole(path, data)
    except OSError as error:
        raise _with_filename(error, given) from None


def _check_arguments(mode: Mode, format: Format, level: Optional[SupportsIndex]) -> None:
    """The module's own checks and messages for the words and the level, on
    no data. A known engine mode is checked as "fast": even on no data the
    engine would set up its tables (gigabytes of address space)."""
    engine = isinstance(mode, str) and mode.lower() in ("max", "balanced")
    _quillorant.compress(b"", "fast" if engine else mode, format, level)


def compress_file(input_path: PathLike, output_path: PathLike, mode: Mode = "fast", format: Format = "auto",
                  level: Optional[SupportsIndex] = None) -> None:
    """Compress a file to .qlv format.

    Args:
        input_path: Path to the input file (str, bytes or os.PathLike).
        output_path: Path for the compressed output file; an existing file is
            replaced once the container is complete, and kept on any failure.
        mode: Compression mode - "fast" (default), "balanced", or "max".
        format: Format hint - "auto" (default), "json", "ndjson", "generic".
        level: Optional zstd level override (fast mode only).

    Raises:
        OSError: its subclass for the failure (FileNotFoundError, ...), with
            errno and filename.
        ValueError, TypeError, OverflowError: a wrong argument, before the
            input is read.
    """
    source, target = _native(input_path), _native(output_path)
    _check_arguments(mode, format, level)
    _write(target, output_path, _quillorant.compress(_read(source, input_path), mode, format, level))


def decompress_file(input_path: PathLike, output_path: PathLike) -> None:
    """Decompress a .qlv file back to the original.

    Args:
        input_path: Path to the .qlv file (str, bytes or os.PathLike).
        output_path: Path for the decompressed output file; an existing file
            is replaced once the output is complete, and kept on any failure.

    Raises:
        OSError: its subclass for the failure, with errno and filename.
        QlvError: the file is not an intact container.
    """
    source, target = _native(input_path), _native(output_path)
    data = _read(source, input_path)
    try:
        restored = _quillorant.decompress(data)
    except ValueError as error:
        raise data_error(error) from None
    del data  # not held while the output is written
    _write(target, output_path, restored)
