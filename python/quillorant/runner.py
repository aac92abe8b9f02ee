"""Runs the files of one qlv command in a pool of worker processes.

Every coding call runs in a worker, also with one job: the call cannot be
interrupted inside the engine, but its process can be killed, so Ctrl-C
stops the run at once. The parent owns every output's temporary file and
its rename; interrupted or failed files lose only their temporary file.
Signals reach the parent only while it waits for its workers, so its own
bookkeeping is never cut in half.

A parent killed outright (SIGKILL) cannot clean up: its workers then die with
it (the parent-death signal, and no pipe end of the parent kept open in a
worker), and a small janitor process, which learns the name of every
temporary file before it exists, removes what is left.
"""

from __future__ import annotations

import collections
import errno
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Deque, Dict, List, Optional, Set, Tuple

import _quillorant

if TYPE_CHECKING:
    from _quillorant import _Format, _Mode

from quillorant import files, header
from quillorant.pool import become, describe_exit, worker_signals
from quillorant.progress import EngineOutput, Progress, human

EXIT_FAILED = 1
EXIT_INTERRUPTED = 130
# The status of a process killed by SIGPIPE: the reader of standard output
# left, and the command ends as quietly as zstd, xz and gzip do.
EXIT_READER_LEFT = 128 + signal.SIGPIPE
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
    regular: bool = True  # False: a FIFO or pipe, read as standard input is


@dataclass
class Settings:
    mode: _Mode = "fast"  # the command's choices are the module's words
    format: _Format = "auto"
    level: Optional[int] = None
    force: bool = False
    remove_source: bool = False
    quiet: bool = False
    verbose: bool = False
    jobs: int = 1


# (ok, input size, output size, output bytes for standard output, reason)
Result = Tuple[bool, int, int, Optional[bytes], str]


class Stopped(Exception):
    """Ends the run: `reason` is printed unless it is empty."""

    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status


class Janitor:
    """A process that outlives the parent by a moment. The parent tells it
    every temporary file's name before the file exists and once the name is
    given up; when the parent's end of the pipe closes (the parent exited or
    was killed), it removes the names still announced. A normal end
    announces none."""

    def __init__(self) -> None:
        read_end, self.pipe = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # pragma: no cover - runs in the child
            status = 0
            try:
                become(b"qlv-janitor", die_with_parent=False)
                os.close(self.pipe)
                _sweep(read_end)
            except BaseException:
                status = 1
            os._exit(status)
        os.close(read_end)

    def announce(self, path: str, live: bool) -> None:
        # One write of a short record is atomic on a pipe, so a parent killed
        # halfway leaves no half record.
        files.write_all(self.pipe, (b"+" if live else b"-") + os.fsencode(path) + b"\0")

    def close(self) -> None:
        os.close(self.pipe)
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass


def _sweep(read_end: int) -> None:
    # Signals meant for the command (Ctrl-C to the process group, SIGTERM)
    # must not end the janitor first: the pipe alone decides.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(number, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    # Standard output stays open only as long as its real writers do.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    announced: Set[bytes] = set()
    pending = b""
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        records = (pending + chunk).split(b"\0")
        pending = records.pop()
        for record in records:
            (announced.add if record[:1] == b"+" else announced.discard)(record[1:])
    for path in announced:
        try:
            os.unlink(path)
        except OSError:
            pass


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
    except ValueError as error:
        # The module says what failed inside; the header often says more plainly why.
        reason = header.problem(data) if task.operation != "compress" else None
        return False, 0, 0, None, reason or files.describe(error)
    except (OSError, MemoryError, TypeError, OverflowError) as error:
        return False, 0, 0, None, files.describe(error)
    if task.operation == "test" or task.temp is None:
        return True, len(data), len(output), None if task.operation == "test" else output, ""
    try:
        files.write_complete(task.temp, output, task.metadata)
    except OSError as error:
        return False, 0, 0, None, f"cannot write {files.shown(task.target or '')}: {files.describe(error)}"
    return True, len(data), len(output), None, ""


