"""quillorant.open(): .qlv files as file objects, as gzip.open and lzma.open
give theirs.

Reading takes plain containers, streams, and both back to back, one member
at a time: memory holds one decoded member (at most one slice), whatever the
file's size. seek() and tell() count bytes of the original data; on a file
that is one stream, seek() goes through the index and decodes only the
member it lands in, elsewhere it reads forward (from the start again to go
back), as gzip does.

Writing gathers one slice at a time, cut by the stream's rule (at line ends,
else between elements), codes it (in worker processes with `workers`) and
writes the stream; an input that fits one slice becomes one plain container,
byte for byte what compress() makes of it, and the bytes are those that
`qlv` writes for the same input, mode and slice size. A path gets the file
only when the writer closes (files.WholeOutput); a `with` block that ends by
an exception leaves it as it was.
"""

from __future__ import annotations

import bisect
import builtins
import io
import os
import sys
from typing import IO, Any, BinaryIO, List, Optional, SupportsIndex, Union

import _quillorant

from quillorant import files, stream
from quillorant._files_api import _native, _with_filename
from quillorant._types import Format, Mode, PathLike, StreamMember
from quillorant.errors import QlvError

READ_MODES = {"r", "rb", "rt"}
WRITE_MODES = {"w", "wb", "wt", "x", "xb", "xt"}


def open(file: Union[PathLike, BinaryIO], mode: str = "rb", *, method: Mode = "fast", format: Format = "auto",
         level: Optional[SupportsIndex] = None, slice_size: Optional[int] = None, workers: Optional[int] = None,
         encoding: Optional[str] = None, errors: Optional[str] = None, newline: Optional[str] = None) -> IO[Any]:
    """Opens a .qlv file (a path, or a binary file object) for reading or
    writing, in binary ("rb", "wb", "xb") or text ("rt", "wt", "xt") mode.

    `method` is the compression mode ("fast", "balanced", "max"), named so
    that it is not taken for the file mode; `format` and `level` are those of
    compress(). `slice_size` (default: the mode's, as qlv) is the most
    original bytes per member of a stream; `workers` codes that many slices
    at once in worker processes (quillorant.Pool), default none. A path
    written gets its content whole when the writer closes, through a
    temporary file and a rename; a `with` block that ends by an exception
    leaves it unchanged. The text modes take `encoding`, `errors` and
    `newline` as builtins.open does. Damaged data raises QlvError (a
    ValueError)."""
    if mode not in READ_MODES | WRITE_MODES:
        raise ValueError(f"invalid mode: {mode!r}")
    text = "t" in mode
    if not text and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("encoding, errors and newline are for text modes")
    binary: Union[QlvReader, QlvWriter]
    if mode[0] == "r":
        binary = QlvReader(file)
    else:
        binary = QlvWriter(file, "x" if mode[0] == "x" else "w", method=method, format=format, level=level,
                           slice_size=slice_size, workers=workers)
    if text:
        try:
            return _Text(binary, encoding=encoding, errors=errors, newline=newline)  # type: ignore[arg-type]
        except BaseException as error:
            # An unknown encoding or newline: a path being written stays as it was.
            binary.__exit__(type(error), error, error.__traceback__)
            raise
    return binary  # type: ignore[return-value]


class _Text(io.TextIOWrapper):
    """Text over a reader or writer; a `with` block that ends by an
    exception leaves a path being written as it was, as in binary mode."""

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is not None:
            self.buffer.__exit__(kind, value, traceback)
        super().__exit__(kind, value, traceback)


def _open_file(file: Union[PathLike, BinaryIO], mode: str) -> "tuple[BinaryIO, bool]":
    """The binary file object of `file`, and whether it is ours to close."""
    if isinstance(file, (str, bytes, os.PathLike)):
        return builtins.open(file, mode + "b"), True  # type: ignore[return-value]
    if hasattr(file, "read" if mode == "r" else "write"):
        return file, False
    raise TypeError("file must be a path or a binary file object")


def members(file: Union[PathLike, BinaryIO]) -> List[StreamMember]:
    """The members of a .qlv file (a path, or a binary file object read from
    its position): where each one's coded bytes are, and which range of the
    original data it restores.

    A file that is one stream is listed from its index; anything else (a
    plain container, containers and streams back to back, a pipe) is read
    through once, without decoding. The ranges follow each other from 0, so
    that one large stream can be decoded in parts: open() the file, seek()
    to a member's original_offset, and read (see the README's Dask example).
    Damaged or cut data raises QlvError."""
    source, owned = _open_file(file, "r")
    try:
        return [member for member, _ in stream.list_members(source, _seekable(source))]
    except stream.StreamError as error:
        raise QlvError(str(error)) from None
    finally:
        if owned:
            source.close()


