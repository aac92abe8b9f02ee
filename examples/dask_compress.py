"""Compress many files on a Dask cluster with quillorant, one task per file,
or read one large .qlv file with one task per group of its members.

    python3 examples/dask_compress.py OUT_DIR FILE... [--mode max]
        [--scheduler tcp://HOST:8786 | --workers N] [--memory-limit BYTES]
    python3 examples/dask_compress.py --read FILE.qlv [--field NAME]
        [--tasks N] [--scheduler tcp://HOST:8786 | --workers N]

A call is a pure function of its input and keeps no state, so the cluster's
own scheduler spreads the files: each task runs quillorant.compress_file on
one file, which writes NAME.qlv into OUT_DIR through a temporary file beside
it, synced and then renamed. A task that fails, is cancelled or dies with its
worker leaves no .qlv behind (nor changes one already there). Every file's
outcome is printed, in the order given; the exit status is 1 when any file
failed, 2 when the cluster cannot run the work at all.

With --read, a task lists the file's members (quillorant.members: from a
stream's index, without decoding) and groups them into --tasks runs of about
equal original bytes (default: four per worker). Each group is one task: it
opens the file with quillorant.open, seeks to the group's first original
byte (which decodes only the member it lands in) and reads the lines that
start in its group, the last one to its end even where a line longer than a
slice runs on into the next member. The tasks return their counts of lines
and bytes and, with --field, of each value of that top-level field of the
lines' JSON objects; the client adds them up and prints them.

What each side must see:
- the client needs dask.distributed, and quillorant only to size a
  LocalCluster; it reads and writes no file: creating OUT_DIR and reading the
  sizes happen in the tasks;
- every worker needs quillorant importable (checked on each worker before any
  task starts: a worker without it fails the run at once, by its address)
  and must see the inputs and OUT_DIR under the same paths. With --scheduler
  the paths are the workers' paths: give them absolute, as the workers see
  them (on more than one machine: a shared file system).

Without --scheduler a LocalCluster runs on this machine, sized as the command
qlv sizes its workers: one per core, fewer where that many calls at the
mode's peak memory would pass the available memory (quillorant.pool), and
each worker is given a memory limit that fits that peak, so a worker that
grows past it is restarted and its file reported, rather than the machine
running out of memory. A call holds the interpreter lock from start to end,
so a worker gets one thread and more work is spread over more processes.
"""

import argparse
import asyncio
import collections
import concurrent.futures
import contextlib
import json
import os
import sys

import distributed
from distributed.scheduler import KilledWorker

# Beside a call's own peak: the worker process itself (interpreter, Dask and
# its buffers) and the file's bytes and container while they are held.
# Larger files need a larger --memory-limit.
WORKER_HEADROOM = 1 << 29
# Seconds a worker has to answer the import check (a worker busy in another
# client's long call answers only once the call returns).
CHECK_TIMEOUT = 60


class ClusterNotReady(RuntimeError):
    """The workers cannot run the tasks (no workers, or no quillorant)."""


def compress_one(source, target, mode):
    """One task, on a worker: compresses the file `source` into `target`;
    returns the sizes of both."""
    import quillorant  # here, so that a worker without it fails this task only

    os.makedirs(os.path.dirname(target), exist_ok=True)
    quillorant.compress_file(source, target, mode=mode)
    return os.path.getsize(source), os.path.getsize(target)


def remove_leftovers(out_dir, names):
    """A task, on a worker, once every file's task has ended: the temporary
    files (named by quillorant's file functions ".NAME.qlv.XXXXXXXX.tmp",
    beside the target) that workers which died in a write left behind, also
    those of a try that Dask then ran again elsewhere. A second run writing
    the same output at the same time would lose its own: runs on one folder
    go one after the other."""
    prefixes = {f".{os.fsdecode(os.fsencode(name)[:200])}." for name in names}  # 200 bytes of each name
    try:
        entries = os.listdir(out_dir)
    except OSError:  # no task got as far as making the folder, or it is none: the tasks said why
        return
    for entry in entries:
        prefix, token = entry[:-len("XXXXXXXX.tmp")], entry[-len("XXXXXXXX.tmp"):-len(".tmp")]
        if prefix in prefixes and entry.endswith(".tmp") and all(digit in "0123456789abcdef" for digit in token):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(out_dir, entry))


def import_check():
    """Run on each worker before the tasks: the version of the quillorant it imports."""
    import quillorant

    return quillorant.__version__


