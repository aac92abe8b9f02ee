"""Long calls in worker processes, so that Ctrl-C reaches the caller at once.

A call of `_quillorant` holds the interpreter lock until it returns, and a
"max" call on a few MB takes seconds: KeyboardInterrupt waits for it, in a
thread as in the main thread. `Pool` runs the calls in worker processes
instead and waits for them in a way that a signal interrupts: on Ctrl-C (or
any exception, or a generator the caller abandons) it kills its workers and
the exception reaches the caller within milliseconds. No worker outlives the
caller's process: each asks the kernel to be killed when its parent dies.

    with quillorant.Pool() as pool:
        for container in pool.compress(slices, mode="max"):
            ...
        for source, error in pool.compress_files(pairs, mode="max"):
            ...

Results come back in the order of the inputs, whatever order the workers
finish in, and at most two calls per worker are in flight, so memory stays
bounded by the number of workers, not by the number of inputs. File work
(reading inputs, writing outputs through a temporary file) happens in the
calling process, so an interruption never leaves a partial output.
"""

from __future__ import annotations

import ctypes
import multiprocessing
import multiprocessing.connection
import os
import queue
import signal
import sys
import threading
import types
from types import TracebackType
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, SupportsIndex, Tuple

from quillorant._types import BytesLike, Format, Mode, PathLike

GIB = 1 << 30
# Peak resident memory of one call, which bounds the default number of
# workers: "max" and "balanced" at 1 MB and more (README, "Speed and
# memory"); "fast" stays far below. Decoding counts as "max": a container's
# mode is not known before it is read.
PEAK_MEMORY = {"max": 1.1 * GIB, "balanced": 0.8 * GIB, "fast": 0.1 * GIB}
# Calls in flight per worker, counting results that wait for an earlier one.
# A worker gets a call only when it has none: with a second one queued, the
# caller and the worker could each block sending the other more than a pipe
# holds, and neither would read.
IN_FLIGHT = 2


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