def _seekable(source: BinaryIO) -> bool:
    """Whether a file object can seek; one with only read() is read as a pipe."""
    try:
        return bool(getattr(source, "seekable", lambda: False)())
    except (OSError, ValueError):
        return False


class _MemberReader(io.RawIOBase):
    """The decoded bytes of a file's members, read in order or, on a file
    that is one stream, from its index."""

    def __init__(self, file: Union[PathLike, BinaryIO]) -> None:
        self.source, self.owned = _open_file(file, "r")
        try:
            self.start = self.source.tell() if _seekable(self.source) else 0
        except OSError:
            self.start = 0
        self.members = stream.iter_members(self.source)
        self.index: Optional[stream.StreamIndex] = None
        self.indexed: Optional[bool] = None  # not yet known
        self.next_member = 0  # indexed reading: the number of the next member, from 1
        self.pending = memoryview(b"")
        self.position = 0
        self.size: Optional[int] = None

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return _seekable(self.source)

    def readinto(self, buffer: Any) -> int:
        while not self.pending:
            if not self._next():
                return 0
        count = min(len(buffer), len(self.pending))
        buffer[:count] = self.pending[:count]
        self.pending = self.pending[count:]
        self.position += count
        return count

    def _next(self) -> bool:
        """Decodes the next member into `pending`; False at the end."""
        try:
            if self.indexed:
                assert self.index is not None
                if self.next_member > len(self.index.entries):
                    return False
                entry = self.index.entries[self.next_member - 1]
                data = stream.read_member(self.source, self.index, self.next_member)
                decoded = stream.decompress_member(data, entry.original_size, f"stream member {self.next_member}")
                self.next_member += 1
            else:
                member = next(self.members, None)
                if member is None:
                    return False
                decoded = stream.decompress_member(member.data, member.original_size)
        except stream.StreamError as error:
            raise QlvError(str(error)) from None
        self.pending = memoryview(decoded)
        return True

    def _use_index(self) -> bool:
        """Whether the file is one stream whose index can be trusted for seeking."""
        if self.indexed is None:
            self.indexed = False
            if self.seekable() and self.start == 0:
                here = self.source.tell()
                try:
                    index = stream.read_index(self.source)
                except stream.StreamError:
                    index = None
                if index is not None and index.start == 0:
                    self.index, self.indexed = index, True
                    self.size = index.original_size
                else:
                    self.source.seek(here)
        return self.indexed

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence == io.SEEK_CUR:
            offset += self.position
        elif whence == io.SEEK_END:
            offset += self._size()
        elif whence != io.SEEK_SET:
            raise ValueError(f"invalid whence: {whence}")
        offset = max(offset, 0)
        if self._use_index():
            assert self.index is not None
            self._seek_indexed(self.index, offset)
            return self.position
        if offset < self.position:
            self._rewind()
        while self.position < offset:
            if not self.pending and not self._next():
                break
            step = min(offset - self.position, len(self.pending))
            self.pending = self.pending[step:]
            self.position += step
        return self.position

    def _seek_indexed(self, index: stream.StreamIndex, offset: int) -> None:
        starts = [entry.original_offset for entry in index.entries]
        number = max(bisect.bisect_right(starts, offset), 1)
        self.next_member = number
        self.pending = memoryview(b"")
        self.position = index.entries[number - 1].original_offset
        if offset >= index.original_size:  # the end, as reading forward would reach it
            self.next_member = len(index.entries) + 1
            self.position = index.original_size
            return
        self._next()
        skip = offset - self.position
        self.pending = self.pending[skip:]
        self.position = offset

    def _rewind(self) -> None:
        if not self.seekable():
            raise io.UnsupportedOperation("cannot seek back in a file that cannot seek")
        self.source.seek(self.start)
        self.members = stream.iter_members(self.source)
        self.pending = memoryview(b"")
        self.position = 0

    def _size(self) -> int:
        if self.size is None:
            if self._use_index():
                assert self.size is not None
                return self.size
            here = self.position
            while True:
                self.position += len(self.pending)
                self.pending = memoryview(b"")
                if not self._next():
                    break
            self.size = self.position
            self.seek(here)
        return self.size

    def tell(self) -> int:
        return self.position

    def close(self) -> None:
        if not self.closed:
            try:
                if self.owned:
                    self.source.close()
            finally:
                super().close()


