"""Runs the files of one qlv command in a pool of worker processes.

The parent reads every input and writes every output; the workers only
code. An input larger than one slice is cut into slices (at line ends, see
quillorant.stream), each coded by whichever worker is free, and the parent
writes the members in order: the slices of one large file use every worker,
the bytes are the same for any number of workers, and memory holds a few
slices per worker, whatever the size of the input. Restoring reads member
after member the same way.

Every coding call runs in a worker, also with one job: the call cannot be
interrupted inside the engine, but its process can be killed, so Ctrl-C
stops the run at once. The parent owns every output's temporary file and
its rename; interrupted or failed files lose only their temporary file.
Signals reach the parent only while it waits (for its workers, its input or
its reader), so its own bookkeeping is never cut in half.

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
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, BinaryIO, Deque, Dict, Iterator, List, Optional, Set, Tuple

import _quillorant

if TYPE_CHECKING:
    from _quillorant import _Format, _Mode

from quillorant import files, header, stream
from quillorant.pool import become, describe_exit, worker_signals
from quillorant.progress import EngineOutput, Progress, human

EXIT_FAILED = 1
EXIT_INTERRUPTED = 130
# The status of a process killed by SIGPIPE: the reader of standard output
# left, and the command ends as quietly as zstd, xz and gzip do.
EXIT_READER_LEFT = 128 + signal.SIGPIPE
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
TICK_SECONDS = 0.2
# Calls in flight (sent, or coded and waiting for an earlier one to be
# written) per worker. A worker gets a call only when it has none: with a
# second one queued, parent and worker could each block sending the other
# a slice larger than the pipe holds, and neither would read.
IN_FLIGHT = 2


@dataclass
class Task:
    name: str  # as printed in messages
    operation: str  # "compress", "decompress" or "test"
    source: Optional[str]  # None: standard input
    target: Optional[str]  # None: standard output ("test": nothing)
    index: int = 0
    size: int = 0  # of the input, where known
    metadata: Optional[files.Metadata] = None
    temp: Optional[str] = None
    regular: bool = True  # False: a FIFO or pipe, read as standard input is
    special: bool = False  # the output is a device or a FIFO, written to directly
    # The run's state of the file.
    pieces: Optional[Iterator[Tuple[bytes, int]]] = None  # (what a call codes, its original size)
    handle: Optional[BinaryIO] = None
    out: Optional[BinaryIO] = None
    writer: Optional[stream.StreamWriter] = None
    sent: int = 0
    written: int = 0
    exhausted: bool = False
    failed: bool = False
    results: Dict[int, Tuple[bytes, int, int]] = field(default_factory=dict)  # seq -> (output, in, original)
    bytes_in: int = 0
    bytes_out: int = 0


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
    slice_size: int = stream.DEFAULT_SLICE_SIZES["fast"]


class Stopped(Exception):
    """Ends the run: `reason` is printed unless it is empty."""

    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status


class _signals_let_in:
    """Lets Ctrl-C, SIGTERM and SIGHUP in while the parent waits (for its
    workers, its input or its reader); they are held back otherwise."""

    def __enter__(self) -> None:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

    def __exit__(self, *exception: Any) -> None:
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


class StandardOutput:
    """Standard output for the outputs of the run, written whole, straight to
    fd 1. A reader that left ends the run as SIGPIPE would; any other
    failure ends it with one message."""

    def write(self, data: bytes) -> int:
        sys.stdout.flush()
        try:
            with _signals_let_in():  # a reader that stops reading must not keep Ctrl-C out
                files.write_all(sys.stdout.fileno(), data)
        except OSError as error:
            # Nothing more can reach the reader, the interpreter's last flush included.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            if error.errno == errno.EPIPE:
                raise Stopped(EXIT_READER_LEFT, "") from None
            raise Stopped(EXIT_FAILED, f"standard output: {files.describe(error)}") from None
        return len(data)

    def flush(self) -> None:
        pass


_STDOUT: Any = StandardOutput()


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


# A call: (task, seq, operation, data, original size) -> (task, seq, ok, output or reason)
Call = Tuple[int, int, str, bytes, int]


def perform(operation: str, data: bytes, settings: Settings) -> Tuple[bool, Any]:
    """One call, in a worker."""
    try:
        if operation == "compress":
            return True, _quillorant.compress(data, settings.mode, settings.format, settings.level)
        return True, _quillorant.decompress(data)
    except ValueError as error:
        # The module says what failed inside; the header often says more plainly why.
        reason = header.problem(data) if operation != "compress" else None
        return False, reason or files.describe(error)
    except (MemoryError, TypeError, OverflowError) as error:
        return False, files.describe(error)


def _serve(connection: Any, error_pipe: int, settings: Settings, parent: int, inherited: List[int]) -> None:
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
            call = connection.recv()
        except EOFError:
            return
        if call is None:
            return
        task, seq, operation, data, _ = call
        ok, value = perform(operation, data, settings)
        del data
        connection.send((task, seq, ok, value))


class Worker:
    def __init__(self, context: Any, settings: Settings, inherited: List[int]) -> None:
        self.connection, child_end = context.Pipe()
        self.errors, error_pipe = os.pipe()
        os.set_blocking(self.errors, False)
        inherited = inherited + [self.connection.fileno(), self.errors]
        self.process = context.Process(target=_serve, daemon=True,
                                       args=(child_end, error_pipe, settings, os.getpid(), inherited))
        self.process.start()
        os.close(error_pipe)
        child_end.close()
        self.engine = EngineOutput()
        self.calls: Deque[Call] = collections.deque()  # the call sent and not yet answered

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
        self.tasks = tasks
        self.waiting: Deque[Task] = collections.deque(tasks)  # not opened yet
        self.open: List[Task] = []  # opened, not yet complete, in order
        self.settings = settings
        self.progress = progress
        self.failed = 0
        self.removed = 0  # sources removed by --rm
        self.in_flight = 0  # calls sent or coded and not yet written
        self.context = multiprocessing.get_context("fork")
        self.workers: List[Worker] = []
        self.janitor: Optional[Janitor] = None

    # -- messages

    def fail(self, task: Task, reason: str) -> None:
        if task.failed:
            return
        task.failed = True
        self.failed += 1
        self.release(task)
        self.progress.message(f"qlv: {task.name}: {reason}")
        self.progress.failed(task.index, max(task.size - task.bytes_in, 0))
        if task.target is None:
            self.drain_next_on_stdout()

    def summary(self, task: Task) -> None:
        """-v: one line per file on standard error, as zstd -v writes it."""
        if not self.settings.verbose:
            return
        size_in, size_out = task.bytes_in, task.bytes_out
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
        if task.out is not None and task.out is not _STDOUT:
            try:
                task.out.close()
            except OSError:
                pass
        task.out = None
        if task.temp is not None:
            files.remove_quietly(task.temp)
            if self.janitor is not None:
                self.janitor.announce(task.temp, False)
            task.temp = None

    def release(self, task: Task) -> None:
        """Gives back what a failed or finished file holds: its input, its
        temporary output and the results it will never write."""
        self.in_flight -= len(task.results)
        task.results.clear()
        task.pieces = None
        if task.handle is not None and task.source is not None:
            task.handle.close()
        task.handle = None
        self.drop_temp(task)
        if task in self.open:
            self.open.remove(task)

    def prepare(self, task: Task) -> bool:
        """Checks a file, opens its input and makes its temporary output."""
        if task.source is not None:
            try:
                task.metadata, size = files.source_metadata(task.source)
            except OSError as error:
                self.fail(task, files.describe(error))
                return False
            task.regular = size is not None
            task.size = size or 0
        else:
            task.metadata = (files.default_permissions(), None)
        if task.target is not None and task.operation != "test":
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
                task.special = files.special_file(task.target)
                if task.special and self.settings.remove_source:
                    self.fail(task, f"{target} is not a regular file: --rm removes a source only once its "
                              f"output file is complete")
                    return False
        try:
            with _signals_let_in():  # opening a FIFO waits for its writer
                task.handle = sys.stdin.buffer if task.source is None else open(task.source, "rb")
        except OSError as error:
            self.fail(task, files.describe(error))
            return False
        if task.operation == "compress":
            task.pieces = ((piece, len(piece)) for piece in stream.slices(task.handle, self.settings.slice_size))
        else:
            task.pieces = ((member.data, member.original_size) for member in stream.iter_members(task.handle))
        if task.target is None:
            task.out = _STDOUT if task.operation != "test" else None
        else:
            target = files.shown(task.target)
            try:
                if task.special:
                    with _signals_let_in():  # opening a FIFO waits for its reader
                        task.out = files.open_special(task.target)
                    task.special = task.out is not None
                if not task.special:
                    task.temp = files.create_temp(task.target, self.janitor.announce if self.janitor else None)
                    task.out = open(task.temp, "wb")
            except OSError as error:
                self.fail(task, f"cannot write {target}: {files.describe(error)}")
                return False
        if task.operation == "compress" and task.out is not None:
            task.writer = stream.StreamWriter(task.out, self.settings.slice_size)
        return True

    def next_call(self) -> Optional[Call]:
        """The next piece of input to code, from the first file that has one."""
        while True:
            task = next((each for each in self.open if not each.exhausted), None)
            if task is None:
                if not self.waiting:
                    return None
                task = self.waiting.popleft()
                if not self.prepare(task):
                    continue
                self.open.append(task)
                self.progress.started(task.index, task.name, task.size)
            assert task.pieces is not None
            try:
                with _signals_let_in():  # standard input or a FIFO may wait for its writer
                    piece = next(task.pieces, None)
            except stream.StreamError as error:
                self.fail(task, self.stream_problem(task, error))
                continue
            except OSError as error:
                self.fail(task, files.describe(error))
                continue
            if piece is None:
                task.exhausted = True
                self.drain(task)
                continue
            data, original = piece
            seq = task.sent
            task.sent += 1
            operation = "compress" if task.operation == "compress" else "decompress"
            return task.index, seq, operation, data, original

    def stream_problem(self, task: Task, error: stream.StreamError) -> str:
        """The reader's message, or the header's plainer one for a file that
        is one damaged container."""
        if task.sent == 0 and task.handle is not None and task.source is not None and task.regular:
            try:
                with open(task.source, "rb") as again:
                    start = again.read(header.HEADER_SIZE)
                plain = header.problem(start, task.size)
            except OSError:
                plain = None
            if plain is not None and not start.startswith(stream.STREAM_MAGIC):
                return plain
        return str(error)

    def answered(self, task_index: int, seq: int, ok: bool, value: Any, size_in: int, original: int) -> None:
        task = self.tasks[task_index]
        if task.failed:
            return
        if not ok:
            self.fail(task, value)
            return
        if task.operation != "compress" and len(value) != original:
            self.fail(task, f"member {seq + 1} restores {len(value):,} bytes, its header says {original:,}")
            return
        task.results[seq] = (value, size_in, original)
        self.in_flight += 1
        self.drain(task)

    def drain(self, task: Task) -> None:
        """Writes what is ready of a file, in order; completes it at the end.
        Standard output takes the files in the order of the command line."""
        if task.target is None and task.operation != "test":
            first = next((each for each in self.open if each.target is None), None)
            if first is not task:
                return
        while task.written in task.results:
            output, size_in, original = task.results.pop(task.written)
            self.in_flight -= 1
            task.written += 1
            try:
                self.emit(task, output, original)
            except OSError as error:
                self.fail(task, f"cannot write {files.shown(task.target or '')}: {files.describe(error)}")
                return
            task.bytes_in += size_in
            task.bytes_out += len(output)
            self.progress.advance(task.index, size_in, len(output))
        if task.exhausted and task.written == task.sent and not task.failed:
            self.complete(task)

    def emit(self, task: Task, output: bytes, original: int) -> None:
        if task.operation == "test":
            return
        if task.writer is not None:
            task.writer.add(output, original)
        else:
            assert task.out is not None
            task.out.write(output)

    def complete(self, task: Task) -> None:
        try:
            if task.writer is not None:
                task.writer.close()
            if task.out is not None and task.temp is None:  # standard output, a device or a FIFO
                task.out.flush()
        except OSError as error:
            self.fail(task, f"cannot write {files.shown(task.target or '')}: {files.describe(error)}")
            return
        if task.temp is not None:
            assert task.target is not None and task.out is not None
            target = files.shown(task.target)
            try:
                files.finish_temp(task.out, task.metadata)
                task.out = None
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
        self.release(task)
        self.summary(task)
        self.progress.finished(task.index)
        self.drain_next_on_stdout()

    def drain_next_on_stdout(self) -> None:
        """Once a file on standard output is done with (written or failed),
        the next one may write what it holds."""
        for other in list(self.open):
            if other.target is None:
                self.drain(other)
                break

    # -- the loop

    def start_worker(self) -> Worker:
        inherited = [fd for worker in self.workers for fd in worker.parent_ends()]
        if self.janitor is not None:
            inherited.append(self.janitor.pipe)
        worker = Worker(self.context, self.settings, inherited)
        self.workers.append(worker)
        return worker

    def dispatch(self) -> None:
        limit = self.settings.jobs * IN_FLIGHT
        while self.in_flight < limit:
            worker = next((each for each in self.workers if not each.calls), None)
            if worker is None:
                return
            call = self.next_call()
            if call is None:
                return
            task_index, seq, _, data, original = call
            try:
                worker.connection.send(call)
            except OSError:  # a worker that died: its sentinel tells, and the file fails
                self.fail(self.tasks[task_index], describe_exit(worker.process.exitcode))
                return
            worker.calls.append(call)
            self.in_flight += 1

    def collect(self, worker: Worker) -> None:
        percent, other = worker.read_errors()
        if other:
            self.progress.passthrough(other)
        if percent is not None and worker.calls:
            task_index, _, _, data, _ = worker.calls[0]
            self.progress.partial(task_index, len(data) * percent // 100)

    def step(self) -> None:
        self.dispatch()
        waiting: List[Any] = []
        for worker in self.workers:
            waiting += [worker.connection, worker.errors, worker.process.sentinel]
        with _signals_let_in():
            ready = multiprocessing.connection.wait(waiting, TICK_SECONDS)
        for worker in list(self.workers):
            if worker.errors in ready:
                self.collect(worker)
            if worker.connection in ready and worker.calls:
                try:
                    task_index, seq, ok, value = worker.connection.recv()
                except (EOFError, OSError):
                    self.lost(worker)  # it died before answering
                    continue
                self.collect(worker)  # what it wrote before its answer
                _, _, _, data, original = worker.calls.popleft()
                self.in_flight -= 1
                self.progress.partial(task_index, 0)
                self.answered(task_index, seq, ok, value, len(data), original)
            elif worker.process.sentinel in ready:
                self.lost(worker)
        self.progress.refresh()

    def lost(self, worker: Worker) -> None:
        """A worker that died (killed for memory, say): its files fail, and a
        new worker takes its place while work remains."""
        worker.process.join()
        self.collect(worker)
        for call in worker.calls:  # the call it was coding fails its file
            self.in_flight -= 1
            self.fail(self.tasks[call[0]], describe_exit(worker.process.exitcode))
        worker.calls.clear()
        worker.close(kill=True)
        self.workers.remove(worker)
        if self.busy():
            self.start_worker()

    def abandon(self) -> None:
        """Stops every worker and removes the temporary files of the files in progress."""
        for worker in self.workers:
            worker.process.kill()
        for worker in self.workers:
            worker.close(kill=True)
        self.workers = []
        for task in list(self.open):
            self.release(task)

    def interrupted(self) -> str:
        kept = ("every source is kept" if not self.removed else
                "the source of the finished file was removed (--rm), every other is kept" if self.removed == 1 else
                f"the sources of the {self.removed} finished files were removed (--rm), every other is kept")
        return f"the outputs in progress were removed, {kept}"

    def busy(self) -> bool:
        return bool(self.waiting or self.open)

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
            for _ in range(max(1, self.settings.jobs)):
                self.start_worker()
            while self.busy():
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
