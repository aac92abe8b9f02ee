"""qlv on one large NDJSON log, beside zstd, xz and brotli on the same file.

Usage:
  PYTHONPATH=build/python /usr/bin/python3 bench/qlv_stream.py [--size 512M] [--seed 1]
      [--runs fast:1,fast:8,max:8] [--max-size 64M] [--peers zstd,xz,brotli] [--pipe]

Writes a seeded log with bench/make_ndjson_log.py (into a temporary folder),
then, in the same run, times each `qlv -c -m MODE -j N` over it (standard
input to a file) and each peer (`zstd -19 -T8`, `xz -9 -T8`, `brotli -q 11`),
with the wall time, MB/s of input (10^6 bytes), peak total resident memory
of the process and its descendants (sampled every 20 ms) and the ratio. Runs
in mode "max" or "balanced" take the first --max-size bytes of the log only,
and print the peers on that cut too. Every qlv output is restored with
`qlv -dc` and compared; -j 1 and -j N outputs of one mode must be equal.
--pipe also sends the log through `cat LOG | qlv -c | qlv -dc | cmp`.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_parallel import watch  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
PEERS = {"zstd": ["zstd", "-19", "-T8", "-q", "-c"], "xz": ["xz", "-9", "-T8", "-c"], "brotli": ["brotli", "-q", "11",
                                                                                             "-c"]}


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    scale = units.get(text[-1:].upper(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


def measure(command, source, target, env=None):
    """Wall seconds and peak total RSS of `command` reading `source` and writing `target`."""
    with open(source, "rb") as stdin, open(target, "wb") as stdout:
        started = time.monotonic()
        process = subprocess.Popen(command, stdin=stdin, stdout=stdout, env=env)
        peak = watch(process)
        wall = time.monotonic() - started
    if process.returncode != 0:
        sys.exit(f"{' '.join(command)} exited with status {process.returncode}")
    return wall, peak


def digest(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(MIB), b""):
            hasher.update(block)
    return hasher.hexdigest()


def row(name, size, wall, peak, packed):
    print(f"{name:<24}{wall:>9.1f}{size / 1e6 / wall:>9.1f}{peak / MIB:>12,.0f}{size / packed:>9.2f}{packed:>15,}",
          flush=True)


def main():
    options = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options.add_argument("--size", default="512M")
    options.add_argument("--seed", type=int, default=1)
    options.add_argument("--runs", default="fast:1,fast:8,max:8")
    options.add_argument("--max-size", default="64M", help="the cut of the log that max and balanced code")
    options.add_argument("--peers", default="zstd,xz,brotli")
    options.add_argument("--pipe", action="store_true")
    arguments = options.parse_args()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    qlv = [sys.executable, "-m", "quillorant"]
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "log.ndjson")
        subprocess.run([sys.executable, os.path.join(REPO, "bench", "make_ndjson_log.py"), "--size", arguments.size,
                        "--seed", str(arguments.seed), "-o", log], check=True)
        cut = os.path.join(folder, "cut.ndjson")
        with open(log, "rb") as whole, open(cut, "wb") as part:
            part.write(whole.read(parse_size(arguments.max_size)))
        print(f"log: {os.path.getsize(log):,} bytes (seed {arguments.seed}); cut for the engine modes: "
              f"{os.path.getsize(cut):,} bytes; {os.cpu_count()} cores")
        print(f"{'coder':<24}{'wall s':>9}{'MB/s':>9}{'peak MiB':>12}{'ratio':>9}{'output bytes':>15}")
        digests = {}
        inputs_seen = set()
        for run in arguments.runs.split(","):
            mode, jobs = run.split(":")
            source = log if mode == "fast" else cut
            target = os.path.join(folder, "out.qlv")
            wall, peak = measure([*qlv, "-q", "-c", "-m", mode, "-j", jobs], source, target, env)
            size = os.path.getsize(source)
            row(f"qlv -m {mode} -j {jobs}", size, wall, peak, os.path.getsize(target))
            restored = subprocess.run(f"{' '.join(qlv)} -dc {target} | cmp - {source}", shell=True, env=env)
            if restored.returncode != 0:
                sys.exit(f"qlv -m {mode} -j {jobs}: the output does not restore the input")
            found = digests.setdefault(mode, digest(target))
            if found != digest(target):
                sys.exit(f"qlv -m {mode} -j {jobs} wrote other bytes than an earlier run of that mode")
            if source not in inputs_seen:
                inputs_seen.add(source)
                for peer in filter(None, arguments.peers.split(",")):
                    if shutil.which(PEERS[peer][0]) is None:
                        print(f"{peer:<24} not installed (bash scripts/setup.sh bench)")
                        continue
                    target = os.path.join(folder, "peer.out")
                    wall, peak = measure(PEERS[peer], source, target)
                    row(" ".join(PEERS[peer][:3]) + (" (cut)" if source == cut else ""), size, wall, peak,
                        os.path.getsize(target))
        if arguments.pipe:
            started = time.monotonic()
            done = subprocess.run(f"cat {log} | {' '.join(qlv)} -q -c | {' '.join(qlv)} -q -dc | cmp - {log}",
                                  shell=True, env=env)
            print(f"cat LOG | qlv -c | qlv -dc | cmp: {'same bytes' if done.returncode == 0 else 'DIFFERENT'} "
                  f"({time.monotonic() - started:.1f} s)")


if __name__ == "__main__":
    main()
