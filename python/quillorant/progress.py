"""The progress display of qlv on standard error, and the reading of the
engine's own progress lines that worker processes write to their fd 2."""

from __future__ import annotations

import re
import sys
from typing import Any, Dict, List, Optional, Tuple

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


def _size(count: float) -> str:
    from tqdm import tqdm

    return str(tqdm.format_sizeof(count, "B", divisor=1024))


class Progress:
    """One bar for the whole run: files done of total, bytes in and out,
    ratio, rate and ETA, with the percentage of each file in progress where
    the engine reports it. `enabled` False keeps every method silent except
    `message`."""

    def __init__(self, enabled: bool, files: int, total_bytes: int, decompressing: bool) -> None:
        self.files = files
        self.decompressing = decompressing
        self.done_files = 0
        self.bytes_in = 0
        self.bytes_out = 0
        self.done_bytes = 0  # input bytes of the finished files
        self.current: Dict[int, List[Any]] = {}  # task -> [name, size, percent]
        self.bar: Any = None
        if enabled:
            try:
                import tqdm as tqdm_module
            except ImportError:  # without tqdm (python3-tqdm), no display
                return
            # tqdm's monitor thread is not needed: the run refreshes the bar.
            tqdm_module.tqdm.monitor_interval = 0
            self.bar = tqdm_module.tqdm(
                total=max(total_bytes, 1), unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr,
                dynamic_ncols=True, mininterval=0.2, leave=True, smoothing=0.1,
                bar_format="qlv {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} "
                           "[{elapsed}<{remaining}, {rate_fmt}]{postfix}")
            self.refresh()

    def message(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(text, file=sys.stderr)
        else:
            print(text, file=sys.stderr, flush=True)

    def report(self, text: str) -> None:
        """A result line on standard output."""
        if self.bar is not None:
            self.bar.write(text, file=sys.stdout)
        else:
            print(text, flush=True)

    def passthrough(self, data: bytes) -> None:
        """Text a worker wrote to fd 2 that is not the engine's progress."""
        text = data.decode("utf-8", "replace").rstrip("\n")
        if text:
            self.message(text)

    def started(self, task: int, name: str, size: int) -> None:
        self.current[task] = [name, size, None]
        self.refresh()

    def percent(self, task: int, value: int) -> None:
        if task in self.current:
            self.current[task][2] = value
            self.refresh()

    def finished(self, task: int, size_in: int, size_out: int) -> None:
        entry = self.current.pop(task, None)
        self.done_files += 1
        self.done_bytes += entry[1] if entry else size_in
        self.bytes_in += size_in
        self.bytes_out += size_out
        self.refresh()

    def failed(self, task: int, size: int) -> None:
        """A file that failed: its bytes leave the total, so the ETA stays
        that of the work left."""
        self.current.pop(task, None)
        self.done_files += 1
        if self.bar is not None:
            self.bar.total = max(self.bar.total - size, 1)
        self.refresh()

    def refresh(self) -> None:
        if self.bar is None:
            return
        position = self.done_bytes + sum(size * (percent or 0) // 100 for _, size, percent in self.current.values())
        self.bar.n = min(position, self.bar.total)
        parts = [f"{self.done_files}/{self.files} files"]
        if self.bytes_in:
            parts.append(f"in {_size(self.bytes_in)} out {_size(self.bytes_out)}")
        original, packed = (self.bytes_out, self.bytes_in) if self.decompressing else (self.bytes_in, self.bytes_out)
        if packed:
            parts.append(f"ratio {original / packed:.2f}x")
        for name, _, percent in self.current.values():
            parts.append(f"{name}" + (f" {percent}%" if percent is not None else ""))
        self.bar.set_postfix_str(", ".join(parts), refresh=False)
        self.bar.refresh()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

