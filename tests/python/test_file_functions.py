"""compress_file() and decompress_file(): the module's, then the package's."""

import errno
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

import pytest

import _quillorant as q
import quillorant
from qlv_containers import FLAG_METADATA, container, fixture_files, header, zstd_raw_frame

NDJSON = b'{"id": 1, "tag": "a"}\n{"id": 2, "tag": "b"}\n{"id": 3, "tag": "c"}\n'
MODE_ERROR = "unknown mode: '{}' (expected: fast, balanced, max)"
ENOENT = "No such file or directory (os error 2)"
ENOSPC = "No space left on device (os error 28)"
NUL = "file name contained an unexpected NUL byte"


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


SMALL_FILES = [p for p in fixture_files() if os.path.getsize(p) < 300_000][:4]
INPUTS = [("empty", b""), ("ndjson", NDJSON), ("binary", bytes(range(256)) * 40),
          ("large_json", b"[" + b",".join(b'{"n": %d}' % i for i in range(20000)) + b"]")]


@pytest.mark.parametrize("name,data", INPUTS, ids=[i[0] for i in INPUTS])
@pytest.mark.parametrize("level", [None, 1])
def test_file_round_trip_matches_compress(tmp_path, name, data, level):
    source, packed, restored = tmp_path / "in", tmp_path / "in.qlv", tmp_path / "out"
    write(source, data)
    assert q.compress_file(str(source), str(packed), level=level) is None
    # Always detection: the same container as compress() with format "auto".
    assert read(packed) == q.compress(data, "fast", "auto", level)
    assert q.decompress_file(str(packed), str(restored)) is None
    assert read(restored) == data


@pytest.mark.parametrize("path", SMALL_FILES, ids=[os.path.basename(p) for p in SMALL_FILES])
def test_file_round_trip_real_files(tmp_path, path):
    packed, restored = tmp_path / "c.qlv", tmp_path / "out"
    q.compress_file(path, str(packed))
    assert q.decompress(read(packed)) == read(path)
    q.decompress_file(str(packed), str(restored))
    assert read(restored) == read(path)


@pytest.mark.parametrize("mode", ["MAX", "balanced"])
def test_engine_modes_through_files(tmp_path, mode):
    source, packed, restored = tmp_path / "in", tmp_path / "in.qlv", tmp_path / "out"
    write(source, NDJSON)
    expected = q.compress(NDJSON, mode)
    q.compress_file(str(source), str(packed), mode, 5)
    assert read(packed) == expected
    q.decompress_file(str(packed), str(restored))
    assert read(restored) == NDJSON


def test_same_path_for_input_and_output(tmp_path):
    path = tmp_path / "both"
    write(path, NDJSON)
    q.compress_file(str(path), str(path))
    assert q.decompress(read(path)) == NDJSON
    q.decompress_file(str(path), str(path))
    assert read(path) == NDJSON


def run_child(code, *args, timeout=60):
    """Runs code in a new interpreter with args as sys.argv[1:]; returns its stdout lines."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# Calls q.<argv[1]>(argv[2], argv[2]) and prints the ValueError's text.
_IN_PLACE = """
import sys
import _quillorant as q
try:
    getattr(q, sys.argv[1])(sys.argv[2], sys.argv[2])
    print("ok")
except ValueError as error:
    print(error)