def _serve(connection: Any, error_pipe: int, settings: Settings, stdin: Optional[bytes], parent: int,
           inherited: List[int]) -> None:
    become(b"qlv-worker", die_with_parent=True)
    if os.getppid() != parent:  # it died before the request: no one would ask
        return
    # The parent's ends of its pipes: held here, they would keep this worker
    # and the others from seeing the parent go.
    for fd in inherited:
        try:
            os.close(fd)
        except OSError:
            pass
    worker_signals()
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
    def __init__(self, context: Any, settings: Settings, stdin: Optional[bytes], inherited: List[int]) -> None:
        self.connection, child_end = context.Pipe()
        self.errors, error_pipe = os.pipe()
        os.set_blocking(self.errors, False)
        inherited = inherited + [self.connection.fileno(), self.errors]
        self.process = context.Process(target=_serve, daemon=True,
                                       args=(child_end, error_pipe, settings, stdin, os.getpid(), inherited))
        self.process.start()
        os.close(error_pipe)
        child_end.close()
        self.engine = EngineOutput()
        self.task: Optional[Task] = None

    def parent_ends(self) -> List[int]:
        return [self.connection.fileno(), self.errors, self.process.sentinel]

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


class Run:
    def __init__(self, tasks: List[Task], settings: Settings, progress: Progress) -> None:
        self.queue: Deque[Task] = collections.deque(tasks)
        self.settings = settings
        self.progress = progress
        self.failed = 0
        self.removed = 0  # sources removed by --rm
        self.context = multiprocessing.get_context("fork")
        self.workers: List[Worker] = []
        self.janitor: Optional[Janitor] = None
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
        self.drop_temp(task)
        self.progress.message(f"qlv: {task.name}: {reason}")
        self.progress.failed(task.index, task.size)
        if task.index in self.stdout_ready or task.index in self.stdout_order:
            self.stdout_ready[task.index] = None
        self.flush_stdout()

    def summary(self, task: Task, size_in: int, size_out: int) -> None:
        """-v: one line per file on standard error, as zstd -v writes it."""
        if not self.settings.verbose:
            return
        where = "stdout" if task.target is None else files.shown(task.target)
        if task.operation == "compress":
            share = f"{100 * size_out / size_in:.2f}%" if size_in else "-"
            text = f"{task.name} : {share} ({human(size_in)} => {human(size_out)}, {where})"
        elif task.operation == "decompress":
            text = f"{task.name} : {human(size_out)} ({human(size_in)} => {human(size_out)}, {where})"
        else:
            text = f"{task.name} : ok ({human(size_in)} => {human(size_out)})"
        self.progress.message(text)

    # -- the parent's side of one file

    def drop_temp(self, task: Task) -> None:
        if task.temp is not None:
            files.remove_quietly(task.temp)
            if self.janitor is not None:
                self.janitor.announce(task.temp, False)
            task.temp = None

    def prepare(self, task: Task) -> bool:
        """Checks a file and makes its temporary output before a worker gets it."""
        if task.source is not None:
            try:
                task.metadata, size = files.source_metadata(task.source)
            except OSError as error:
                self.fail(task, files.describe(error))
                return False
            task.regular = size is not None
            task.size = size or 0
        else:
            task.size = len(task.data or b"")
            task.metadata = (files.default_permissions(), None)
        if task.target is None or task.operation == "test":
            return True
        target = files.shown(task.target)
        if os.path.isdir(task.target):
            self.fail(task, f"{target} is a folder (-o names a file)")
            return False
        if os.path.lexists(task.target):
            if task.source is not None and os.path.exists(task.target) and os.path.samefile(task.source,
                                                                                             task.target):
                self.fail(task, "the output would replace the input")
                return False
            if not self.settings.force:
                self.fail(task, f"{target} already exists (-f overwrites it)")
                return False
        try:
            task.temp = files.create_temp(task.target, self.janitor.announce if self.janitor else None)
        except OSError as error:
            self.fail(task, f"cannot write {target}: {files.describe(error)}")
            return False
        return True

    def finish(self, task: Task, result: Result) -> None:
        ok, size_in, size_out, output, reason = result
        if not ok:
            self.fail(task, reason)
            return
        if task.temp is None:
            if task.operation != "test":
                self.stdout_ready[task.index] = output
                self.flush_stdout()
        else:
            assert task.target is not None
            target = files.shown(task.target)
            try:
                written = files.identity(task.temp)
                files.commit(task.temp, task.target, self.settings.force)
            except FileExistsError:
                self.fail(task, f"{target} already exists (-f overwrites it)")
                return
            except OSError as error:
                self.fail(task, f"cannot write {target}: {files.describe(error)}")
                return
            if self.janitor is not None:
                self.janitor.announce(task.temp, False)
            task.temp = None
            # A FIFO or a pipe is not a file to remove.
            if self.settings.remove_source and task.source is not None and task.regular:
                try:
                    files.remove_source(task.source, task.target, written)
                except OSError as error:
                    self.fail(task, f"output written, source kept: {files.describe(error)}")
                    return
                self.removed += 1
        self.summary(task, size_in, size_out)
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
                if error.errno == errno.EPIPE:
                    raise Stopped(EXIT_READER_LEFT, "") from None
                raise Stopped(EXIT_FAILED, f"standard output: {files.describe(error)}") from None
            finally:
                signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    # -- the loop

    def start_worker(self) -> Worker:
        inherited = [fd for worker in self.workers for fd in worker.parent_ends()]
        if self.janitor is not None:
            inherited.append(self.janitor.pipe)
        worker = Worker(self.context, self.settings, self.stdin, inherited)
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
                    self.drop_temp(task)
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
            self.fail(worker.task, describe_exit(worker.process.exitcode))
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
                self.drop_temp(worker.task)
        self.workers = []

    def interrupted(self) -> str:
        kept = ("every source is kept" if not self.removed else
                "the source of the finished file was removed (--rm), every other is kept" if self.removed == 1 else
                f"the sources of the {self.removed} finished files were removed (--rm), every other is kept")
        return f"the outputs in progress were removed, {kept}"

    def execute(self) -> int:
        previous_mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        # SIGTERM and SIGHUP (a closed terminal) stop the run as Ctrl-C does,
        # unless they were ignored (nohup).
        previous = {number: signal.getsignal(number) for number in (signal.SIGTERM, signal.SIGHUP)}
        for number, handler in previous.items():
            if handler is not signal.SIG_IGN:
                signal.signal(number, _raise_stopped)
        status = 0
        try:
            self.janitor = Janitor()
            for _ in range(max(1, min(self.settings.jobs, len(self.queue)))):
                self.start_worker()
            while self.queue or any(worker.task is not None for worker in self.workers):
                self.step()
        except KeyboardInterrupt:
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            self.abandon()
            self.progress.close()
            self.progress.message(f"qlv: interrupted; {self.interrupted()}")
            status = EXIT_INTERRUPTED
        except (Stopped, OSError) as stop:  # OSError: a worker could not be started
            signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            self.abandon()
            self.progress.close()
            if isinstance(stop, Stopped):
                status = stop.status
                if stop.status in (128 + signal.SIGTERM, 128 + signal.SIGHUP):
                    self.progress.message(f"qlv: {stop}; {self.interrupted()}")
                elif str(stop):
                    self.progress.message(f"qlv: {stop}")
            else:
                status = EXIT_FAILED
                self.progress.message(f"qlv: cannot go on: {files.describe(stop)}")
        except BaseException:
            self.abandon()
            raise
        finally:
            for worker in self.workers:
                worker.close(kill=False)
            if self.janitor is not None:
                self.janitor.close()
                self.janitor = None
            for number, handler in previous.items():
                signal.signal(number, handler)
            signal.pthread_sigmask(signal.SIG_SETMASK, previous_mask)
        self.progress.close()
        return status or (EXIT_FAILED if self.failed else 0)


def _raise_stopped(signum: int, frame: Any) -> None:
    raise Stopped(128 + signum, f"stopped by {signal.Signals(signum).name}")
