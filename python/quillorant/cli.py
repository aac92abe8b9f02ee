"""The command qlv: arguments, the list of files, and the run."""

from __future__ import annotations

import argparse
import io
import os
import resource
import signal
import stat
import sys
from typing import TYPE_CHECKING, Any, BinaryIO, Iterator, List, Optional, Sequence, Set, Tuple

import _quillorant

from quillorant import files, header, stream
from quillorant.pool import PEAK_MEMORY, cores, default_jobs
from quillorant.progress import Progress
from quillorant.runner import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_READER_LEFT, Settings, Task, Run

if TYPE_CHECKING:
    from _quillorant import _Info

EXIT_USAGE = 2
MODES = ("fast", "balanced", "max")
FORMATS = ("auto", "json", "ndjson", "jsonl", "generic")
EXAMPLES = """\
examples:
  qlv -m max logs/*.ndjson      write logs/NAME.ndjson.qlv beside each file
  qlv -d logs/a.ndjson.qlv      restore logs/a.ndjson (the source is kept)
  qlv -l logs/*.qlv             list the header of each container
  qlv -t logs/*.qlv             decode in memory, writing nothing; silent unless one fails
  qlv -r -j 4 --rm data/        every file under data/, 4 at a time, sources removed
  qlv -c < in.json > in.qlv     standard input to standard output
  qlv -dc in.qlv | head         restore to standard output

Outputs are written to a temporary file, synced and renamed into place, and
keep the permission bits and modification time of their source. A file that
fails is reported as "qlv: PATH: reason" and leaves nothing behind; the others
go on. Exit status: 0 all done, 1 a file failed, 2 usage error, 130 Ctrl-C,
141 the reader of standard output left (| head).
"""
# zstd's levels: its fast levels down to -131072, its strongest 22.
LEVELS = (-131072, 22)
# Descriptors the parent holds per worker (its pipe ends and its sentinel),
# with room for the ones a worker opens while it starts.
DESCRIPTORS_PER_WORKER = 8
# The largest slice: a member may hold four times its slice, and the parent
# holds a few members per worker.
MAX_SLICE = 1 << 30


def parser() -> argparse.ArgumentParser:
    result = argparse.ArgumentParser(
        prog="qlv", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLES,
        description="Compress JSON and NDJSON files to .qlv containers, or restore them.\n"
                    "With no FILE, or with -, reads standard input and writes standard output.")
    result.add_argument("files", nargs="*", metavar="FILE", help="files (folders with -r); - is standard input")
    action = result.add_mutually_exclusive_group()
    action.add_argument("-d", "--decompress", action="store_true", help="restore FILE from FILE.qlv")
    action.add_argument("-l", "--list", action="store_true",
                        help="print the header of each container: mode, format, sizes, ratio, coder, CRC-32")
    action.add_argument("-t", "--test", action="store_true",
                        help="decode each container in memory; silent unless one fails (-v: a line per file)")
    result.add_argument("-m", "--mode", default="fast", type=str.lower, choices=MODES,
                        help="fast (default), balanced or max")
    result.add_argument("--format", default="auto", type=str.lower, choices=FORMATS,
                        help="auto (default), json, ndjson (jsonl) or generic")
    result.add_argument("--level", type=level, help=f"zstd level of mode fast ({LEVELS[0]} to {LEVELS[1]})")
    result.add_argument("--slice-size", type=slice_size, metavar="SIZE",
                        help="inputs larger than this are written as a stream of containers of this many bytes each, "
                             "coded on every core (K, M, G: of 1,024). Default: "
                             + ", ".join(f"{size >> 20}M for {mode}" for mode, size in
                                         stream.DEFAULT_SLICE_SIZES.items()))
    result.add_argument("-o", "--output", metavar="FILE", help="the output of a single input (-: standard output)")
    result.add_argument("-c", "--stdout", action="store_true", help="write to standard output")
    result.add_argument("-f", "--force", action="store_true",
                        help="overwrite existing outputs; write a container to a terminal")
    result.add_argument("--rm", action="store_true", help="remove each source once its output is complete and synced")
    result.add_argument("-k", "--keep", dest="rm", action="store_false",
                        help="keep each source (the default; cancels an earlier --rm)")
    result.add_argument("-r", "--recursive", action="store_true", help="walk folders")
    result.add_argument(
        "-j", "--jobs", type=int, metavar="N",
        help="files coded at once, each in a worker process; 0: one per core; never more than the cores "
             "and the files. Default: one per core, "
             "fewer where N calls would pass the available memory (MemAvailable) at the mode's peak of "
             "about 1.1 GiB per call for max, 0.8 GiB for balanced (and for -d/-t, which count as max), "
             "0.1 GiB for fast")
    result.add_argument("-v", "--verbose", action="store_true",
                        help="one line per file on standard error (name, ratio, sizes, output); "
                             "with -l, every field of each header")
    result.add_argument("-q", "--quiet", action="store_true", help="no progress display")
    result.add_argument("-V", "--version", action="version", version=f"qlv {_quillorant.__version__}")
    return result


