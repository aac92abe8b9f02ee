"""The command qlv: arguments, the list of files, and the run."""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING, BinaryIO, Iterator, List, Optional, Sequence, Tuple

import _quillorant

from quillorant import files
from quillorant.progress import Progress
from quillorant.runner import EXIT_FAILED, EXIT_INTERRUPTED, Settings, Task, Run

if TYPE_CHECKING:
    from _quillorant import _Info

EXIT_USAGE = 2
MODES = ("fast", "balanced", "max")
FORMATS = ("auto", "json", "ndjson", "jsonl", "generic")
GIB = 1 << 30
# Peak resident memory of one call, for the default number of jobs: "max"
# and "balanced" at 1 MB and more (README, "Speed and memory"); "fast" stays
# far below.
PEAK_MEMORY = {"max": 1.1 * GIB, "balanced": 0.8 * GIB, "fast": 0.1 * GIB}

EXAMPLES = """\
examples:
  qlv -m max logs/*.ndjson      write logs/NAME.ndjson.qlv beside each file
  qlv -d logs/a.ndjson.qlv      restore logs/a.ndjson (the source is kept)
  qlv -l logs/*.qlv             list the header of each container
  qlv -t logs/*.qlv             decode in memory and report, writing nothing
  qlv -r -j 4 --rm data/        every file under data/, 4 at a time, sources removed
  qlv -c < in.json > in.qlv     standard input to standard output
  qlv -dc in.qlv | head         restore to standard output

Outputs are written to a temporary file, synced and renamed into place, and
keep the permission bits and modification time of their source. A file that
fails is reported as "qlv: PATH: reason" and leaves nothing behind; the others
go on. Exit status: 0 all done, 1 a file failed, 2 usage error, 130 Ctrl-C.
"""


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def available_memory() -> Optional[int]:
    """MemAvailable of /proc/meminfo in bytes, None where it cannot be read."""
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def default_jobs(mode: str, decoding: bool) -> int:
    """Every core, fewer where the calls' peak memory would pass the available
    memory. Decoding does not know the modes of its containers: it counts
    with the largest."""
    peak = PEAK_MEMORY["max" if decoding else mode]
    memory = available_memory()
    count = cores()
    if memory is not None:
        count = min(count, int(memory // peak))
    return max(1, count)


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
    action.add_argument("-t", "--test", action="store_true", help="decode each container in memory and report")
    result.add_argument("-m", "--mode", default="fast", type=str.lower, choices=MODES,
                        help="fast (default), balanced or max")
    result.add_argument("--format", default="auto", type=str.lower, choices=FORMATS,
                        help="auto (default), json, ndjson (jsonl) or generic")
    result.add_argument("--level", type=int, help="zstd level of mode fast")
    result.add_argument("-o", "--output", metavar="FILE", help="the output of a single input")
    result.add_argument("-c", "--stdout", action="store_true", help="write to standard output")
    result.add_argument("-f", "--force", action="store_true",
                        help="overwrite existing outputs; write a container to a terminal")
    result.add_argument("--rm", action="store_true", help="remove each source once its output is complete and synced")
    result.add_argument("-r", "--recursive", action="store_true", help="walk folders")
    result.add_argument(
        "-j", "--jobs", type=int, metavar="N",
        help="files coded at once, each in a worker process; 0: one per core. Default: one per core, "
             "fewer where N calls would pass the available memory (MemAvailable) at the mode's peak of "
             "about 1.1 GiB per call for max, 0.8 GiB for balanced (and for -d/-t, which count as max), "
             "0.1 GiB for fast")
    result.add_argument("-q", "--quiet", action="store_true", help="no progress display and no -t report")
    result.add_argument("-V", "--version", action="version", version=f"qlv {_quillorant.__version__}")
    return result


def walk(folder: str, decoding: bool) -> Iterator[str]:
    """Files under `folder`, sorted: containers when decoding, the others when
    compressing. Symbolic links are not followed."""
    for root, folders, names in os.walk(folder):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            if not os.path.islink(path) and name.endswith(files.SUFFIX) == decoding:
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
                refused.append((path, "is a folder (-r walks it)"))
        else:
            inputs.append(path)
    return inputs, refused


def target_of(path: str, arguments: argparse.Namespace) -> Tuple[Optional[str], str]:
    """The output of one input (None: standard output), or the reason there is none."""
    if arguments.stdout or (path == "-" and arguments.output is None):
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
    if arguments.output is not None:
        if not writes:
            return "-o names an output; -l and -t write none"
        if arguments.stdout:
            return "-o and -c both name the output"
        if len(inputs) != 1:
            return "-o names the output of a single input"
    if arguments.stdout and not writes:
        return "-c writes outputs; -l and -t write none"
    if arguments.rm and (not writes or arguments.stdout):
        return "--rm removes a source once its output file is complete; there is none here"
    if inputs.count("-") > 1:
        return "standard input can be read once"
    if arguments.stdout and not arguments.decompress and len(inputs) > 1:
        return "-c with several inputs would join their containers, and decoding reads only the first"
    return None


HEADER_SIZE = 32
FLAG_METADATA = 0x01


def read_container_start(handle: BinaryIO, size: int) -> bytes:
    """The header and the metadata block after it: what info() checks, without the payload."""
    data = handle.read(HEADER_SIZE)
    if len(data) == HEADER_SIZE and data[7] & FLAG_METADATA:
        meta_len = int.from_bytes(data[28:32], "little")
        # A damaged length reads no further than the file goes; info() then says what is short.
        data += handle.read(min(meta_len, max(size - HEADER_SIZE, 0)))
    return data


def coder_of(header: _Info) -> str:
    """The payload's coder: info() names zstd or brotli, which only "fast" uses."""
    return header["entropy_coder"] if header["mode"] == "fast" else "cm"


def list_headers(inputs: Sequence[str]) -> int:
    """-l: the header of each container, read without decoding."""
    status = 0
    rows = []
    for path in inputs:
        try:
            if path == "-":
                data = sys.stdin.buffer.read()
                size = len(data)
            else:
                with open(path, "rb") as handle:
                    size = os.fstat(handle.fileno()).st_size
                    data = read_container_start(handle, size)
            header = _quillorant.info(data)
        except (OSError, ValueError) as error:
            print(f"qlv: {'stdin' if path == '-' else path}: {files.describe(error)}", file=sys.stderr)
            status = EXIT_FAILED
            continue
        rows.append((header, size, "stdin" if path == "-" else path))
    if rows:
        print(f"{'mode':<9}{'format':<8}{'original':>14}{'compressed':>14}{'ratio':>9}  {'coder':<12}"
              f"{'crc32':<10}name")
        for header, size, name in rows:
            ratio = f"{header['original_size'] / size:.2f}x" if size else "-"
            print(f"{header['mode']:<9}{header['format']:<8}{header['original_size']:>14,}{size:>14,}{ratio:>9}  "
                  f"{coder_of(header):<12}{header['crc32']:08x}  {name}")
        if len(rows) > 1:
            original = sum(header["original_size"] for header, _, _ in rows)
            packed = sum(size for _, size, _ in rows)
            ratio = f"{original / packed:.2f}x" if packed else "-"
            print(f"{'':<17}{original:>14,}{packed:>14,}{ratio:>9}  {'':<22}{len(rows)} files")
    return status


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        return run(argv)
    except KeyboardInterrupt:
        print("qlv: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def run(argv: Optional[Sequence[str]]) -> int:
    arguments = parser().parse_args(argv)
    inputs, refused = expand(arguments)
    problem = check_usage(arguments, inputs)
    if problem:
        return usage_error(problem)
    for path, reason in refused:
        print(f"qlv: {path}: {reason}", file=sys.stderr)
    status = EXIT_FAILED if refused else 0
    if "-" in inputs and sys.stdin.isatty() and not arguments.force:
        print("qlv: refusing to read from a terminal (name a file, or -f)", file=sys.stderr)
        return EXIT_FAILED
    if arguments.list:
        return list_headers(inputs) or status
    decoding = arguments.decompress or arguments.test
    operation = "test" if arguments.test else "decompress" if arguments.decompress else "compress"
    tasks: List[Task] = []
    for path in inputs:
        name = "stdin" if path == "-" else path
        target: Optional[str] = None
        if operation != "test":
            target, reason = target_of(path, arguments)
            if reason:
                print(f"qlv: {name}: {reason}", file=sys.stderr)
                status = EXIT_FAILED
                continue
            if target is None and operation == "compress" and sys.stdout.isatty() and not arguments.force:
                print("qlv: refusing to write a container to a terminal (-o FILE, a redirection, or -f)",
                      file=sys.stderr)
                return EXIT_FAILED
        data = sys.stdin.buffer.read() if path == "-" else None
        tasks.append(Task(name=name, operation=operation, source=None if path == "-" else path, target=target,
                          data=data, index=len(tasks)))
    if not tasks:
        return status
    settings = Settings(mode=arguments.mode, format=arguments.format, level=arguments.level, force=arguments.force,
                        remove_source=arguments.rm, quiet=arguments.quiet,
                        jobs=default_jobs(arguments.mode, decoding) if arguments.jobs is None
                        else arguments.jobs or cores())
    total = sum(len(task.data or b"") if task.source is None else _size_or_zero(task.source) for task in tasks)
    progress = Progress(enabled=not arguments.quiet and sys.stderr.isatty(), files=len(tasks), total_bytes=total,
                        decompressing=operation != "compress")
    return Run(tasks, settings, progress).execute() or status


def _size_or_zero(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0