"""
_FILE_SIZE_LIMITED = """
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
""" + _IN_PLACE
EFBIG = "File too large (os error 27)"
EACCES = "Permission denied (os error 13)"
# Both over 4 KiB once written: a container of incompressible bytes, and the
# restored bytes of a small container.
NOISE = os.urandom(64 * 1024)
ROWS = b"".join(b'{"id": %d, "tag": "row"}\n' % i for i in range(4000))
# (function, file content before the call, content after a successful call)
IN_PLACE = [("compress_file", NOISE, lambda data: q.decompress(data) == NOISE),
            ("decompress_file", q.compress(ROWS), lambda data: data == ROWS)]


@pytest.mark.parametrize("function,original,restored", IN_PLACE, ids=[c[0] for c in IN_PLACE])
def test_same_path_keeps_the_original_when_writing_fails(tmp_path, function, original, restored):
    # An output that cannot be written in full (here: a file-size limit below
    # its length) must not have truncated the only copy of the data.
    path = tmp_path / "both"
    write(path, original)
    os.chmod(path, 0o640)
    message = {"compress_file": f"compression failed: {EFBIG}", "decompress_file": f"cannot write '{path}': {EFBIG}"}
    assert run_child(_FILE_SIZE_LIMITED, function, path) == [message[function]]
    assert read(path) == original
    assert os.listdir(tmp_path) == ["both"]
    # On success the new content replaces the file and keeps its permission bits.
    getattr(q, function)(str(path), str(path))
    assert restored(read(path))
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["both"]


as_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give files to other users")


@as_root
@pytest.mark.parametrize("function,original,restored", IN_PLACE, ids=[c[0] for c in IN_PLACE])
def test_in_place_keeps_owner_group_and_mode(tmp_path, function, original, restored):
    path = tmp_path / "both"
    write(path, original)
    os.chown(path, 4321, 8765)
    os.chmod(path, 0o604)
    getattr(q, function)(str(path), str(path))
    assert restored(read(path))
    st = os.stat(path)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (4321, 8765, 0o604)


@pytest.mark.parametrize("function,original,restored", IN_PLACE, ids=[c[0] for c in IN_PLACE])
def test_in_place_refuses_a_file_the_caller_cannot_write(function, original, restored):
    # A read-only file in a directory open to everyone: the truncating open
    # would be refused, so the rename route must be refused as well. Root may
    # write any file, so as root the call runs as nobody on a file of root's.
    directory = pathlib.Path(tempfile.mkdtemp())
    try:
        os.chmod(directory, 0o777)
        path = directory / "both"
        write(path, original)
        os.chmod(path, 0o444)
        if os.geteuid() == 0:
            # The module is imported before dropping to nobody, who may not be
            # allowed to read the build directory.
            code = "import os, _quillorant; os.setgid(65534); os.setuid(65534)\n" + _IN_PLACE
        elif os.access(path, os.W_OK):
            pytest.skip("this process may write read-only files")
        else:
            code = _IN_PLACE
        action = {"compress_file": "cannot create", "decompress_file": "cannot write"}[function]
        assert run_child(code, function, path) == [f"{action} '{path}': {EACCES}"]
        assert read(path) == original
        assert os.stat(path).st_mode & 0o777 == 0o444
        assert os.listdir(directory) == ["both"]
    finally:
        shutil.rmtree(directory)


@as_root
def test_in_place_on_a_device_keeps_the_device(tmp_path):
    # Input and output naming one device: there is no file to replace, the
    # output is written to the device as the truncating open would.
    null = tmp_path / "null"
    os.mknod(null, 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
    q.compress_file(str(null), str(null))
    assert stat.S_ISCHR(os.stat(null).st_mode)
    assert os.listdir(tmp_path) == ["null"]


# Calls q.<function>(source, target) with SIGALRM raising Interrupted after
# 0.2 s; with a path to hold, that FIFO is kept open for reading and writing
# so that the call does not block in open but in read or write.
_INTERRUPTED = """
import os, signal, sys
import _quillorant as q
function, source, target, hold = sys.argv[1:]
if hold:
    held = os.open(hold, os.O_RDWR)
class Interrupted(Exception):
    pass
def handler(signum, frame):
    raise Interrupted()
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    getattr(q, function)(source, target)
    print("returned")
except Interrupted:
    print("Interrupted")
