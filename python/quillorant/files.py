"""Outputs that appear whole or not at all.

Every output is written to a temporary file in its target folder, synced, and
only then renamed to its name; a failure or an interruption removes the
temporary file, so a target is either untouched or complete.
"""

from __future__ import annotations

import errno
import os
import secrets
import stat
from typing import BinaryIO, Callable, Optional, Tuple

SUFFIX = ".qlv"

# What an output keeps from its source: permission bits and (atime, mtime) in
# ns (None for standard input: the time of writing).
Metadata = Tuple[int, Optional[Tuple[int, int]]]


def shown(path: str) -> str:
    """A path as a message prints it: bytes that are not UTF-8 (kept by the
    file system encoding as surrogates) appear as \\xNN escapes."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def describe(error: BaseException) -> str:
    """The reason printed after `qlv: PATH: `."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, MemoryError):
        return "out of memory" + (f": {error}" if str(error) else "")
    return str(error) or type(error).__name__


def source_metadata(path: str) -> Tuple[Metadata, Optional[int]]:
    """Permission bits and times of a regular file, and its size. Anything
    else but a folder (a FIFO, a pipe from process substitution, a device)
    is read as standard input is: the size is not known (None) and the
    output gets the bits of a new file."""
    info = os.stat(path)
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not stat.S_ISREG(info.st_mode):
        return (default_permissions(), None), None
    return (stat.S_IMODE(info.st_mode) & 0o777, (info.st_atime_ns, info.st_mtime_ns)), info.st_size


def special_file(path: str) -> bool:
    """Whether `path` names an existing file that is not a regular one (a
    device such as /dev/null, a FIFO): such an output is written to
    directly (open_special), since there is no content to replace, and never
    renamed over."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def open_special(path: str) -> Optional[BinaryIO]:
    """A device or FIFO opened for writing, neither created nor truncated;
    None when `path` is by now a regular file or gone (it changed since it
    was looked at), which then gets a temporary file and a rename."""
    try:
        handle = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(os.fstat(handle).st_mode):
        os.close(handle)
        return None
    return open(handle, "wb")


def default_permissions() -> int:
    """The bits a new file gets from the umask (for output made from stdin)."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def temp_stem(name: str) -> str:
    """The target's name cut to 200 bytes (not characters: a name of
    several-byte characters near the 255-byte limit still gets a temporary
    file beside it)."""
    return os.fsdecode(os.fsencode(name)[:200])


def create_temp(target: str, announce: Optional[Callable[[str, bool], None]] = None) -> str:
    """An empty, private file beside `target` (same folder, so the rename is
    atomic). `announce(path, True)` hears of the name before the file exists
    and `announce(path, False)` of a name given up, so that whoever cleans up
    after a killed process never misses a file."""
    folder, name = os.path.split(target)
    while True:
        path = os.path.join(folder, f".{temp_stem(name)}.{secrets.token_hex(4)}.tmp")
        if announce is not None:
            announce(path, True)
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600))
            return path
        except OSError as error:
            if announce is not None:
                announce(path, False)
            if error.errno != errno.EEXIST:
                raise


def write_all(handle: int, data: bytes) -> None:
    """Writes every byte to file descriptor `handle`. A buffered file object
    may report a short write (a pipe whose reader left, a file size limit)
    by its return value alone; os.write raises once nothing more can go."""
    view = memoryview(data)
    while view:
        view = view[os.write(handle, view):]


def settle(handle: int, metadata: Optional[Metadata]) -> None:
    """Gives a written file its metadata and syncs it."""
    if metadata is not None:
        permissions, times = metadata
        os.fchmod(handle, permissions)
        if times is not None:
            os.utime(handle, ns=times)
    os.fsync(handle)


def finish_temp(out: BinaryIO, metadata: Optional[Metadata]) -> None:
    """Flushes, settles and closes a temporary output written through a file object."""
    try:
        out.flush()
        settle(out.fileno(), metadata)
    finally:
        out.close()


