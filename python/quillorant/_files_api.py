"""compress_file and decompress_file: the coding of _quillorant, the file
work in Python, so that failures are the OSError subclasses that open()
raises and an output appears whole or not at all (files.WholeOutput); and
the decoding of what qlv and quillorant.open() write, streams included."""

from __future__ import annotations

import io
import os
from typing import Optional, SupportsIndex

import _quillorant

from quillorant import files, stream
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


SEVERAL_ITEMS = """

A stream (what qlv and quillorant.open() write for an input larger than one
slice), and containers and streams back to back, are restored item by item,
as qlv -d restores them. Other bytes after a lone container are ignored."""


def restore(data: bytes) -> bytes:
    """decompress(): the module's, or item by item for several."""
    try:
        if not isinstance(data, bytes) or not stream.holds_several(data):
            return _quillorant.decompress(data)  # which refuses what is not bytes in its own words
        out = io.BytesIO()
        stream.decompress_stream(io.BytesIO(data), out)
        return out.getvalue()
    except ValueError as error:
        raise data_error(error) from None


class _Sink:
    """A WholeOutput's file whose write failures name the output path."""

    def __init__(self, out: files.WholeOutput, given: PathLike) -> None:
        self.out, self.given = out, given

    def write(self, data: bytes) -> int:
        try:
            return self.out.handle.write(data)
        except OSError as error:
            raise _with_filename(error, self.given) from None


def _restore_stream(source: io.BufferedReader, target: str, given: PathLike) -> None:
    """A stream restored member by member into `target`: memory holds one
    member, whatever the file's size."""
    try:
        out = files.WholeOutput(target)
    except OSError as error:
        raise _with_filename(error, given) from None
    try:
        stream.decompress_stream(source, _Sink(out, given))
        try:
            out.commit()
        except OSError as error:
            raise _with_filename(error, given) from None
    except stream.StreamError as error:
        out.abort()
        raise data_error(error) from None
    except BaseException:
        out.abort()
        raise


def decompress_file(input_path: PathLike, output_path: PathLike) -> None:
    """Decompress a .qlv file back to the original.

    Args:
        input_path: Path to the .qlv file (str, bytes or os.PathLike): a
            container, a stream (restored one member at a time), or
            containers and streams back to back, as qlv -d takes them.
        output_path: Path for the decompressed output file; an existing file
            is replaced once the output is complete, and kept on any failure.

    Raises:
        OSError: its subclass for the failure, with errno and filename.
        QlvError: the file is not intact .qlv data.
    """
    source, target = _native(input_path), _native(output_path)
    try:
        handle = open(source, "rb")
    except OSError as error:
        raise _with_filename(error, input_path) from None
    with handle:
        try:
            magic = handle.read(4)
            if magic == stream.STREAM_MAGIC:
                _restore_stream(io.BufferedReader(stream.Prefixed(magic, handle)), target, output_path)
                return
            data = magic + handle.read()
        except OSError as error:
            # A failed read has no path; the output's failures carry theirs.
            raise error if error.filename is not None else _with_filename(error, input_path) from None
    restored = restore(data)
    del data  # not held while the output is written
    _write(target, output_path, restored)