"""
# (name, function, input, output, FIFO held open), over the files that
# test_signal_interrupts_a_blocked_call makes.
BLOCKED = [
    ("compress_open", "compress_file", "fifo", "out", ""),
    ("compress_read", "compress_file", "fifo", "out", "fifo"),
    ("compress_write", "compress_file", "noise", "fifo", "fifo"),
    ("decompress_open", "decompress_file", "fifo", "out", ""),
    ("decompress_read", "decompress_file", "fifo", "out", "fifo"),
    ("decompress_write", "decompress_file", "packed", "fifo", "fifo"),
]


@pytest.mark.parametrize("name,function,source,target,hold", BLOCKED, ids=[c[0] for c in BLOCKED])
def test_signal_interrupts_a_blocked_call(tmp_path, name, function, source, target, hold):
    # A FIFO without a writer blocks open; one held open but never written
    # blocks read; one never read blocks a write beyond the pipe's capacity.
    # Written in full, either is more than a pipe holds.
    os.mkfifo(tmp_path / "fifo")
    write(tmp_path / "noise", os.urandom(256 * 1024))
    write(tmp_path / "packed", q.compress(b"x" * (1 << 20)))
    before = sorted(os.listdir(tmp_path))
    paths = [tmp_path / name if name else "" for name in (source, target, hold)]
    assert run_child(_INTERRUPTED, function, *paths) == ["Interrupted"]
    # Nothing is created: the output is the FIFO or was never opened.
    assert sorted(os.listdir(tmp_path)) == before


def test_existing_output_is_truncated(tmp_path):
    source, packed = tmp_path / "in", tmp_path / "in.qlv"
    write(source, NDJSON)
    write(packed, b"x" * 100000)
    q.compress_file(str(source), str(packed))
    assert read(packed) == q.compress(NDJSON)


def test_container_followed_by_extra_bytes(tmp_path):
    packed, restored = tmp_path / "c.qlv", tmp_path / "out"
    write(packed, q.compress(NDJSON) + b"extra bytes after the payload")
    q.decompress_file(str(packed), str(restored))
    assert read(restored) == NDJSON


# (name, call, message) for the files that test_file_errors prepares in tmp.
def file_errors(tmp):
    source = str(tmp / "in")
    return [
        ("missing_input_before_mode", lambda: q.compress_file(str(tmp / "missing"), str(tmp / "o"), "quick"),
         f"cannot read '{tmp}/missing': {ENOENT}"),
        ("directory_input", lambda: q.compress_file(str(tmp), str(tmp / "o")),
         f"cannot read '{tmp}': Is a directory (os error 21)"),
        ("nul_in_input", lambda: q.compress_file(source + "\0x", str(tmp / "o")), f"cannot read '{source}\0x': {NUL}"),
        ("unknown_mode_after_reading", lambda: q.compress_file(source, str(tmp / "o"), "Quick"),
         MODE_ERROR.format("Quick")),
        ("missing_output_directory", lambda: q.compress_file(source, str(tmp / "no" / "o")),
         f"cannot create '{tmp}/no/o': {ENOENT}"),
        ("nul_in_output", lambda: q.compress_file(source, "o\0"), f"cannot create 'o\0': {NUL}"),
        ("missing_container", lambda: q.decompress_file(str(tmp / "missing"), str(tmp / "o")),
         f"cannot open '{tmp}/missing': {ENOENT}"),
        ("nul_in_container_path", lambda: q.decompress_file("\0", str(tmp / "o")), f"cannot open '\0': {NUL}"),
        ("not_a_container", lambda: q.decompress_file(source, str(tmp / "o")),
         "decompression failed: not a .qlv file"),
        ("short_container", lambda: q.decompress_file(str(tmp / "short"), str(tmp / "o")),
         "decompression failed: failed to fill whole buffer"),
        ("block_past_the_end", lambda: q.decompress_file(str(tmp / "block"), str(tmp / "o")),
         "decompression failed: failed to fill whole buffer"),
        ("payload_past_the_end", lambda: q.decompress_file(str(tmp / "cut"), str(tmp / "o")),
         "decompression failed: failed to fill whole buffer"),
        ("corrupt_container", lambda: q.decompress_file(str(tmp / "crc"), str(tmp / "o")),
         "decompression failed: CRC-32 mismatch: expected 0x00000001, got 0x00000000"),
        ("output_in_missing_directory", lambda: q.decompress_file(str(tmp / "good"), str(tmp / "no" / "o")),
         f"cannot write '{tmp}/no/o': {ENOENT}"),
        ("nul_in_written_path", lambda: q.decompress_file(str(tmp / "good"), "\0o"), f"cannot write '\0o': {NUL}"),
        # A full device: a small container waits in the writer's buffer until
        # the flush; one over 8 KiB is written while coding.
        ("full_device_small", lambda: q.compress_file(source, "/dev/full"), f"flush failed: {ENOSPC}"),
        ("full_device_large", lambda: q.compress_file(str(tmp / "noise"), "/dev/full"),
         f"compression failed: {ENOSPC}"),
        ("decompress_to_full_device", lambda: q.decompress_file(str(tmp / "good"), "/dev/full"),
         f"cannot write '/dev/full': {ENOSPC}"),
    ]


ERROR_NAMES = [case[0] for case in file_errors(pathlib.Path("/unused"))]


@pytest.mark.parametrize("name", ERROR_NAMES)
def test_file_errors(tmp_path, name):
    write(tmp_path / "in", NDJSON)
    write(tmp_path / "short", q.compress(NDJSON)[:31])
    write(tmp_path / "block", header(flags=FLAG_METADATA, meta_len=10) + b"123")
    write(tmp_path / "cut", q.compress(NDJSON)[:-1])
    write(tmp_path / "crc", container(zstd_raw_frame(b""), b"", crc32=1))
    write(tmp_path / "good", q.compress(NDJSON))
    write(tmp_path / "noise", os.urandom(20000))
    before = set(os.listdir(tmp_path))
    _, call, message = next(case for case in file_errors(tmp_path) if case[0] == name)
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message
    # Nothing is created by a call that fails before its output is made.
    assert set(os.listdir(tmp_path)) == before


def test_failed_decompression_leaves_existing_output_untouched(tmp_path):
    write(tmp_path / "bad", q.compress(NDJSON)[:-1])
    write(tmp_path / "out", b"keep me")
    with pytest.raises(ValueError):
        q.decompress_file(str(tmp_path / "bad"), str(tmp_path / "out"))
    assert read(tmp_path / "out") == b"keep me"


_FILE_RUNNER = r"""
import json, resource, sys
import _quillorant as q
paths, limit = json.load(sys.stdin)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
for path in paths:
    try:
        q.decompress_file(path, path + ".out")
        print("ok")
    except Exception as error:
        print(type(error).__name__, error)
