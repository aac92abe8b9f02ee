"""Compress many files on a Dask cluster with quillorant, one task per file.

    python3 examples/dask_compress.py OUT_DIR FILE... [--mode max]
        [--scheduler tcp://HOST:8786 | --workers N] [--memory-limit BYTES]

A call is a pure function of its input and keeps no state, so the cluster's
own scheduler spreads the files: each task runs quillorant.compress_file on
one file, which writes NAME.qlv into OUT_DIR through a temporary file beside
it, synced and then renamed. A task that fails, is cancelled or dies with its
worker leaves no .qlv behind (nor changes one already there). Every file's
outcome is printed, in the order given; the exit status is 1 when any file
failed, 2 when the cluster cannot run the work at all.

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
import concurrent.futures
import contextlib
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


def remove_leftovers(target):
    """A task, on a worker, for a file whose task died with its worker: that
    worker could not remove its temporary file (named by quillorant's file
    functions ".NAME.qlv.XXXXXXXX.tmp", beside the target). A second run
    writing the same output at the same time would lose its own: runs on one
    folder go one after the other."""
    folder, name = os.path.split(target)
    prefix = f".{name[:200]}."
    try:
        entries = os.listdir(folder)
    except FileNotFoundError:  # the worker died before making the folder
        return
    for entry in entries:
        middle = entry[len(prefix):-len(".tmp")]
        if entry.startswith(prefix) and entry.endswith(".tmp") and len(middle) == 8 \
                and all(digit in "0123456789abcdef" for digit in middle):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, entry))


def import_check():
    """Run on each worker before the tasks: the version of the quillorant it imports."""
    import quillorant

    return quillorant.__version__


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
    relative = [path for path in [*paths, out_dir] if not os.path.isabs(path)]
    if relative:
        raise ValueError(f"paths must be absolute as the workers see them, not {relative[0]!r}")
    check_workers(client)
    targets = [os.path.join(out_dir, name + ".qlv") for name in names]
    # Not pure: a file may have changed since a previous run.
    futures = client.map(compress_one, paths, targets, mode=mode, pure=False)
    distributed.wait(futures)
    results = [(target, outcome(future)) for target, future in zip(targets, futures)]
    lost = [target for target, result in results if isinstance(result, KilledWorker)]
    if lost:
        distributed.wait(client.map(remove_leftovers, lost, pure=False))
    return results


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
    parser.add_argument("out_dir")
    parser.add_argument("files", nargs="+")
    parser.add_argument("--mode", default="fast", choices=["fast", "balanced", "max"])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler; paths are then the workers'")
    parser.add_argument("--workers", type=int, help="LocalCluster worker processes (default: bounded by memory)")
    parser.add_argument("--memory-limit", type=int, help="LocalCluster bytes per worker (default: the mode's peak)")
    args = parser.parse_args()
    paths, out_dir = args.files, args.out_dir
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            client = stack.enter_context(distributed.Client(args.scheduler))
        else:
            # Same machine: the client's working folder is the workers'.
            paths, out_dir = [os.path.abspath(path) for path in paths], os.path.abspath(out_dir)
            cluster = stack.enter_context(local_cluster(args.mode, args.workers, args.memory_limit))
            client = stack.enter_context(distributed.Client(cluster))
        try:
            results = compress_files(client, paths, out_dir, args.mode)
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


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # the LocalCluster's workers are ended by then
        print("dask_compress: interrupted", file=sys.stderr)
        sys.exit(130)