def level(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid level: {text!r}") from None
    if not LEVELS[0] <= value <= LEVELS[1]:
        raise argparse.ArgumentTypeError(f"level {value} is outside {LEVELS[0]} to {LEVELS[1]}")
    return value


def walk(folder: str, decoding: bool) -> Iterator[str]:
    """Regular files under `folder`, sorted: containers when decoding, the
    others when compressing. Symbolic links are not followed, and FIFOs and
    devices are left alone (opening a FIFO nobody writes would wait forever)."""
    for root, folders, names in os.walk(folder):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            try:
                regular = stat.S_ISREG(os.lstat(path).st_mode)
            except OSError:
                continue
            if regular and name.endswith(files.SUFFIX) == decoding:
                yield path


def expand(arguments: argparse.Namespace) -> Tuple[List[str], List[Tuple[str, str]]]:
    """The inputs ("-" for standard input) and the arguments refused, with why."""
    inputs: List[str] = []
    refused: List[Tuple[str, str]] = []
    decoding = arguments.decompress or arguments.list or arguments.test
    for path in arguments.files or ["-"]:
        if path != "-" and os.path.isdir(path):
            if arguments.recursive:
                inputs += walk(path, decoding)
            else:
                refused.append((files.shown(path), "is a folder (-r walks it)"))
        else:
            inputs.append(path)
    return inputs, refused


def target_of(path: str, arguments: argparse.Namespace) -> Tuple[Optional[str], str]:
    """The output of one input (None: standard output), or the reason there is none."""
    if arguments.stdout or arguments.output == "-" or (path == "-" and arguments.output is None):
        return None, ""
    if arguments.output is not None:
        return arguments.output, ""
    if arguments.decompress:
        if not path.endswith(files.SUFFIX) or path == files.SUFFIX:
            return None, f"no {files.SUFFIX} suffix (-o names the output)"
        return path[:-len(files.SUFFIX)], ""
    if path.endswith(files.SUFFIX) and not arguments.force:
        return None, f"already has the {files.SUFFIX} suffix (-f compresses it again)"
    return path + files.SUFFIX, ""


def usage_error(message: str) -> int:
    parser().print_usage(sys.stderr)
    print(f"qlv: error: {message}", file=sys.stderr)
    return EXIT_USAGE


def check_usage(arguments: argparse.Namespace, inputs: Sequence[str]) -> Optional[str]:
    writes = not (arguments.list or arguments.test)
    if arguments.jobs is not None and arguments.jobs < 0:
        return "-j takes a number of 0 or more"
    if arguments.output == "":
        return "-o needs a file name (-o - is standard output)"
    if arguments.output is not None:
        if not writes:
            return "-o names an output; -l and -t write none"
        if arguments.stdout:
            return "-o and -c both name the output"
        if len(inputs) != 1:
            return "-o names the output of a single input"
    if arguments.stdout and not writes:
        return "-c writes outputs; -l and -t write none"
    if arguments.rm and (not writes or arguments.stdout or arguments.output == "-"):
        return "--rm removes a source once its output file is complete; there is none here"
    if inputs.count("-") > 1:
        return "standard input can be read once"
    return None


def length_of_rest(handle: BinaryIO) -> int:
    """Reads a FIFO or pipe to its end, keeping nothing: its length."""
    count = 0
    while True:
        chunk = handle.read(1 << 20)
        if not chunk:
            return count
        count += len(chunk)


def coder_of(fields: _Info) -> str:
    """The payload's coder: info() names zstd or brotli, which only "fast" uses."""
    return fields["entropy_coder"] if fields["mode"] == "fast" else "cm"


def inspect(path: str) -> Tuple[bytes, int, Optional[List[Listed]]]:
    """The start of a container (header and block), the file's size, and
    the members when it is not one plain container (a stream, or several
    back to back)."""
    if path == "-":
        return inspect_handle(sys.stdin.buffer, False)
    files.source_metadata(path)  # a folder is refused before it is opened
    with open(path, "rb") as handle:
        return inspect_handle(handle, stat.S_ISREG(os.fstat(handle.fileno()).st_mode))


class Unlisted(ValueError):
    """A file whose members cannot be listed, with the start that was read
    of it and its size (for a pipe: what was read)."""

    def __init__(self, error: ValueError, start: bytes, size: int) -> None:
        super().__init__(str(error))
        self.start, self.size = start, size


def inspect_handle(handle: BinaryIO, regular: bool) -> Tuple[bytes, int, Optional[List[Listed]]]:
    size = os.fstat(handle.fileno()).st_size if regular else None
    start = header.read_start(handle, size)
    try:
        return _inspect_rest(handle, regular, size, start)
    except ValueError as error:
        raise Unlisted(error, start, len(start) if size is None else size) from None


def _inspect_rest(handle: BinaryIO, regular: bool, size: Optional[int],
                  start: bytes) -> Tuple[bytes, int, Optional[List[Listed]]]:
    plain = start[:4] == header.MAGIC and len(start) >= header.HEADER_SIZE
    if plain and size is not None and header.container_length(start) >= size:
        return start, size, None
    if not regular:
        # A pipe is read once: what was read goes back in front of the rest.
        counter = _Counting(io.BufferedReader(stream.Prefixed(start, handle)))
        members = members_of(counter, False)  # type: ignore[arg-type]
        return start, counter.count, None if plain and len(members) == 1 else members
    if not plain and start[:4] != stream.STREAM_MAGIC:
        return start, size or 0, None
    handle.seek(0)
    members = members_of(handle, True)
    if len(members) == 1 and start[:4] == header.MAGIC:
        return start, size or 0, None
    return start, size or 0, members


class _Counting:
    """A reader that counts the bytes it hands out."""

    def __init__(self, source: Any) -> None:
        self.source, self.count = source, 0

    def read(self, size: int = -1) -> bytes:
        data = self.source.read(size)
        self.count += len(data)
        return bytes(data)


# One member of a stream as -l shows it: (offset, length, original size, header fields)
Listed = Tuple[int, int, int, "_Info"]


def members_of(handle: BinaryIO, regular: bool) -> List[Listed]:
    """The members of a stream, or of containers and streams back to back:
    from the index when the file is one stream, else read in order (the
    whole file, one member at a time)."""
    return [(member.offset, member.size, member.original_size, _quillorant.info(start))
            for member, start in stream.list_members(handle, regular)]


def same_or_mixed(values: Sequence[str]) -> str:
    return values[0] if len(set(values)) == 1 else "mixed"


def list_headers(inputs: Sequence[str], verbose: bool) -> int:
    """-l: the header of each container, read without decoding; for a stream
    its totals and member count (-v: each member)."""
    status = 0
    rows = []
    for path in inputs:
        name = "stdin" if path == "-" else files.shown(path)
        start, size = b"", 0
        try:
            start, size, members = inspect(path)
            fields = _quillorant.info(start) if members is None else members[0][3]
        except OSError as error:
            print(f"qlv: {name}: {files.describe(error)}", file=sys.stderr)
            status = EXIT_FAILED
            continue
        except ValueError as error:
            if isinstance(error, Unlisted) and error.start[:4] in (header.MAGIC, stream.STREAM_MAGIC):
                reason = files.describe(error)  # what is wrong past the first header, in the reader's words
            else:
                if isinstance(error, Unlisted):
                    start, size = error.start, error.size
                reason = header.problem(start, size) or files.describe(error)
            print(f"qlv: {name}: {reason}", file=sys.stderr)
            status = EXIT_FAILED
            continue
        problem = header.problem(start, size) if members is None else None
        if problem:  # listed, but marked, and the run fails as -t would
            print(f"qlv: {name}: {problem}", file=sys.stderr)
            status = EXIT_FAILED
        rows.append((fields, start, size, name, problem, members))
    if verbose:
        for fields, start, size, name, problem, members in rows:
            print(f"{name}")
            if members is None:
                for key, value in describe_header(fields, start, size, problem):
                    print(f"  {key + ':':<18}{value}")
                continue
            original = sum(entry[2] for entry in members)
            print(f"  {'members:':<18}{len(members)}")
            print(f"  {'original size:':<18}{original:,} bytes")
            print(f"  {'file size:':<18}{size:,} bytes")
            print(f"  {'ratio:':<18}" + (f"{original / size:.2f}x" if size else "-"))
            for number, (offset, length, original, info) in enumerate(members, 1):
                print(f"  member {number}: offset {offset:,}, {length:,} bytes, original {original:,}, "
                      f"{info['mode']}, {info['format']}, {coder_of(info)}, crc32 {info['crc32']:08x}")
        return status
    if rows:
        print(f"{'mode':<9}{'format':<8}{'original':>14}{'compressed':>14}{'ratio':>11}  {'coder':<8}"
              f"{'crc32':<10}name")
        total_original = 0
        for fields, _, size, name, problem, members in rows:
            mode: str
            file_format: str
            if members is None:
                mode, file_format, coder = fields["mode"], fields["format"], coder_of(fields)
                original, crc = fields["original_size"], f"{fields['crc32']:08x}"
            else:
                mode = same_or_mixed([info["mode"] for _, _, _, info in members])
                file_format = same_or_mixed([info["format"] for _, _, _, info in members])
                coder = same_or_mixed([coder_of(info) for _, _, _, info in members])
                original, crc = sum(entry[2] for entry in members), "-"
                name = f"{name} ({len(members)} members)"
            total_original += original
            ratio = "truncated" if problem else f"{original / size:.2f}x" if size else "-"
            print(f"{mode:<9}{file_format:<8}{original:>14,}{size:>14,}{ratio:>11}  {coder:<8}{crc:<10}{name}")
        if len(rows) > 1:
            packed = sum(row[2] for row in rows)
            ratio = f"{total_original / packed:.2f}x" if packed else "-"
            print(f"{'':<17}{total_original:>14,}{packed:>14,}{ratio:>11}  {'':<18}{len(rows)} files")
    return status


FLAG_NAMES = {0x01: "metadata block", 0x02: "zstd-packed block", 0x04: "embedded metadata", 0x08: "brotli",
              0x10: "dictionary payload"}


def describe_header(fields: _Info, start: bytes, size: int, problem: Optional[str]) -> List[Tuple[str, str]]:
    """-l -v: every field of a header, with what follows from it."""
    flags = start[7]
    named = [text for bit, text in FLAG_NAMES.items() if flags & bit]
    ratio = problem or (f"{fields['original_size'] / size:.2f}x" if size else "-")
    return [
        ("version", str(start[4])),
        ("mode", fields["mode"]),
        ("format", fields["format"]),
        ("coder", coder_of(fields)),
        ("flags", f"0x{flags:02x}" + (f" ({', '.join(named)})" if named else "")),
        ("original size", f"{fields['original_size']:,} bytes"),
        ("container size", f"{size:,} bytes"),
        ("metadata block", f"{header.block_length(start):,} bytes"),
        ("payload", f"{fields['compressed_size']:,} bytes"),
        ("ratio", ratio),
        ("crc32", f"{fields['crc32']:08x}"),
    ]


def main(argv: Optional[Sequence[str]] = None) -> int:
    stdout_closed = occupy_closed_streams()
    for stream in (sys.stdout, sys.stderr):
        # A name the terminal's encoding cannot show is escaped, never fatal.
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="backslashreplace")
    try:
        try:
            status = run(argv, stdout_closed)
        except SystemExit as done:  # argparse: --help, --version and usage errors
            status = done.code if isinstance(done.code, int) else EXIT_USAGE if done.code else 0
        except KeyboardInterrupt:
            print("qlv: interrupted", file=sys.stderr)
            status = EXIT_INTERRUPTED
        sys.stdout.flush()
    except BrokenPipeError:
        status = EXIT_READER_LEFT
    except OSError as error:
        silence(1)
        print(f"qlv: standard output: {files.describe(error)}", file=sys.stderr)
        status = EXIT_FAILED
    if status == EXIT_READER_LEFT:
        end_as_reader_left()
    return status