def default_jobs(mode: str, decoding: bool = False) -> int:
    """Every core, fewer where the calls' peak memory would pass the available
    memory."""
    peak = PEAK_MEMORY["max" if decoding else mode.lower()]
    memory = available_memory()
    count = cores()
    if memory is not None:
        count = min(count, int(memory // peak))
    return max(1, count)


def _prctl(option: int, value: Any) -> None:
    """Linux's prctl; elsewhere nothing."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def become(name: bytes, die_with_parent: bool) -> None:
    """Names this process for ps and top (qlv-worker, qlv-janitor) and, for a
    worker, asks the kernel to kill it when its parent dies."""
    _prctl(15, ctypes.c_char_p(name))  # PR_SET_NAME
    if die_with_parent:
        _prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def worker_signals() -> None:
    """The terminal's Ctrl-C reaches the whole process group: the parent
    alone decides, and kills the workers."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)


def _call(name: str, arguments: Tuple[Any, ...]) -> Any:
    import quillorant

    if name == "compress":
        return quillorant.compress(*arguments)
    return quillorant.decompress(*arguments)


def _serve(connection: Any, parent: int) -> None:
    become(b"qlv-worker", die_with_parent=True)
    if os.getppid() != parent:  # it died before the request: no one would ask
        return
    worker_signals()
    while True:
        try:
            request = connection.recv()
        except (EOFError, OSError):
            return
        if request is None:
            return
        index, name, arguments = request
        try:
            reply = (index, True, _call(name, arguments))
        except Exception as error:  # sent back and raised in the caller
            reply = (index, False, error)
        connection.send(reply)


class WorkerDied(ChildProcessError):
    """A worker process ended during a call (killed for memory, say)."""


# The kernel's parent-death signal follows the thread that started a child,
# not its process: a worker started by another thread of the caller would be
# killed when that thread ends, while the pool lives on. Workers are started
# by the main thread itself, and otherwise by one thread that lasts as long
# as the process (it only waits for requests); it is made again in a child
# of os.fork, which has no threads.
_starter: Optional[Tuple[int, "queue.SimpleQueue[Any]"]] = None
_starter_lock = threading.Lock()


def _forget_starter() -> None:
    global _starter, _starter_lock
    _starter, _starter_lock = None, threading.Lock()


os.register_at_fork(after_in_child=_forget_starter)


def _launch(process: Any) -> None:
    """Starts a worker without the caller's __main__. The "spawn" method
    would run the caller's script again in every worker, its side effects
    included (and fail there without an `if __name__ == "__main__":`
    guard), while a worker needs nothing but this package."""
    main = sys.modules.get("__main__")
    sys.modules["__main__"] = types.ModuleType("__main__")
    try:
        process.start()
    finally:
        if main is not None:
            sys.modules["__main__"] = main


def _start_forever(requests: "queue.SimpleQueue[Any]") -> None:
    while True:
        process, done = requests.get()
        try:
            _launch(process)
            done.put(None)
        except BaseException as error:
            done.put(error)


def _start(process: Any) -> None:
    """Starts `process` from the starter thread; its errors are raised here."""
    global _starter
    if threading.current_thread() is threading.main_thread() or sys.is_finalizing():
        # At exit no thread can start or run any more; the process ends anyway.
        _launch(process)
        return
    with _starter_lock:
        if _starter is None or _starter[0] != os.getpid():
            requests: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
            threading.Thread(target=_start_forever, args=(requests,), name="quillorant-starter", daemon=True).start()
            _starter = (os.getpid(), requests)
        requests = _starter[1]
    done: "queue.SimpleQueue[Optional[BaseException]]" = queue.SimpleQueue()
    requests.put((process, done))
    error = done.get()
    if error is not None:
        raise error


class _Worker:
    def __init__(self, context: Any) -> None:
        self.connection, child_end = context.Pipe()
        self.process = context.Process(target=_serve, args=(child_end, os.getpid()), daemon=True)
        try:
            _start(self.process)
        except BaseException:
            self.connection.close()
            raise
        finally:
            child_end.close()
        self.busy: List[int] = []  # indexes of the calls sent, in order

    def kill(self) -> None:
        self.process.kill()
        self.process.join()
        self.connection.close()

    def stop(self) -> None:
        try:
            self.connection.send(None)
        except OSError:
            pass
        self.process.join(1)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.connection.close()


def describe_exit(code: Optional[int]) -> str:
    """Why a worker process ended, from its exit code."""
    if code is not None and code < 0:
        name = signal.Signals(-code).name
        return f"worker process killed by {name}" + (" (out of memory?)" if name == "SIGKILL" else "")
    return f"worker process exited with status {code}"


class Pool:
    """Worker processes for the package's compress and decompress.

    `jobs`: the number of workers (default: one per core, fewer where that
    many calls at the peak memory of `mode` would pass the available memory).
    Workers start with the first call and are new interpreters (the "spawn"
    start method), so a pool is safe in a program with threads. Use it as a
    context manager, or call close()."""

    def __init__(self, jobs: Optional[int] = None, mode: Mode = "max") -> None:
        if jobs is not None and jobs < 1:
            raise ValueError(f"jobs must be 1 or more, not {jobs}")
        self.jobs = jobs or default_jobs(mode)
        self.context = multiprocessing.get_context("spawn")
        self.workers: List[_Worker] = []
        self.running = False  # a sequence of calls is under way

    def __enter__(self) -> "Pool":
        return self

    def __exit__(self, kind: Optional[type], value: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        if value is None:
            self.close()
        else:
            self.terminate()

    def close(self) -> None:
        """Ends the workers once they are idle."""
        for worker in self.workers:
            worker.stop()
        self.workers = []

    def terminate(self) -> None:
        """Kills the workers at once; calls in flight are lost."""
        for worker in self.workers:
            worker.kill()
        self.workers = []

    def compress(self, inputs: Iterable[BytesLike], mode: Mode = "fast", format: Format = "auto",
                 level: Optional[SupportsIndex] = None) -> Iterator[bytes]:
        """quillorant.compress of each input, in order."""
        return self._run("compress", ((_own(data), mode, format, level) for data in inputs))

    def decompress(self, inputs: Iterable[BytesLike]) -> Iterator[bytes]:
        """quillorant.decompress of each input, in order (QlvError for damaged data)."""
        return self._run("decompress", ((_own(data),) for data in inputs))

    def compress_files(self, pairs: Iterable[Tuple[PathLike, PathLike]], mode: Mode = "fast",
                       format: Format = "auto", level: Optional[SupportsIndex] = None
                       ) -> Iterator[Tuple[PathLike, Optional[Exception]]]:
        """quillorant.compress_file for each (input, output) pair: yields each
        input with None, or with the exception that failed it, in order; a
        failure does not stop the others."""
        from quillorant import _files_api

        _files_api._check_arguments(mode, format, level)
        return self._files(pairs, lambda data: ("compress", (data, mode, format, level)))

    def decompress_files(self, pairs: Iterable[Tuple[PathLike, PathLike]]
                         ) -> Iterator[Tuple[PathLike, Optional[Exception]]]:
        """quillorant.decompress_file for each (input, output) pair, as compress_files."""
        return self._files(pairs, lambda data: ("decompress", (data,)))

    # -- the machinery

    def _files(self, pairs: Iterable[Tuple[PathLike, PathLike]],
               request: Callable[[bytes], Tuple[str, Tuple[Any, ...]]]
               ) -> Iterator[Tuple[PathLike, Optional[Exception]]]:
        from quillorant import _files_api

        pending: List[Tuple[PathLike, PathLike, Optional[Exception]]] = []

        def requests() -> Iterator[Tuple[str, Tuple[Any, ...]]]:
            for source, target in pairs:
                try:
                    data = _files_api._read(_files_api._native(source), source)
                except OSError as error:
                    pending.append((source, target, error))
                    yield "skip", ()
                    continue
                pending.append((source, target, None))
                yield request(data)

        for outcome in self._calls(requests()):
            source, target, failure = pending.pop(0)
            if failure is None:
                ok, value = outcome
                if ok:
                    try:
                        _files_api._write(_files_api._native(target), target, value)
                    except OSError as error:
                        failure = error
                else:
                    failure = value
            yield source, failure

    def _run(self, name: str, arguments: Iterable[Tuple[Any, ...]]) -> Iterator[Any]:
        for ok, value in self._calls((name, item) for item in arguments):
            if not ok:
                raise value
            yield value

    def _calls(self, requests: Iterable[Tuple[str, Tuple[Any, ...]]]) -> Iterator[Tuple[bool, Any]]:
        """(ok, result or exception) of each request, in order. A request
        named "skip" is not sent and yields (True, None)."""
        if self.running:
            raise RuntimeError("a Pool runs one sequence of calls at a time: finish the first (list() it) "
                               "before starting another")
        self.running = True
        source = iter(requests)
        results: Dict[int, Tuple[bool, Any]] = {}
        sent = handed = 0
        exhausted = False
        try:
            while True:
                while not exhausted and sent - handed < self.jobs * IN_FLIGHT:
                    worker = self._idle()
                    if worker is None:
                        break
                    try:
                        name, arguments = next(source)
                    except StopIteration:
                        exhausted = True
                        break
                    if name == "skip":
                        results[sent] = (True, None)
                    else:
                        worker.connection.send((sent, name, arguments))
                        worker.busy.append(sent)
                    sent += 1
                if handed in results:
                    outcome = results.pop(handed)
                    handed += 1
                    yield outcome
                    continue
                if exhausted and handed == sent:
                    return
                self._receive(results)
        except BaseException:
            # Ctrl-C, an abandoned generator, a failed send: no worker may go
            # on coding what nobody will read.
            self.terminate()
            raise
        finally:
            self.running = False

    def _idle(self) -> Optional[_Worker]:
        """A worker with no call, started if need be; None when all are busy."""
        while len(self.workers) < self.jobs:
            self.workers.append(_Worker(self.context))
        return next((worker for worker in self.workers if not worker.busy), None)

    def _receive(self, results: Dict[int, Tuple[bool, Any]]) -> None:
        waiting: List[Any] = []
        for worker in self.workers:
            if worker.busy:
                waiting += [worker.connection, worker.process.sentinel]
        ready = multiprocessing.connection.wait(waiting)
        for worker in list(self.workers):
            if worker.connection in ready:
                try:
                    index, ok, value = worker.connection.recv()
                except (EOFError, OSError):
                    self._lost(worker, results)
                    continue
                worker.busy.remove(index)
                results[index] = (ok, value)
            elif worker.process.sentinel in ready and worker.busy:
                self._lost(worker, results)

    def _lost(self, worker: _Worker, results: Dict[int, Tuple[bool, Any]]) -> None:
        worker.process.join()
        error = WorkerDied(describe_exit(worker.process.exitcode))
        for index in worker.busy:
            results[index] = (False, error)
        worker.kill()
        self.workers.remove(worker)


def _own(data: BytesLike) -> bytes:
    """A picklable copy of any buffer (an mmap, an array) for the worker."""
    if type(data) is bytes:
        return data
    with memoryview(data) as view:
        return view.tobytes()