def sync_folder(path: str) -> None:
    """Makes a rename or removal in the folder of `path` durable."""
    try:
        handle = os.open(os.path.dirname(path) or ".", os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(handle)
    except OSError as error:  # some file systems cannot sync a folder
        if error.errno not in (errno.EINVAL, errno.ENOTSUP):
            raise
    finally:
        os.close(handle)


def commit(temp: str, target: str, overwrite: bool) -> None:
    """Gives the complete temporary file its name. Without `overwrite` an
    existing target wins: the hard link fails rather than replace it."""
    if overwrite:
        os.replace(temp, target)
    else:
        try:
            os.link(temp, target)
        except OSError as error:
            if error.errno not in (errno.EPERM, errno.ENOTSUP, errno.EMLINK):
                raise
            # A file system without hard links: check, then rename.
            if os.path.lexists(target):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target) from None
            os.rename(temp, target)
        else:
            os.unlink(temp)
    sync_folder(target)


def identity(path: str) -> Tuple[int, int]:
    info = os.stat(path)
    return info.st_dev, info.st_ino


def remove_source(path: str, target: str, written: Tuple[int, int]) -> None:
    """Removes a source once its output is in place: only while `target` is
    still the file that was written (`written`: its identity), so that a
    file put there meanwhile never stands in for the only copy."""
    if identity(target) != written:
        raise FileNotFoundError(errno.ENOENT, f"{shown(target)} is no longer the file written", target)
    os.unlink(path)
    sync_folder(path)


def remove_quietly(path: Optional[str]) -> None:
    if path is None:
        return
    try:
        os.unlink(path)
    except OSError:
        pass


def new_file_permissions() -> int:
    """The bits open() gives a new file: 0o666 less the umask. Read from
    /proc where it can be, since default_permissions() briefly changes the
    umask for every thread of the process."""
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return 0o666 & ~int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return default_permissions()


class WholeOutput:
    """A file written in pieces that appears whole or not at all, as
    open(target, "wb") would write it, except that no failure changes an
    existing file or leaves a temporary one: the bytes go to a temporary
    file beside the target (`handle`), which commit() syncs and gives its
    name and abort() removes. A symbolic link is followed, as open() follows
    it. An existing file keeps its permission bits (and its owner and group
    where the process may set them) and is refused, unchanged, when the
    caller may not write it; a new file gets new_file_permissions(). A target
    that is not a regular file (a device, a FIFO) has no content to replace
    and is written to directly. `exclusive`: an existing target is refused,
    as open(target, "xb") refuses it, here and again at commit()."""

    def __init__(self, target: str, exclusive: bool = False) -> None:
        self.exclusive, self.temp = exclusive, None
        if exclusive and os.path.lexists(target):  # a dangling symbolic link too, as open(target, "xb") has it
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target)
        try:
            existing: Optional[os.stat_result] = os.stat(target)
        except FileNotFoundError:
            existing = None
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            # Opened by the name given: /dev/stdout on a pipe resolves to
            # no path that could be opened.
            self.handle: BinaryIO = open(target, "wb")
            return
        self.real = os.path.realpath(target)
        if existing is not None:
            # What the truncating open would refuse, refused without truncating.
            os.close(os.open(self.real, os.O_WRONLY | os.O_CLOEXEC))
            self.permissions = stat.S_IMODE(existing.st_mode)
        else:
            self.permissions = new_file_permissions()
        temp = create_temp(self.real)
        try:
            if existing is not None:
                try:  # before the bits: chown clears the set-id bits
                    os.chown(temp, existing.st_uid, existing.st_gid)
                except PermissionError:
                    pass
            self.handle = open(temp, "wb")
        except BaseException:
            remove_quietly(temp)
            raise
        self.temp = temp

    def commit(self) -> None:
        try:
            if self.temp is None:
                self.handle.close()
                return
            finish_temp(self.handle, (self.permissions, None))
            commit(self.temp, self.real, overwrite=not self.exclusive)
        except BaseException:
            self.abort()
            raise

    def abort(self) -> None:
        try:
            self.handle.close()
        except OSError:
            pass
        remove_quietly(self.temp)


def replace_whole(target: str, data: bytes) -> None:
    """Makes `data` the whole content of `target` (see WholeOutput)."""
    out = WholeOutput(target)
    try:
        out.handle.flush()
        write_all(out.handle.fileno(), data)
        out.commit()
    except BaseException:
        out.abort()
        raise