def occupy_closed_streams() -> bool:
    """Puts /dev/null on a closed fd 0, 1 or 2, so that no file opened later
    takes its number and receives what was meant for it; tells whether
    standard output was closed."""
    closed = []
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            closed.append(fd)
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    if 2 in closed:
        sys.stderr = open(2, "w", closefd=False)
    if 1 in closed:
        sys.stdout = open(1, "w", closefd=False)
    return 1 in closed


def silence(fd: int) -> None:
    """Nothing more reaches fd `fd`, the interpreter's last flush included."""
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, fd)
    os.close(null)


def end_as_reader_left() -> None:
    """The reader of our output left (| head): end as zstd does, killed by
    SIGPIPE with nothing printed, so that the shell sees status 141."""
    silence(1)
    silence(2)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)


def clamp_jobs(requested: int, units: int) -> int:
    """More workers than cores or than pieces of work gains nothing, and each
    costs the parent file descriptors: never more than its limit allows."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    room = max(1, (soft - 32) // DESCRIPTORS_PER_WORKER) if soft != resource.RLIM_INFINITY else requested
    return max(1, min(requested, cores(), units, room))


# A container restores to at most about this many times its size, for
# guessing how many members a file holds before reading it.
RATIO_GUESS = 10


def work_units(tasks: Sequence[Task], slice_size: int, requested: int) -> int:
    """About how many calls the run makes: slices of known inputs, members of
    containers; an input of unknown length may keep every worker busy."""
    units = 0
    for task in tasks:
        size = _size_or_zero(task.source) if task.source is not None else 0
        if size == 0 and (task.source is None or not os.path.isfile(task.source)):
            return requested
        scale = 1 if task.operation == "compress" else RATIO_GUESS
        units += max(1, -(-size * scale // slice_size))
    return units


def slice_size(text: str) -> int:
    """A size with an optional K, M or G (of 1,024)."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    scale = units.get(text[-1:].upper(), 1)
    try:
        value = int(text[:-1] if scale > 1 else text) * scale
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid size: {text!r}") from None
    if not 1 <= value <= MAX_SLICE:
        raise argparse.ArgumentTypeError(f"slice size {text} is outside 1 to {MAX_SLICE >> 20}M")
    return value