"""


def test_stored_lengths_larger_than_the_file_reserve_nothing(tmp_path):
    frame = zstd_raw_frame(b"payload")
    cases = {
        "payload_2_63": container(frame, b"payload", compressed_size=2**63),
        "payload_u64_max": container(frame, b"payload", compressed_size=2**64 - 1),
        "payload_u32_max": container(frame, b"payload", compressed_size=2**32 - 1),
        "block_u32_max": container(frame, b"payload", flags=FLAG_METADATA, meta_len=2**32 - 1),
    }
    paths = []
    for name, data in cases.items():
        write(tmp_path / name, data)
        paths.append(str(tmp_path / name))
    done = subprocess.run([sys.executable, "-c", _FILE_RUNNER], input=json.dumps([paths, 1 << 30]), text=True,
                          capture_output=True, timeout=120, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ValueError decompression failed: failed to fill whole buffer"] * len(cases)
    assert not any(name.endswith(".out") for name in os.listdir(tmp_path))


def test_created_files_get_0o666_before_the_umask(tmp_path):
    source, packed, restored = tmp_path / "in", tmp_path / "in.qlv", tmp_path / "out"
    write(source, NDJSON)
    old_umask = os.umask(0o027)
    try:
        q.compress_file(str(source), str(packed))
        q.decompress_file(str(packed), str(restored))
    finally:
        os.umask(old_umask)
    assert os.stat(packed).st_mode & 0o777 == 0o640
    assert os.stat(restored).st_mode & 0o777 == 0o640


# ---------------------------------------------------------------------------
# The package's compress_file and decompress_file: the same containers, with
# the file work in Python.

# How a caller may name a file: (name, path of a name in a folder).
PATH_KINDS = [
    ("str", lambda folder, name: str(folder / name)),
    ("bytes", lambda folder, name: os.fsencode(str(folder / name))),
    ("pathlib", lambda folder, name: folder / name),
    # A name that is not UTF-8, as os.listdir(bytes) and Path.iterdir() give it.
    ("bytes_latin1", lambda folder, name: os.fsencode(str(folder)) + b"/caf\xe9." + name.encode()),
    ("pathlib_latin1", lambda folder, name: folder / os.fsdecode(b"caf\xe9." + name.encode())),
    # 237 bytes in characters of two: the temporary file's name is cut by bytes.
    ("long_non_ascii", lambda folder, name: folder / ("\u00e9" * 115 + "." + name)),
]


@pytest.mark.parametrize("kind,path", PATH_KINDS, ids=[k[0] for k in PATH_KINDS])
def test_package_file_functions_take_every_path_kind(tmp_path, kind, path):
    source, packed, restored = (path(tmp_path, name) for name in ("in", "in.qlv", "out"))
    write(source, ROWS)
    assert quillorant.compress_file(source, packed, "fast", "generic", 5) is None
    assert read(packed) == q.compress(ROWS, "fast", "generic", 5)
    assert quillorant.decompress_file(packed, restored) is None
    assert read(restored) == ROWS
    assert len(os.listdir(tmp_path)) == 3


@pytest.mark.parametrize("mode,format", [("fast", "auto"), ("max", "ndjson"), ("FAST", "JSON"), ("fast", "jsonl")])
def test_package_compress_file_takes_format_like_compress(tmp_path, mode, format):
    write(tmp_path / "in", NDJSON)
    quillorant.compress_file(tmp_path / "in", tmp_path / "out", mode=mode, format=format)
    assert read(tmp_path / "out") == q.compress(NDJSON, mode, format)


# (name, call over the folder of test_package_os_errors, OSError subclass,
# errno, the filename the error must carry)
def package_os_errors(tmp):
    good, missing = tmp / "good.qlv", tmp / "missing"
    return [
        ("missing_input", lambda: quillorant.compress_file(missing, tmp / "out"), FileNotFoundError,
         errno.ENOENT, str(missing)),
        ("missing_input_bytes", lambda: quillorant.decompress_file(os.fsencode(missing), tmp / "out"),
         FileNotFoundError, errno.ENOENT, os.fsencode(missing)),
        ("input_is_a_folder", lambda: quillorant.compress_file(tmp, tmp / "out"), IsADirectoryError, errno.EISDIR,
         str(tmp)),
        ("output_folder_missing", lambda: quillorant.decompress_file(good, tmp / "no" / "out"), FileNotFoundError,
         errno.ENOENT, str(tmp / "no" / "out")),
        ("output_is_a_folder", lambda: quillorant.compress_file(tmp / "in", tmp), IsADirectoryError, errno.EISDIR,
         str(tmp)),
        ("output_full_device", lambda: quillorant.compress_file(tmp / "in", "/dev/full"), OSError, errno.ENOSPC,
         "/dev/full"),
        ("output_through_a_file", lambda: quillorant.compress_file(tmp / "in", tmp / "out" / "x"),
         NotADirectoryError, errno.ENOTDIR, str(tmp / "out" / "x")),
    ]


@pytest.mark.parametrize("name", [case[0] for case in package_os_errors(pathlib.Path("/unused"))])
def test_package_os_errors(tmp_path, name):
    write(tmp_path / "in", NDJSON)
    write(tmp_path / "good.qlv", q.compress(NDJSON))
    write(tmp_path / "out", b"the old output")
    before = {entry: read(tmp_path / entry) for entry in os.listdir(tmp_path)}
    _, call, kind, number, filename = next(c for c in package_os_errors(tmp_path) if c[0] == name)
    with pytest.raises(kind) as raised:
        call()
    assert (raised.value.errno, raised.value.filename) == (number, filename)
    # No temporary file is left, and no existing file is changed.
    assert {entry: read(tmp_path / entry) for entry in os.listdir(tmp_path)} == before


# Arguments the module refuses: each must be refused before the input is
# read, here an input that does not exist.
BAD_ARGUMENTS = [
    ("mode", {"mode": "bogus"}, ValueError, MODE_ERROR.format("bogus")),
    ("format", {"format": "xml"}, ValueError, "unknown format: 'xml' (expected: auto, json, ndjson, generic)"),
    ("level_type", {"level": "3"}, TypeError, "argument 'level': 'str' object cannot be interpreted as an integer"),
    ("level_range", {"level": 2**31}, OverflowError, "out of range integral type conversion attempted"),
    ("mode_type", {"mode": 5}, TypeError, "argument 'mode': must be str, not int"),
]


@pytest.mark.parametrize("name,arguments,kind,message", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_package_checks_arguments_before_reading(tmp_path, name, arguments, kind, message):
    with pytest.raises(kind) as raised:
        quillorant.compress_file(tmp_path / "missing", tmp_path / "out", **arguments)
    assert type(raised.value) is kind and str(raised.value) == message


def test_package_checks_arguments_without_reading_a_blocking_input(tmp_path):
    # A FIFO without a writer blocks whoever opens it for reading: the call
    # can only return if it never opens its input.
    os.mkfifo(tmp_path / "fifo")
    code = ("import sys, quillorant\ntry:\n    quillorant.compress_file(sys.argv[1], sys.argv[1] + '.qlv', "
            "mode='bogus')\nexcept ValueError as error:\n    print(error)\n")
    assert run_child(code, tmp_path / "fifo", timeout=30) == [MODE_ERROR.format("bogus")]
    assert os.listdir(tmp_path) == ["fifo"]


# Calls quillorant.<argv[1]>(argv[2], argv[3]) under a 4 KiB file-size limit
# and prints the error's class, errno and filename.
_PACKAGE_FILE_SIZE_LIMITED = """
import resource, signal, sys
import quillorant
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
try:
    getattr(quillorant, sys.argv[1])(sys.argv[2], sys.argv[3])
    print("ok")
