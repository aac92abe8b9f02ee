"""qlv -j 1 against -j 8 over the same corpus files, in mode "max" by default.

Usage:
  PYTHONPATH=build/python /usr/bin/python3 bench/cli_parallel.py [CORPUS_DIR]
      [--files 16] [--max-bytes 640000] [--jobs 1,8] [--mode max]

Takes the FILES largest JSON/NDJSON files of at most MAX_BYTES each from the
corpus folder (CORPUS_DIR, else $QLV_CORPUS_DIR, else ../shared/corpus beside
the repository), copies them to a temporary folder and runs
`python3 -m quillorant -q -f -m MODE -j N` over them once per N. For each run
it prints the wall time, the input speed, and two memory figures:

- peak total RSS: the sum of the resident sizes of the qlv process and all
  its descendants (the worker processes), read from /proc every 20 ms; the
  largest sum seen. Short peaks between two samples can be missed.
- largest process: ru_maxrss of the waited-for children (RUSAGE_CHILDREN),
  which the kernel keeps as the maximum over single processes, not a sum.

It checks that every run wrote the same containers, byte for byte.
"""

import argparse
import hashlib
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CORPUS = os.path.join(os.path.dirname(REPO), "shared", "corpus")
MIB = 1 << 20


def pick_files(folder, count, max_bytes):
    candidates = []
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.endswith((".json", ".ndjson")) and os.path.isfile(path) and os.path.getsize(path) <= max_bytes:
            candidates.append((os.path.getsize(path), name))
    return [name for _, name in sorted(candidates, reverse=True)[:count]]


def tree_rss(root_pid):
    """The resident bytes of `root_pid` and every descendant."""
    children = {}
    rss = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        pid, parent = int(entry), int(fields[1])
        children.setdefault(parent, []).append(pid)
        rss[pid] = int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
    total, stack = 0, [root_pid]
    while stack:
        pid = stack.pop()
        total += rss.get(pid, 0)
        stack += children.get(pid, [])
    return total


def watch(process):
    """Waits for `process`; the largest total RSS of it and its descendants, sampled every 20 ms."""
    peak = 0
    while process.poll() is None:
        peak = max(peak, tree_rss(process.pid))
        time.sleep(0.02)
    return peak


def run(folder, names, mode, jobs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    command = [sys.executable, "-m", "quillorant", "-q", "-f", "-m", mode, "-j", str(jobs), *names]
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=folder, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    peak = watch(process)
    wall = time.monotonic() - started
    if process.returncode != 0:
        sys.exit(f"qlv -j {jobs} exited with status {process.returncode}")
    largest = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # KiB; only grows
    digests = {}
    for name in names:
        with open(os.path.join(folder, name + ".qlv"), "rb") as handle:
            digests[name] = hashlib.sha256(handle.read()).hexdigest()
    return wall, peak, largest * 1024 if largest > before else None, digests


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("corpus", nargs="?", default=os.environ.get("QLV_CORPUS_DIR") or DEFAULT_CORPUS)
    parser.add_argument("--files", type=int, default=16)
    parser.add_argument("--max-bytes", type=int, default=640_000)
    parser.add_argument("--jobs", default="1,8", help="comma-separated numbers of jobs")
    parser.add_argument("--mode", default="max")
    arguments = parser.parse_args()
    if not os.path.isdir(arguments.corpus):
        sys.exit(f"no corpus folder at {arguments.corpus}")
    names = pick_files(arguments.corpus, arguments.files, arguments.max_bytes)
    total = sum(os.path.getsize(os.path.join(arguments.corpus, name)) for name in names)
    print(f"{len(names)} files, {total:,} bytes, mode {arguments.mode}, {os.cpu_count()} cores "
          f"(from {arguments.corpus})")
    print("  " + ", ".join(names))
    with tempfile.TemporaryDirectory() as folder:
        for name in names:
            shutil.copyfile(os.path.join(arguments.corpus, name), os.path.join(folder, name))
        first = None
        print(f"{'jobs':>4} {'wall s':>8} {'KB/s':>8} {'peak total RSS':>15} {'largest process':>16}")
        for jobs in (int(value) for value in arguments.jobs.split(",")):
            wall, peak, largest, digests = run(folder, names, arguments.mode, jobs)
            largest_text = f"{largest / MIB:,.0f} MiB" if largest else "(below an earlier run)"
            print(f"{jobs:>4} {wall:>8.1f} {total / 1000 / wall:>8.1f} {peak / MIB:>11,.0f} MiB {largest_text:>16}")
            first = first or digests
            if digests != first:
                sys.exit(f"-j {jobs} wrote other containers than -j {arguments.jobs.split(',')[0]}")
        print("every run wrote the same containers")


if __name__ == "__main__":
    main()