class QlvReader(io.BufferedReader):
    """A .qlv file read as its original bytes (see the module's docstring)."""

    def __init__(self, file: Union[PathLike, BinaryIO]) -> None:
        super().__init__(_MemberReader(file), buffer_size=io.DEFAULT_BUFFER_SIZE)


class QlvWriter(io.BufferedIOBase):
    """Bytes written become a .qlv stream (or one container when they fit one
    slice) once the writer is closed."""

    def __init__(self, file: Union[PathLike, BinaryIO], mode: str = "w", *, method: Mode = "fast",
                 format: Format = "auto", level: Optional[SupportsIndex] = None, slice_size: Optional[int] = None,
                 workers: Optional[int] = None) -> None:
        # The arguments are checked before the file is touched.
        _quillorant.compress(b"", "fast", format, level)
        if method.lower() not in stream.DEFAULT_SLICE_SIZES:
            _quillorant.compress(b"", method)  # raises the module's own error for the word
        self.method, self.format, self.level = method, format, level
        self.slice_size = slice_size or stream.DEFAULT_SLICE_SIZES[method.lower()]
        if self.slice_size < 1:
            raise ValueError(f"slice_size must be 1 or more, not {slice_size}")
        self.pool: Any = None
        if workers is not None:  # a pool starts its workers with its first call
            from quillorant.pool import Pool

            self.pool = Pool(workers, method)
        self.output: Optional[files.WholeOutput] = None
        try:
            if isinstance(file, (str, bytes, os.PathLike)):
                try:
                    self.output = files.WholeOutput(_native(file), exclusive=mode == "x")
                except OSError as error:
                    raise _with_filename(error, file) from None
                self.sink: BinaryIO = self.output.handle
            else:
                self.sink, _ = _open_file(file, mode)
        except BaseException:
            super().close()  # nothing to finish when the object is collected
            raise
        self.batch = max(1, workers or 1) * 2  # slices coded at once
        self.writer = stream.StreamWriter(self.sink, self.slice_size)
        self.buffer = bytearray()
        self.ready: List[bytes] = []
        self.position = 0

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        if self.closed:
            raise ValueError("write to a closed file")
        with memoryview(data) as view:
            count = view.nbytes
            self.buffer += view.cast("B")
        self.position += count
        while len(self.buffer) > self.slice_size:
            cut = stream._cut(self.buffer, self.slice_size)
            self.ready.append(bytes(self.buffer[:cut]))
            del self.buffer[:cut]
            if len(self.ready) >= self.batch:
                self._code()
        return count

    def _code(self) -> None:
        # A writer closed by the interpreter's exit codes its last slices
        # itself: no worker can start then.
        if self.pool is not None and not sys.is_finalizing():
            containers = list(self.pool.compress(self.ready, self.method, self.format, self.level))
        else:
            containers = [_quillorant.compress(piece, self.method, self.format, self.level) for piece in self.ready]
        for piece, container in zip(self.ready, containers):
            self.writer.add(container, len(piece))
        self.ready = []

    def tell(self) -> int:
        return self.position

    def close(self) -> None:
        """Codes what is left and finishes the file: a path gets its name
        only now, complete and synced."""
        if self.closed:
            return
        try:
            if self.buffer or (not self.ready and not self.writer.entries and self.writer.held is None):
                self.ready.append(bytes(self.buffer))
                self.buffer = bytearray()
            self._code()
            self.writer.close()
            self.sink.flush()
            if self.output is not None:
                self.output.commit()
        except BaseException:
            self._abort()
            self._end(kill=True)
            raise
        self._end()

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is None:
            self.close()
        elif not self.closed:
            # What was written before the failure is not the file that was
            # meant: a path is left as it was.
            try:
                self._abort()
            finally:
                self._end(kill=True)

    def _abort(self) -> None:
        if self.output is not None:
            self.output.abort()
            self.output = None

    def _end(self, kill: bool = False) -> None:
        """Ends the workers (killed when the writing was given up) and the writer."""
        try:
            if self.pool is not None:
                self.pool.terminate() if kill else self.pool.close()
        finally:
            super().close()
