"""Runs the files of one qlv command in a pool of worker processes.

Every coding call runs in a worker, also with one job: the call cannot be
interrupted inside the engine, but its process can be killed, so Ctrl-C
stops the run at once. The parent owns every output's temporary file and
its rename; interrupted or failed files lose only their temporary file.
Signals reach the parent only while it waits for its workers, so its own
bookkeeping is never cut in half.
"""

from __future__ import annotations

import collections
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Deque, Dict, List, Optional, Tuple

import _quillorant

if TYPE_CHECKING:
    from _quillorant import _Format, _Mode

from quillorant import files
from quillorant.progress import EngineOutput, Progress

EXIT_FAILED = 1
EXIT_INTERRUPTED = 130
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
TICK_SECONDS = 0.2


@dataclass
class Task:
    name: str  # as printed in messages
    operation: str  # "compress", "decompress" or "test"
    source: Optional[str]  # None: `data` holds standard input
    target: Optional[str]  # None: standard output ("test": nothing)
    data: Optional[bytes] = None
    size: int = 0
    metadata: Optional[files.Metadata] = None
    temp: Optional[str] = None
    index: int = 0


@dataclass
class Settings:
    mode: _Mode = "fast"  # the command's choices are the module's words
    format: _Format = "auto"
    level: Optional[int] = None
    force: bool = False
    remove_source: bool = False
    quiet: bool = False
    jobs: int = 1


# (ok, input size, output size, output bytes for standard output, reason)
Result = Tuple[bool, int, int, Optional[bytes], str]


class Stopped(Exception):
    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status


def perform(task: Task, settings: Settings) -> Result:
    """One file, in a worker: read, code, write the temporary file."""
    try:
        if task.source is None:
            data = task.data or b""
        else:
            with open(task.source, "rb") as handle:
                data = handle.read()
        if task.operation == "compress":
            output = _quillorant.compress(data, settings.mode, settings.format, settings.level)
        else:
            output = _quillorant.decompress(data)
    except (OSError, ValueError, MemoryError, TypeError, OverflowError) as error:
        return False, 0, 0, None, files.describe(error)
    if task.operation == "test" or task.temp is None:
        return True, len(data), len(output), None if task.operation == "test" else output, ""
    try:
        files.write_complete(task.temp, output, task.metadata)
    except OSError as error:
        return False, 0, 0, None, f"cannot write {task.target}: {files.describe(error)}"
    return True, len(data), len(output), None, ""


def _serve(connection: Any, error_pipe: int, settings: Settings, stdin: Optional[bytes]) -> None:
    # The terminal's Ctrl-C reaches the whole process group: the parent alone
    # decides, and kills the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for number in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    # The engine writes its progress lines to fd 2; the parent reads them.
    os.dup2(error_pipe, 2)
    os.close(error_pipe)
    while True:
        try:
            task = connection.recv()
        except EOFError:
            return
        if task is None:
            return
        if task.source is None:
            task.data = stdin  # sent without it (Run.stdin)
        connection.send(perform(task, settings))


class Worker:
    def __init__(self, context: Any, settings: Settings, stdin: Optional[bytes]) -> None:
        self.connection, child_end = context.Pipe()
        self.errors, error_pipe = os.pipe()
        os.set_blocking(self.errors, False)
        self.process = context.Process(target=_serve, args=(child_end, error_pipe, settings, stdin),
                                      daemon=True)
        self.process.start()
        os.close(error_pipe)
        child_end.close()
        self.engine = EngineOutput()
        self.task: Optional[Task] = None

    def read_errors(self) -> Tuple[Optional[int], bytes]:
        """Everything the worker wrote to fd 2 so far."""
        percent, other = None, b""
        while True:
            try:
                chunk = os.read(self.errors, 65536)
            except BlockingIOError:
                break
            if not chunk:
                other += self.engine.flush()
                break
            latest, text = self.engine.feed(chunk)
            percent = latest if latest is not None else percent
            other += text
        return percent, other

    def close(self, kill: bool) -> None:
        if kill:
            self.process.kill()
        else:
            try:
                self.connection.send(None)
            except OSError:
                self.process.kill()
        self.process.join(1 if not kill else None)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.connection.close()
        os.close(self.errors)


