"""qlv in a real terminal (a pty): no container is written to it, and the
progress display shows there, never on a pipe, with the percentage of a
"balanced" file taken from the engine's own progress lines."""

import fcntl
import os
import pty
import signal
import re
import struct
import subprocess
import termios
import time
import tty

import pytest

import _quillorant as q
from test_cli import NDJSON, QLV, command_env, leftovers, work  # noqa: F401 (the fixture)
from test_cli_faults import noise_text


def start(arguments, cwd, terminal, stdin=None, **streams):
    """Starts the command with the streams named in `terminal` on a fresh pty."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 160, 0, 0))
    tty.setraw(slave)  # bytes pass as written ("\n" stays "\n")
    for stream in ("stdout", "stderr"):
        streams[stream] = slave if stream in terminal else subprocess.PIPE
    process = subprocess.Popen([*QLV, *arguments], cwd=cwd, env=command_env(), stdin=stdin or subprocess.DEVNULL,
                               **streams)
    os.close(slave)
    return process, master


def finish(process, master):
    """Everything the command wrote to the terminal, once it has exited."""
    screen = bytearray()
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: every writer closed the terminal
            break
        if not chunk:
            break
        screen += chunk
    os.close(master)
    stdout, stderr = process.communicate(timeout=300)
    return bytes(screen), stdout or b"", stderr or b""


# (arguments, reads a.ndjson as stdin, exit status, what reaches the terminal)
TO_TERMINAL = {
    "-c": (["-c", "a.ndjson"], False, 1, None),
    "stdin": ([], True, 1, None),
    "-f -c": (["-f", "-c", "a.ndjson"], False, 0, q.compress(NDJSON)),
    "-dc": (["-dc", "c.qlv"], False, 0, NDJSON),
}


@pytest.mark.parametrize("case", list(TO_TERMINAL))
def test_a_container_is_not_written_to_a_terminal(work, case):
    arguments, from_stdin, status, shown = TO_TERMINAL[case]
    (work / "c.qlv").write_bytes(q.compress(NDJSON))
    with open(work / "a.ndjson", "rb") as stdin:
        process, master = start(arguments, work, {"stdout"}, stdin=stdin if from_stdin else None)
        screen, _, errors = finish(process, master)
    assert process.returncode == status, errors.decode()
    if shown is None:
        assert b"refusing to write a container to a terminal" in errors and screen == b""
    else:
        assert screen == shown
    assert sorted(os.listdir(work)) == ["a.ndjson", "b.json", "c.qlv"]


def left_on_screen(screen):
    """What the last line of a terminal shows once the command is done: the
    status line is redrawn after "\\r\\x1b[K" (return, erase the line)."""
    return screen.rsplit(b"\n", 1)[-1].rsplit(b"\r\x1b[K", 1)[-1]


def test_progress_shows_on_a_terminal_and_never_on_a_pipe(work):
    process, master = start(["-m", "max", "-j", "2", "a.ndjson", "b.json"], work, {"stderr"})
    screen, _, _ = finish(process, master)
    assert process.returncode == 0
    text = screen.decode()
    # Files done of total, and each file in progress with its elapsed time.
    assert re.search(r"qlv: 0:0\d 0/2 files, a\.ndjson 0:0\d", text), text
    assert left_on_screen(screen) == b""
    done = subprocess.run([*QLV, "-f", "-m", "max", "a.ndjson", "b.json"], cwd=work, env=command_env(),
                          capture_output=True)
    assert done.returncode == 0 and done.stderr == b""
    process, master = start(["-q", "-f", "-m", "max", "a.ndjson", "b.json"], work, {"stderr"})
    assert finish(process, master)[0] == b"" and process.returncode == 0


def test_a_balanced_file_shows_its_percentage_and_the_engine_lines_stay_hidden(work):
    # Text that the transforms leave as it is: the engine codes 105 KB, more
    # than the 100,000 bytes from which it reports progress.
    data = noise_text(105_000, 3)
    (work / "noise.txt").write_bytes(data)
    (work / "copy.txt").write_bytes(data)
    # The same file on a pipe, at the same time.
    piped = subprocess.Popen([*QLV, "-m", "balanced", "copy.txt"], cwd=work, env=command_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process, master = start(["-m", "balanced", "noise.txt"], work, {"stderr"})
    time.sleep(2)
    # The display draws from the command's one thread.
    assert os.listdir(f"/proc/{process.pid}/task") == [str(process.pid)]
    screen, _, _ = finish(process, master)
    _, piped_errors = piped.communicate(timeout=300)
    assert process.returncode == 0 and piped.returncode == 0
    percents = [int(value) for value in re.findall(rb"noise\.txt (\d+)%", screen)]
    assert len(set(percents)) >= 3 and percents == sorted(percents), percents
    assert b"[gru]" not in screen and piped_errors == b""
    for name in ("noise.txt", "copy.txt"):
        assert q.decompress((work / (name + ".qlv")).read_bytes()) == data
    assert leftovers(work) == []


def test_data_on_the_terminal_gets_no_status_line(work):
    (work / "c.qlv").write_bytes(q.compress(NDJSON, "max"))
    process, master = start(["-dc", "c.qlv"], work, {"stdout", "stderr"})
    screen, _, _ = finish(process, master)
    assert process.returncode == 0 and screen == NDJSON


# (arguments, how it ends, what must be on the screen)
ENDINGS = {
    "every file fails": (["-d", "x.qlv", "y.qlv"], None, [b"qlv: x.qlv: not a .qlv container",
                                                       b"qlv: y.qlv: not a .qlv container (empty file)"]),
    "Ctrl-C": (["-m", "max", "long.txt"], signal.SIGINT, [b"qlv: interrupted; the outputs in progress were removed, "
                                                         b"every source is kept"]),
}


@pytest.mark.parametrize("case", list(ENDINGS))
def test_no_status_line_is_left_over_however_the_run_ends(work, case):
    arguments, stop, lines = ENDINGS[case]
    (work / "x.qlv").write_bytes(b"garbage")
    (work / "y.qlv").write_bytes(b"")
    (work / "long.txt").write_bytes(noise_text(2_000_000, 6))
    process, master = start(arguments, work, {"stderr"})
    if stop is not None:
        deadline = time.monotonic() + 30
        while not leftovers(work):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        time.sleep(0.5)
        os.kill(process.pid, stop)
    screen, _, _ = finish(process, master)
    shown = [line.rsplit(b"\r\x1b[K", 1)[-1] for line in screen.split(b"\n")]
    assert [line for line in shown if line] == lines, screen