def group_members(path, tasks):
    """A task, on a worker: the original ranges [start, end) of the members
    of the .qlv file `path`, joined into at most `tasks` groups of about
    equal original bytes."""
    import quillorant

    members = quillorant.members(path)
    total = members[-1].original_offset + members[-1].original_size
    share = max(1, -(-total // tasks))
    groups = [[0, 0]]
    for member in members:
        if groups[-1][1] - groups[-1][0] >= share:
            groups.append([member.original_offset, member.original_offset])
        groups[-1][1] = member.original_offset + member.original_size
    return [tuple(group) for group in groups]


def value_of(line, field):
    """What counts a line under --field: the JSON text of the field's value."""
    try:
        record = json.loads(line)
    except ValueError:
        return "(not JSON)"
    if not isinstance(record, dict):
        return "(not an object)"
    if field not in record:
        return "(missing)"
    return json.dumps(record[field], sort_keys=True)


def count_lines(path, start, end, field):
    """A task, on a worker: the lines of the .qlv file `path` that start in
    [start, end) of its original data; returns (lines, bytes, Counter of
    the values of `field`, or None)."""
    import quillorant

    lines = size = 0
    values = collections.Counter() if field is not None else None
    with quillorant.open(path, "rb") as data:
        if start > 0:
            data.seek(start - 1)
            if data.read(1) != b"\n":
                data.readline()  # the end of a line that starts in the group before, which reads it
        while data.tell() < end:
            line = data.readline()
            if not line:
                break
            lines += 1
            size += len(line)
            if values is not None:
                values[value_of(line, field)] += 1
    return lines, size, values


def read_file(client, path, tasks=None, field=None):
    """Reads the .qlv file `path` (the workers' absolute path) on the
    cluster of `client`, one task per group of its members; returns the
    lines, the bytes and the Counter of `field`'s values (or None)."""
    absolute_only([path])
    check_workers(client)
    if tasks is None:
        tasks = 4 * len(client.scheduler_info()["workers"])
    groups = client.submit(group_members, path, tasks, pure=False).result()
    futures = [client.submit(count_lines, path, start, end, field, pure=False) for start, end in groups]
    lines = size = 0
    values = collections.Counter() if field is not None else None
    for task_lines, task_size, task_values in client.gather(futures):
        lines += task_lines
        size += task_size
        if values is not None:
            values.update(task_values)
    return lines, size, values


def mode_of(path):
    """The compression mode of a .qlv file, from its first member's header."""
    import quillorant

    first = quillorant.members(path)[0]
    with open(path, "rb") as data:
        data.seek(first.offset)
        return quillorant.info(data.read(first.size))["mode"]


def check_workers(client, timeout=CHECK_TIMEOUT):
    """Imports quillorant on every worker of `client`, each within `timeout`
    seconds; raises ClusterNotReady naming every worker that failed."""
    try:
        client.wait_for_workers(1, timeout=timeout)
    except (TimeoutError, asyncio.TimeoutError):  # one class from Python 3.11 on
        raise ClusterNotReady(f"no worker joined the scheduler within {timeout} s") from None
    workers = sorted(client.scheduler_info()["workers"])

    def check(address):
        try:
            reply = client.run(import_check, workers=[address], on_error="return", callback_timeout=timeout)
        except (TimeoutError, asyncio.TimeoutError):
            return f"no answer within {timeout} s"
        if address not in reply:  # it left the cluster meanwhile: its tasks go to the others
            return None
        if isinstance(reply[address], BaseException):
            return f"{type(reply[address]).__name__}: {reply[address]}"
        return None

    with concurrent.futures.ThreadPoolExecutor(min(32, len(workers))) as threads:
        failures = [(address, reason) for address, reason in zip(workers, threads.map(check, workers)) if reason]
    if failures:
        lines = "".join(f"\n  {address}: {reason}" for address, reason in failures)
        raise ClusterNotReady(f"{len(failures)} of {len(workers)} workers cannot run the tasks "
                              f"(each must import quillorant):{lines}")


def compress_files(client, paths, out_dir, mode="fast"):
    """Compresses every file of `paths` into out_dir on the cluster of
    `client`. Returns, in the order of `paths`, (target, outcome) pairs: the
    outcome is (input size, container size), or the exception that failed
    the file. The paths are the workers' paths and must be absolute: a
    relative one would depend on each worker's working folder."""
    names = [os.path.basename(path) for path in paths]
    if len(set(names)) != len(names):
        raise ValueError("input files with the same name would write the same output file")
    absolute_only([*paths, out_dir])
    check_workers(client)
    targets = [os.path.join(out_dir, name + ".qlv") for name in names]
    # Not pure: a file may have changed since a previous run.
    futures = client.map(compress_one, paths, targets, mode=mode, pure=False)
    distributed.wait(futures)
    results = [(target, outcome(future)) for target, future in zip(targets, futures)]
    cleanup = client.submit(remove_leftovers, out_dir, [os.path.basename(target) for target in targets], pure=False)
    distributed.wait(cleanup)  # best effort: its failure changes no file's outcome
    return results


def absolute_only(paths):
    """Refuses relative paths: they would depend on each worker's working folder."""
    relative = [path for path in paths if not os.path.isabs(path)]
    if relative:
        raise ValueError(f"paths must be absolute as the workers see them, not {relative[0]!r}")


def outcome(future):
    """The result of a finished future, or the exception that ended it:
    its own, KilledWorker for a task lost with its workers, CancelledError."""
    if future.status == "finished":
        return future.result()
    if future.status == "cancelled":
        return concurrent.futures.CancelledError("task cancelled")
    return future.exception()


def describe(error):
    if isinstance(error, KilledWorker):
        return "its worker died on every try (out of memory? see --memory-limit)"
    if isinstance(error, OSError) and error.strerror:
        return f"{error.strerror}: {error.filename}" if error.filename else error.strerror
    return f"{type(error).__name__}: {error}"


def local_cluster(mode, workers, memory_limit):
    """A LocalCluster bounded by memory as qlv bounds its worker processes."""
    from quillorant import pool

    if memory_limit is None:
        memory_limit = int(pool.PEAK_MEMORY[mode]) + WORKER_HEADROOM
    if workers is None:
        workers = pool.default_jobs(mode)
        available = pool.available_memory()
        if available is not None:
            workers = max(1, min(workers, available // memory_limit))
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    memory_limit=memory_limit, dashboard_address=None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?")
    parser.add_argument("files", nargs="*")
    parser.add_argument("--mode", default="fast", choices=["fast", "balanced", "max"])
    parser.add_argument("--read", metavar="FILE.qlv", help="read one .qlv file, one task per group of its members")
    parser.add_argument("--field", help="with --read: count the values of this top-level field of each line")
    parser.add_argument("--tasks", type=int, help="with --read: groups of members (default: 4 per worker)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler; paths are then the workers'")
    parser.add_argument("--workers", type=int, help="LocalCluster worker processes (default: bounded by memory)")
    parser.add_argument("--memory-limit", type=int, help="LocalCluster bytes per worker (default: the mode's peak)")
    args = parser.parse_args()
    if args.read is not None and args.out_dir is not None:
        parser.error("--read takes no OUT_DIR or FILE")
    if args.read is None and not args.files:
        parser.error("OUT_DIR and at least one FILE are required")
    if args.tasks is not None and args.tasks < 1:
        parser.error("--tasks must be 1 or more")
    paths, out_dir, mode = args.files, args.out_dir, args.mode
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(distributed.Client(args.scheduler))
        else:
            # Same machine: the client's working folder is the workers'.
            if args.read is not None:
                args.read = os.path.abspath(args.read)
                try:
                    mode = mode_of(args.read)  # what its decoding holds sizes the cluster
                except (OSError, ValueError) as error:
                    print(f"dask_compress: {args.read}: {describe(error)}", file=sys.stderr)
                    return 1
            else:
                paths, out_dir = [os.path.abspath(path) for path in paths], os.path.abspath(out_dir)
            cluster = stack.enter_context(local_cluster(mode, args.workers, args.memory_limit))
            client = stack.enter_context(distributed.Client(cluster))
        try:
            if args.read is not None:
                return print_counts(client, args.read, args.tasks, args.field)
            results = compress_files(client, paths, out_dir, mode)
        except (ValueError, ClusterNotReady) as error:
            print(f"dask_compress: {error}", file=sys.stderr)
            return 2
    failed = 0
    for path, (target, result) in zip(args.files, results):
        if isinstance(result, BaseException):
            failed += 1
            print(f"{path}: failed: {describe(result)}", file=sys.stderr)
        else:
            print(f"{path} -> {target} ({result[0]} -> {result[1]} bytes)")
    if failed:
        print(f"dask_compress: {failed} of {len(results)} files failed", file=sys.stderr)
    return 1 if failed else 0


def print_counts(client, path, tasks, field):
    """--read: the counts of `path`, or its first task's error (status 1)."""
    absolute_only([path])
    try:
        lines, size, values = read_file(client, path, tasks, field)
    except ClusterNotReady:
        raise
    except Exception as error:  # a task's own error, raised again here by gather
        print(f"dask_compress: {path}: {describe(error)}", file=sys.stderr)
        return 1
    print(f"{path}: {lines} lines, {size} bytes")
    for value, count in sorted((values or {}).items(), key=lambda item: (-item[1], item[0])):
        print(f"{count}\t{value}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # the LocalCluster's workers are ended by then
        print("dask_compress: interrupted", file=sys.stderr)
        sys.exit(130)