def collisions(tasks: Sequence[Task]) -> List[Tuple[Task, str]]:
    """Inputs given twice, and outputs that are inputs of the same run.
    Refusing them keeps every content whatever order the workers finish in:
    an output must never replace, nor --rm remove, another task's input."""
    refused: List[Tuple[Task, str]] = []
    seen: Set[Tuple[int, int]] = set()
    names: Set[str] = set()
    for task in tasks:
        if task.source is None:
            continue
        names.add(os.path.realpath(task.source))
        try:
            identity = files.identity(task.source)
        except OSError:
            continue  # a missing input fails on its own
        if identity in seen:
            refused.append((task, "given twice"))
        seen.add(identity)
    for task in tasks:
        if task.target is None or any(task is other for other, _ in refused):
            continue
        clash = os.path.realpath(task.target) in names
        try:
            clash = clash or files.identity(task.target) in seen
        except OSError:
            pass
        if clash and not (task.source and os.path.exists(task.source) and os.path.exists(task.target)
                          and os.path.samefile(task.source, task.target)):
            refused.append((task, f"its output {files.shown(task.target)} is also an input of this run"))
    return refused


def run(argv: Optional[Sequence[str]], stdout_closed: bool = False) -> int:
    arguments = parser().parse_args(argv)
    inputs, refused = expand(arguments)
    problem = check_usage(arguments, inputs)
    if problem:
        return usage_error(problem)
    for name, reason in refused:
        print(f"qlv: {name}: {reason}", file=sys.stderr)
    status = EXIT_FAILED if refused else 0
    if "-" in inputs and sys.stdin.isatty() and not arguments.force:
        print("qlv: refusing to read from a terminal (name a file, or -f)", file=sys.stderr)
        return EXIT_FAILED
    if arguments.list:
        return list_headers(inputs, arguments.verbose) or status
    decoding = arguments.decompress or arguments.test
    operation = "test" if arguments.test else "decompress" if arguments.decompress else "compress"
    tasks: List[Task] = []
    for path in inputs:
        name = "stdin" if path == "-" else files.shown(path)
        target: Optional[str] = None
        if operation != "test":
            target, reason = target_of(path, arguments)
            if reason:
                print(f"qlv: {name}: {reason}", file=sys.stderr)
                status = EXIT_FAILED
                continue
            if target is None and stdout_closed:
                print("qlv: standard output is closed", file=sys.stderr)
                return EXIT_FAILED
            if target is None and operation == "compress" and sys.stdout.isatty() and not arguments.force:
                print("qlv: refusing to write a container to a terminal (-o FILE, a redirection, or -f)",
                      file=sys.stderr)
                return EXIT_FAILED
        tasks.append(Task(name=name, operation=operation, source=None if path == "-" else path, target=target,
                          index=len(tasks)))
    for task, reason in collisions(tasks):
        print(f"qlv: {task.name}: {reason}", file=sys.stderr)
        tasks.remove(task)
        status = EXIT_FAILED
    if not tasks:
        return status
    for index, task in enumerate(tasks):
        task.index = index
    requested = default_jobs(arguments.mode, decoding) if arguments.jobs is None else arguments.jobs or cores()
    slices = arguments.slice_size or stream.DEFAULT_SLICE_SIZES[arguments.mode]
    settings = Settings(mode=arguments.mode, format=arguments.format, level=arguments.level, force=arguments.force,
                        remove_source=arguments.rm, quiet=arguments.quiet, verbose=arguments.verbose,
                        jobs=clamp_jobs(requested, work_units(tasks, slices, requested)), slice_size=slices)
    total = sum(_size_or_zero(task.source) for task in tasks if task.source is not None)
    # The status line shares a terminal with nothing: not with data written to it.
    data_to_terminal = any(task.target is None and operation != "test" for task in tasks) and sys.stdout.isatty()
    progress = Progress(enabled=not arguments.quiet and sys.stderr.isatty() and not data_to_terminal,
                        files=len(tasks), total_bytes=total, decompressing=operation != "compress")
    return Run(tasks, settings, progress).execute() or status


def _size_or_zero(path: str) -> int:
    try:
        info = os.stat(path)
    except OSError:
        return 0
    return info.st_size if stat.S_ISREG(info.st_mode) else 0