def _describe_exit(code: Optional[int]) -> str:
    if code is not None and code < 0:
        name = signal.Signals(-code).name
        return f"worker process killed by {name}" + (" (out of memory?)" if name == "SIGKILL" else "")
    return f"worker process exited with status {code}"


class Run:
    def __init__(self, tasks: List[Task], settings: Settings, progress: Progress) -> None:
        self.queue: Deque[Task] = collections.deque(tasks)
        self.settings = settings
        self.progress = progress
        self.failed = 0
        self.context = multiprocessing.get_context("fork")
        self.workers: List[Worker] = []
        # Read before any worker forks, so every worker already holds it: the
        # pipe carries the task without it, not a second copy of the input.
        self.stdin = next((task.data for task in tasks if task.source is None), None)
        # Outputs to standard output leave in the order of the inputs.
        self.stdout_order: Deque[int] = collections.deque(
            task.index for task in tasks if task.target is None and task.operation != "test")
        self.stdout_ready: Dict[int, Optional[bytes]] = {}

    # -- messages

    def fail(self, task: Task, reason: str) -> None:
        self.failed += 1
        files.remove_quietly(task.temp)
        task.temp = None
        self.progress.message(f"qlv: {task.name}: {reason}")
        self.progress.failed(task.index, task.size)
        if task.index in self.stdout_ready or task.index in self.stdout_order:
            self.stdout_ready[task.index] = None
        self.flush_stdout()

    # -- the parent's side of one file

    def prepare(self, task: Task) -> bool:
        """Checks a file and makes its temporary output before a worker gets it."""
        if task.source is not None:
            try:
                task.metadata, task.size = files.source_metadata(task.source)
            except OSError as error:
                self.fail(task, files.describe(error))
                return False
        else:
            task.size = len(task.data or b"")
            task.metadata = (files.default_permissions(), None)
        if task.target is None or task.operation == "test":
            return True
        if os.path.lexists(task.target):
            if task.source is not None and os.path.exists(task.target) and os.path.samefile(task.source,
                                                                                             task.target):
                self.fail(task, "the output would replace the input")
                return False
            if not self.settings.force:
                self.fail(task, f"{task.target} already exists (-f overwrites it)")
                return False
        try:
            task.temp = files.create_temp(task.target)
        except OSError as error:
            self.fail(task, f"cannot write {task.target}: {files.describe(error)}")
            return False
        return True

    def finish(self, task: Task, result: Result) -> None:
        ok, size_in, size_out, output, reason = result
        if not ok:
            self.fail(task, reason)
            return
        if task.operation == "test":
            if not self.settings.quiet:
                self.progress.report(f"{task.name}: ok, {size_in} -> {size_out} bytes")
        elif task.temp is None:
            self.stdout_ready[task.index] = output
            self.flush_stdout()
        else:
            assert task.target is not None
            try:
                files.commit(task.temp, task.target, self.settings.force)
            except FileExistsError:
                self.fail(task, f"{task.target} already exists (-f overwrites it)")
                return
            except OSError as error:
                self.fail(task, f"cannot write {task.target}: {files.describe(error)}")
                return
            task.temp = None
            if self.settings.remove_source and task.source is not None:
                try:
                    files.remove_source(task.source)
                except OSError as error:
                    self.fail(task, f"output written, source kept: {files.describe(error)}")
                    return
        self.progress.finished(task.index, size_in, size_out)

    def flush_stdout(self) -> None:
        while self.stdout_order and self.stdout_order[0] in self.stdout_ready:
            output = self.stdout_ready.pop(self.stdout_order.popleft())
            if output is None:
                continue
            # A reader that stops reading must not keep Ctrl-C out.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
            try:
                sys.stdout.flush()
                files.write_all(sys.stdout.fileno(), output)
            except OSError as error:
                # Nothing more can reach the reader, the interpreter's last
                # flush included.
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
                raise Stopped(EXIT_FAILED, f"standard output: {files.describe(error)}") from None
            finally:
                signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    # -- the loop

    def start_worker(self) -> Worker:
        worker = Worker(self.context, self.settings, self.stdin)
        self.workers.append(worker)
        return worker

    def dispatch(self) -> None:
        for worker in self.workers:
            while worker.task is None and self.queue:
                task = self.queue.popleft()
                if not self.prepare(task):
                    continue
                try:
                    worker.connection.send(replace(task, data=None))
                except OSError:  # a worker that died idle: its sentinel tells
                    files.remove_quietly(task.temp)
                    task.temp = None
                    self.queue.appendleft(task)
                    break
                worker.task = task
                self.progress.started(task.index, task.name, task.size)

    def collect(self, worker: Worker) -> None:
        percent, other = worker.read_errors()
        if other:
            self.progress.passthrough(other)
        if percent is not None and worker.task is not None:
            self.progress.percent(worker.task.index, percent)

    def step(self) -> None:
        self.dispatch()
        waiting: List[Any] = []
        for worker in self.workers:
            waiting += [worker.connection, worker.errors, worker.process.sentinel]
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        ready = multiprocessing.connection.wait(waiting, TICK_SECONDS)
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        for worker in list(self.workers):
            if worker.errors in ready:
                self.collect(worker)
            if worker.connection in ready and worker.task is not None:
                try:
                    result = worker.connection.recv()
                except (EOFError, OSError):
                    self.lost(worker)  # it died before answering
                    continue
                self.collect(worker)  # what it wrote before its answer
                task, worker.task = worker.task, None
                self.finish(task, result)
            elif worker.process.sentinel in ready:
                self.lost(worker)
        self.progress.refresh()

    def lost(self, worker: Worker) -> None:
        """A worker that died (killed for memory, say): its file fails, and a
        new worker takes its place while files remain."""
        worker.process.join()
        self.collect(worker)
        if worker.task is not None:
            self.fail(worker.task, _describe_exit(worker.process.exitcode))
            worker.task = None
        worker.close(kill=True)
        self.workers.remove(worker)
        if self.queue:
            self.start_worker()

    def abandon(self) -> None:
        """Stops every worker and removes the temporary files of their files."""
        for worker in self.workers:
            worker.process.kill()
        for worker in self.workers:
            worker.close(kill=True)
            if worker.task is not None:
                files.remove_quietly(worker.task.temp)
        self.workers = []

    def execute(self) -> int:
        previous_mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        # SIGTERM and SIGHUP (a closed terminal) stop the run as Ctrl-C does,
        # unless they were ignored (nohup).
        previous = {number: signal.getsignal(number) for number in (signal.SIGTERM, signal.SIGHUP)}
        for number, handler in previous.items():
            if handler is not signal.SIG_IGN:
                signal.signal(number, _raise_stopped)
        try:
            for _ in range(max(1, min(self.settings.jobs, len(self.queue)))):
                self.start_worker()
            while self.queue or any(worker.task is not None for worker in self.workers):
                self.step()
        except KeyboardInterrupt:
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            self.abandon()
            self.progress.close()
            print("qlv: interrupted; the outputs in progress were removed, every source is kept", file=sys.stderr)
            return EXIT_INTERRUPTED
        except (Stopped, OSError) as stop:  # OSError: a worker could not be started
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            self.abandon()
            self.progress.close()
            reason = str(stop) if isinstance(stop, Stopped) else f"cannot go on: {files.describe(stop)}"
            print(f"qlv: {reason}", file=sys.stderr)
            return stop.status if isinstance(stop, Stopped) else EXIT_FAILED
        except BaseException:
            self.abandon()
            raise
        finally:
            for worker in self.workers:
                worker.close(kill=False)
            for number, handler in previous.items():
                signal.signal(number, handler)
            signal.pthread_sigmask(signal.SIG_SETMASK, previous_mask)
        self.progress.close()
        return EXIT_FAILED if self.failed else 0


def _raise_stopped(signum: int, frame: Any) -> None:
    name = signal.Signals(signum).name
    raise Stopped(128 + signum, f"stopped by {name}; the outputs in progress were removed, every source is kept")
