"""The progress line of qlv on standard error, and the reading of the
engine's own progress lines that worker processes write to their fd 2."""

from __future__ import annotations

import os
import re
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

# Mode "balanced" writes "\r[gru] compressing... N%" (or "decompressing")
# while it codes a buffer of 100,001 bytes or more, then "100%" and a line feed.
ENGINE_LINE = re.compile(rb"\r?\[gru\] (?:de)?compressing\.\.\. (\d+)%\n?")


class EngineOutput:
    """Splits what a worker writes to its fd 2 into the engine's percentages
    and any other text, which is passed on line by line."""

    def __init__(self) -> None:
        self.pending = b""

    def feed(self, chunk: bytes) -> Tuple[Optional[int], bytes]:
        """Returns the latest percentage in the text so far (None if none) and
        the other complete lines."""
        text = self.pending + chunk
        percent = None
        for match in ENGINE_LINE.finditer(text):
            percent = int(match.group(1))
        text = ENGINE_LINE.sub(b"", text)
        # An unfinished line may be the start of a progress line: keep it.
        cut = max(text.rfind(b"\n"), text.rfind(b"\r")) + 1
        self.pending = text[cut:]
        return percent, text[:cut].replace(b"\r", b"")

    def flush(self) -> bytes:
        text, self.pending = self.pending, b""
        return text


def human(count: float) -> str:
    """A size for people: bytes below 1 KiB, then KiB, MiB, GiB, TiB (of 1,024)."""
    if count < 1024:
        return f"{int(count)} B"
    value = float(count)
    unit = "B"
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        value /= 1024
        if value < 1024:
            break
    return f"{value:.{1 if value < 100 else 0}f} {unit}"


def clock(seconds: float) -> str:
    seconds = int(seconds)
    hours, rest = divmod(seconds, 3600)
    return (f"{hours}:" if hours else "") + f"{rest // 60:0{2 if hours else 1}d}:{rest % 60:02d}"


# A time left is only shown once this share of the work is done: before
# that, the first files (often the small ones) say little about the rest.
ESTIMATE_FROM = 0.2
REDRAW_SECONDS = 0.2


class Progress:
    """One status line on standard error (a terminal) for the whole run: files
    done of total, bytes in and out and their ratio, each file in progress
    with its elapsed time (and its percentage where the engine reports it),
    and the time left once it means something. The line is cleared when the
    run ends, however it ends. `enabled` False keeps every method silent
    except `message`."""

    def __init__(self, enabled: bool, files: int, total_bytes: int, decompressing: bool,
                 now: Callable[[], float] = time.monotonic) -> None:
        self.enabled = enabled
        self.files = files
        self.total = total_bytes
        self.decompressing = decompressing
        self.now = now
        self.began = now()
        self.drawn_at = -REDRAW_SECONDS
        self.shown = False  # a status line is on the screen
        self.done_files = 0
        self.bytes_in = 0
        self.bytes_out = 0
        self.done_bytes = 0  # input bytes of the finished files
        self.done_of: Dict[int, int] = {}  # task -> its input bytes done
        self.current: Dict[int, List[Any]] = {}  # task -> [name, size, bytes of the part in progress, started]

    def message(self, text: str) -> None:
        """A line on standard error, above the status line."""
        self.clear()
        print(text, file=sys.stderr, flush=True)
        self.refresh(force=True)

    def passthrough(self, data: bytes) -> None:
        """Text a worker wrote to fd 2 that is not the engine's progress."""
        text = data.decode("utf-8", "replace").rstrip("\n")
        if text:
            self.message(text)

    def started(self, task: int, name: str, size: int) -> None:
        self.current[task] = [name, size, 0, self.now()]
        self.refresh()

    def advance(self, task: int, size_in: int, size_out: int) -> None:
        """A part of a file is done: a slice coded, a member restored."""
        self.done_bytes += size_in
        self.done_of[task] = self.done_of.get(task, 0) + size_in
        self.bytes_in += size_in
        self.bytes_out += size_out
        self.refresh()

    def partial(self, task: int, count: int) -> None:
        """How much of the part in progress the engine reports done."""
        if task in self.current:
            self.current[task][2] = count
            self.refresh()

    def finished(self, task: int) -> None:
        self.current.pop(task, None)
        self.done_files += 1
        self.refresh()

    def failed(self, task: int, remaining: int) -> None:
        """A file that failed: its bytes not yet done leave the total, so the
        time left stays that of the work left."""
        self.current.pop(task, None)
        self.done_files += 1
        self.total = max(self.total - remaining, 0)
        self.refresh()

    def line(self) -> str:
        now = self.now()
        parts = [f"{self.done_files}/{self.files} files"]
        if self.bytes_in:
            original, packed = ((self.bytes_out, self.bytes_in) if self.decompressing
                                else (self.bytes_in, self.bytes_out))
            parts.append(f"{human(self.bytes_in)} -> {human(self.bytes_out)}"
                         + (f" ({original / packed:.2f}x)" if packed else ""))
        for task, (name, size, part, began) in self.current.items():
            done = self.done_of.get(task, 0) + part
            percent = f"{min(100 * done // size, 99)}% " if size and done else ""
            parts.append(f"{name} {percent}{clock(now - began)}")
        position = self.done_bytes + sum(part for _, _, part, _ in self.current.values())
        elapsed = now - self.began
        share = position / self.total if self.total else 0.0
        if ESTIMATE_FROM <= share < 1:
            parts.append(f"{clock(elapsed * (1 - share) / share)} left")
        return f"qlv: {clock(elapsed)} " + ", ".join(parts)

    def refresh(self, force: bool = False) -> None:
        if not self.enabled or (not force and self.now() - self.drawn_at < REDRAW_SECONDS):
            return
        self.drawn_at = self.now()
        try:
            width = os.get_terminal_size(sys.stderr.fileno()).columns
        except (OSError, ValueError):
            width = 80
        text = self.line()[:max(width - 1, 10)]
        sys.stderr.write("\r\x1b[K" + text)
        sys.stderr.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self.shown = False

    def close(self) -> None:
        """Clears the status line for good."""
        self.clear()
        self.enabled = False