except OSError as error:
    print(type(error).__name__, error.errno, error.filename)
"""


@pytest.mark.parametrize("function,original,restored", IN_PLACE, ids=[c[0] for c in IN_PLACE])
@pytest.mark.parametrize("target", ["other", "same"])
def test_package_keeps_an_existing_output_when_writing_fails(tmp_path, function, original, restored, target):
    # Output over 4 KiB, written under a 4 KiB limit: the write fails midway.
    source = tmp_path / "in"
    output = source if target == "same" else tmp_path / "out"
    write(source, original)
    write(output, original if target == "same" else b"the old output" * 10)
    before = {entry: read(tmp_path / entry) for entry in os.listdir(tmp_path)}
    assert run_child(_PACKAGE_FILE_SIZE_LIMITED, function, source, output) == [f"OSError {errno.EFBIG} {output}"]
    assert {entry: read(tmp_path / entry) for entry in os.listdir(tmp_path)} == before
    getattr(quillorant, function)(source, output)
    assert restored(read(output))


def test_package_replaced_output_keeps_its_permission_bits_and_new_ones_follow_the_umask(tmp_path):
    write(tmp_path / "in", NDJSON)
    write(tmp_path / "old", b"x")
    os.chmod(tmp_path / "old", 0o604)
    old_umask = os.umask(0o027)
    try:
        quillorant.compress_file(tmp_path / "in", tmp_path / "old")
        quillorant.compress_file(tmp_path / "in", tmp_path / "new")
    finally:
        os.umask(old_umask)
    assert [os.stat(tmp_path / name).st_mode & 0o7777 for name in ("old", "new")] == [0o604, 0o640]
    assert read(tmp_path / "old") == read(tmp_path / "new") == q.compress(NDJSON)


def test_package_output_through_a_symbolic_link_replaces_the_file_it_names(tmp_path):
    (tmp_path / "real").mkdir()
    write(tmp_path / "in", NDJSON)
    write(tmp_path / "real" / "target", b"old")
    os.symlink("real/target", tmp_path / "link")
    quillorant.compress_file(tmp_path / "in", tmp_path / "link")
    assert os.readlink(tmp_path / "link") == "real/target"
    assert read(tmp_path / "real" / "target") == q.compress(NDJSON)
    assert os.listdir(tmp_path / "real") == ["target"]


def test_package_output_to_a_fifo_writes_into_it(tmp_path):
    # A FIFO (or a device) has no content to replace: renaming a file over it
    # would remove it from the folder; it is written to as open() would.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    write(tmp_path / "in", ROWS)
    received = []
    reader = threading.Thread(target=lambda: received.append(read(fifo)))
    reader.start()
    quillorant.compress_file(tmp_path / "in", fifo)
    reader.join(30)
    assert received == [q.compress(ROWS)]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["fifo", "in"]


def test_package_refuses_an_existing_output_the_caller_cannot_write(tmp_path):
    # A read-only file in a folder open to everyone: open() would refuse it,
    # so the rename must not replace it. As root the call runs as nobody.
    directory = pathlib.Path(tempfile.mkdtemp())
    try:
        os.chmod(directory, 0o777)
        write(directory / "in", NDJSON)
        write(directory / "out", b"read only")
        os.chmod(directory / "out", 0o444)
        code = ("import os, sys, quillorant\n"
                + ("os.setgid(65534); os.setuid(65534)\n" if os.geteuid() == 0 else "")
                + "try:\n    quillorant.compress_file(sys.argv[1], sys.argv[2])\n"
                "except OSError as error:\n    print(type(error).__name__, error.filename)\n")
        if os.geteuid() != 0 and os.access(directory / "out", os.W_OK):
            pytest.skip("this process may write read-only files")
        assert run_child(code, directory / "in", directory / "out") == [f"PermissionError {directory / 'out'}"]
        assert read(directory / "out") == b"read only"
        assert sorted(os.listdir(directory)) == ["in", "out"]
    finally:
        shutil.rmtree(directory)


def test_package_same_path_for_input_and_output(tmp_path):
    path = tmp_path / "both"
    write(path, NDJSON)
    quillorant.compress_file(path, path, "max")
    assert read(path) == q.compress(NDJSON, "max")
    quillorant.decompress_file(path, path)
    assert read(path) == NDJSON
    assert os.listdir(tmp_path) == ["both"]


# Data that is not an intact container: (name, call on the folder's files,
# the module's message, kept word for word).
CUT = "decompression failed: failed to fill whole buffer"
DAMAGED = [
    ("decompress_cut", lambda tmp: quillorant.decompress(read(tmp / "cut")), CUT),
    ("decompress_noise", lambda tmp: quillorant.decompress(bytearray(b"x" * 40)),
     "decompression failed: not a .qlv file"),
    ("info_noise", lambda tmp: quillorant.info(b"x" * 40), "invalid .qlv data: not a .qlv file"),
    ("decompress_file_cut", lambda tmp: quillorant.decompress_file(tmp / "cut", tmp / "out"), CUT),
    ("decompress_file_crc", lambda tmp: quillorant.decompress_file(tmp / "crc", tmp / "out"),
     "decompression failed: CRC-32 mismatch: expected 0x00000001, got 0x00000000"),
]


@pytest.mark.parametrize("name,call,message", DAMAGED, ids=[c[0] for c in DAMAGED])
def test_package_damaged_data_raises_its_own_value_error(tmp_path, name, call, message):
    write(tmp_path / "cut", q.compress(NDJSON)[:-1])
    write(tmp_path / "crc", container(zstd_raw_frame(b""), b"", crc32=1))
    write(tmp_path / "out", b"kept")
    with pytest.raises(quillorant.QlvError) as raised:
        call(tmp_path)
    assert isinstance(raised.value, ValueError) and str(raised.value) == message
    assert read(tmp_path / "out") == b"kept"


def test_package_bad_argument_is_not_a_data_error():
    with pytest.raises(ValueError) as raised:
        quillorant.compress(NDJSON, "quick")
    assert not isinstance(raised.value, quillorant.QlvError)


@pytest.mark.parametrize("function,paths", [("compress_file", (3, "out")), ("decompress_file", ("in", None)),
                                            ("compress_file", ("in", ["out"]))])
def test_package_refuses_a_path_of_another_type(tmp_path, function, paths):
    with pytest.raises(TypeError):
        getattr(quillorant, function)(*paths)
    assert os.listdir(tmp_path) == []


def test_package_argument_check_sets_up_no_engine(tmp_path):
    # Under an address-space limit that the engine's tables do not fit, a
    # missing input must still be reported as missing.
    code = ("import resource, sys, quillorant\n"
            "resource.setrlimit(resource.RLIMIT_AS, (512 << 20, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
            "for mode in ('max', 'BALANCED'):\n"
            "    try:\n        quillorant.compress_file(sys.argv[1], sys.argv[1] + '.qlv', mode)\n"
            "    except OSError as error:\n        print(type(error).__name__)\n")
    assert run_child(code, tmp_path / "missing") == ["FileNotFoundError"] * 2


# A failure at each step of writing the output, and Ctrl-C: (name, attribute of
# quillorant.files' os module to replace, what it raises).
WRITE_FAILURES = [
    ("write_eio", "write", OSError(errno.EIO, os.strerror(errno.EIO))),
    ("sync_eio", "fsync", OSError(errno.EIO, os.strerror(errno.EIO))),
    ("rename_exdev", "replace", OSError(errno.EXDEV, os.strerror(errno.EXDEV))),
    ("ctrl_c_while_writing", "write", KeyboardInterrupt()),
]


@pytest.mark.parametrize("name,attribute,failure", WRITE_FAILURES, ids=[c[0] for c in WRITE_FAILURES])
@pytest.mark.parametrize("function", ["compress_file", "decompress_file"])
def test_package_write_failure_leaves_the_old_output_and_no_temporary(tmp_path, monkeypatch, name, attribute, failure,
                                                                     function):
    write(tmp_path / "in", NDJSON if function == "compress_file" else q.compress(NDJSON))
    write(tmp_path / "out", b"the old output")

    def fail(*args, **kwargs):
        raise failure

    monkeypatch.setattr(quillorant.files.os, attribute, fail)
    with pytest.raises(type(failure)) as raised:
        getattr(quillorant, function)(tmp_path / "in", tmp_path / "out")
    monkeypatch.undo()
    if isinstance(failure, OSError):
        assert (raised.value.errno, raised.value.filename) == (failure.errno, str(tmp_path / "out"))
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
    assert read(tmp_path / "out") == b"the old output"


def stream_of(data, slice_size=4096):
    out = tempfile.SpooledTemporaryFile()
    with quillorant.open(out, "wb", slice_size=slice_size) as sink:
        sink.write(data)
    out.seek(0)
    return out.read()


LINES = b"".join(b'{"n": %d, "host": "h%d"}\n' % (i, i % 9) for i in range(2000))

# What qlv and quillorant.open() write, as the package's decoders must take
# it: (name, the file, what it restores).
WRITTEN = [
    ("stream", lambda: stream_of(LINES), LINES),
    ("container then stream", lambda: q.compress(NDJSON) + stream_of(LINES), NDJSON + LINES),
    ("stream then container", lambda: stream_of(LINES) + q.compress(NDJSON), LINES + NDJSON),
    ("two containers", lambda: q.compress(NDJSON) + q.compress(b"[1]"), NDJSON + b"[1]"),
    # Bytes that begin no container stay ignored, as the module ignores them.
    ("container then other bytes", lambda: q.compress(NDJSON) + b"trailing", NDJSON),
]


@pytest.mark.parametrize("name,make,original", WRITTEN, ids=[case[0] for case in WRITTEN])
def test_package_decoders_restore_streams_and_items_back_to_back(tmp_path, name, make, original):
    packed = make()
    write(tmp_path / "in.qlv", packed)
    assert quillorant.decompress(packed) == original
    quillorant.decompress_file(tmp_path / "in.qlv", tmp_path / "out")
    assert read(tmp_path / "out") == original
    with quillorant.Pool(1, "fast") as pool:
        assert list(pool.decompress([packed])) == [original]
        assert list(pool.decompress_files([(tmp_path / "in.qlv", tmp_path / "pooled")])) == [(tmp_path / "in.qlv", None)]
    assert read(tmp_path / "pooled") == original
    assert sorted(os.listdir(tmp_path)) == ["in.qlv", "out", "pooled"]


@pytest.mark.parametrize("name,attribute,failure", [case for case in WRITE_FAILURES if case[1] != "write"],
                         ids=[case[0] for case in WRITE_FAILURES if case[1] != "write"])
def test_package_stream_write_failure_names_the_output_and_keeps_the_old_one(tmp_path, monkeypatch, name, attribute,
                                                                            failure):
    write(tmp_path / "in", stream_of(LINES))
    write(tmp_path / "out", b"the old output")

    def fail(*args, **kwargs):
        raise failure

    monkeypatch.setattr(quillorant.files.os, attribute, fail)
    with pytest.raises(type(failure)) as raised:
        quillorant.decompress_file(tmp_path / "in", tmp_path / "out")
    monkeypatch.undo()
    if isinstance(failure, OSError):
        assert (raised.value.errno, raised.value.filename) == (failure.errno, str(tmp_path / "out"))
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
    assert read(tmp_path / "out") == b"the old output"


@pytest.mark.parametrize("damage", [lambda packed: packed[:-40], lambda packed: packed[:60] + b"\xff" + packed[61:]],
                         ids=["cut", "a member damaged"])
def test_package_damaged_stream_raises_qlverror_and_keeps_the_old_output(tmp_path, damage):
    write(tmp_path / "in.qlv", damage(stream_of(LINES)))
    write(tmp_path / "out", b"old")
    with pytest.raises(quillorant.QlvError):
        quillorant.decompress_file(tmp_path / "in.qlv", tmp_path / "out")
    with pytest.raises(quillorant.QlvError):
        quillorant.decompress(read(tmp_path / "in.qlv"))
    assert read(tmp_path / "out") == b"old"
    assert sorted(os.listdir(tmp_path)) == ["in.qlv", "out"]
