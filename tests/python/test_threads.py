"""A coding call runs in the calling thread alone.

A child process compresses 2 MB in mode "max" while this process lists the
child's threads in /proc/<pid>/task; one thread must show every time.
"""

import os
import select
import subprocess
import sys

import pytest

# Writes "go" just before the call and "done" after it, so the parent knows
# that its polls fell inside the call.
CHILD = r"""
import random
import sys
import _quillorant as q

rng = random.Random(12)
words = [b"alpha", b"beta", b"gamma", b"delta", b"status", b"region", b"user", b"value"]
lines = []
size = 0
while size < 2_000_000:
    line = b'{"id": %d, "name": "%s", "score": %d, "tag": "%s"}\n' % (
        rng.randrange(10**9), rng.choice(words), rng.randrange(10**6), rng.choice(words))
    lines.append(line)
    size += len(line)
data = b"".join(lines)[:2_000_000]
sys.stdout.write("go\n")
sys.stdout.flush()
container = q.compress(data, mode="max", format="generic")
sys.stdout.write("done %d\n" % len(container))
sys.stdout.flush()
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/<pid>/task")
def test_max_call_on_2_mb_runs_in_one_thread():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, env=os.environ.copy())
    try:
        assert child.stdout.readline() == b"go\n"
        task_dir = "/proc/%d/task" % child.pid
        counts = []
        finished = b""
        while not finished:
            counts.append(len(os.listdir(task_dir)))
            ready, _, _ = select.select([child.stdout], [], [], 0.005)
            if ready:
                finished = child.stdout.readline()
        assert finished.startswith(b"done ")
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # The call takes seconds; a handful of polls would mean it never ran.
    assert len(counts) >= 20
    assert set(counts) == {1}, counts
