"""No failure of qlv loses a file: a file that fails leaves neither a partial
output nor a changed source, the others are done, and the run exits 1; Ctrl-C
removes the outputs in progress and exits 130."""

import hashlib
import os
import random
import resource
import signal
import subprocess
import time

import pytest

import _quillorant as q
from test_cli import JSON, NDJSON, QLV, command_env, leftovers, qlv, work  # noqa: F401 (the fixture)


def noise_text(size, seed):
    """Text that compresses poorly, so its container is large too."""
    generator = random.Random(seed)
    words = [b"".join(generator.choice(b"abcdefghijklmnopqrstuvwxyz0123456789").to_bytes(1, "big")
                      for _ in range(generator.randrange(3, 9))) for _ in range(4000)]
    out = bytearray()
    while len(out) < size:
        out += generator.choice(words) + b" "
    return bytes(out[:size])


def damage(container):
    """The container with a byte in the middle of its payload flipped (the
    CRC-32 then fails; the coder's last bytes may not matter)."""
    damaged = bytearray(container)
    damaged[len(damaged) // 2 + 16] ^= 0x55
    return bytes(damaged)


def snapshot(folder):
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder)) if (folder / name).is_file()}


def prepare_damaged(work):
    (work / "bad.qlv").write_bytes(damage(q.compress(NDJSON, "max")))
    (work / "good.qlv").write_bytes(q.compress(JSON))


def prepare_truncated(work):
    (work / "bad.qlv").write_bytes(q.compress(NDJSON)[:40])
    (work / "good.qlv").write_bytes(q.compress(JSON))


def prepare_existing(work):
    (work / "b.json.qlv").write_bytes(b"precious")


def prepare_parent_is_a_file(work):
    (work / "blocker").write_bytes(b"a regular file where a folder is expected")


# (arguments, set-up, the failing path and the start of its reason, the files
# the good inputs add)
FAULTS = {
    "missing input": (["missing.json", "a.ndjson", "b.json"], None, "missing.json: No such file or directory",
                      {"a.ndjson.qlv", "b.json.qlv"}),
    "existing output": (["a.ndjson", "b.json"], prepare_existing,
                        "b.json: b.json.qlv already exists (-f overwrites it)", {"a.ndjson.qlv"}),
    "existing output --rm": (["--rm", "b.json"], prepare_existing, "b.json: b.json.qlv already exists", set()),
    "damaged -d": (["-d", "bad.qlv", "good.qlv"], prepare_damaged, "bad.qlv: decompression failed", {"good"}),
    "damaged -d --rm": (["-d", "--rm", "bad.qlv"], prepare_damaged, "bad.qlv: decompression failed", set()),
    "truncated -d": (["-d", "-j", "2", "bad.qlv", "good.qlv"], prepare_truncated, "bad.qlv: ", {"good"}),
    "damaged -t": (["-t", "bad.qlv", "good.qlv"], prepare_damaged, "bad.qlv: decompression failed", set()),
    "not a container": (["-d", "-o", "out", "a.ndjson"], None, "a.ndjson: not a .qlv container\n", set()),
    "empty container": (["-d", "e.qlv"], lambda w: (w / "e.qlv").write_bytes(b""),
                        "e.qlv: not a .qlv container (empty file)", set()),
    "garbage": (["-t", "g.qlv"], lambda w: (w / "g.qlv").write_bytes(b"garbage"), "g.qlv: not a .qlv container",
                set()),
    "cut short": (["-d", "cut.qlv"], lambda w: (w / "cut.qlv").write_bytes(q.compress(JSON)[:-5]),
                  f"cut.qlv: truncated ({len(q.compress(JSON)) - 5} of {len(q.compress(JSON))} bytes)", set()),
    "-o a folder": (["-f", "-o", "sub", "a.ndjson"], lambda w: os.mkdir(w / "sub"),
                    "a.ndjson: sub is a folder (-o names a file)", set()),
    "no .qlv suffix": (["-d", "a.ndjson"], None, "a.ndjson: no .qlv suffix (-o names the output)", set()),
    "already .qlv": (["b.json", "old.qlv"], lambda w: (w / "old.qlv").write_bytes(b"x"),
                     "old.qlv: already has the .qlv suffix", {"b.json.qlv"}),
    "folder without -r": ([".", "a.ndjson"], None, ".: is a folder (-r walks it)", {"a.ndjson.qlv"}),
    "output is the input": (["-f", "-o", "a.ndjson", "a.ndjson"], None,
                            "a.ndjson: the output would replace the input", set()),
    "parent is a file": (["--rm", "-o", "blocker/a.qlv", "a.ndjson"], prepare_parent_is_a_file,
                         "a.ndjson: cannot write blocker/a.qlv: Not a directory", set()),
}


@pytest.mark.parametrize("case", list(FAULTS))
def test_a_failing_file_changes_nothing_and_the_others_are_done(work, case):
    arguments, prepare, message, added = FAULTS[case]
    if prepare:
        prepare(work)
    before = snapshot(work)
    done = qlv(*arguments, cwd=work, check=1)
    assert f"qlv: {message}" in done.stderr.decode()
    after = snapshot(work)
    assert {name: after[name] for name in before} == before  # sources and existing outputs untouched
    assert set(after) - set(before) == added
    assert leftovers(work) == []


def test_a_file_on_standard_output_that_fails_lets_the_next_one_write(work):
    # The small file is decoded while the large one still is; the large one
    # then fails, and the small one, waiting for its turn, must still come.
    (work / "bad.qlv").write_bytes(damage(q.compress(noise_text(8_000_000, 3))))
    (work / "good.qlv").write_bytes(q.compress(JSON))
    done = qlv("-dc", "-j", "2", "bad.qlv", "good.qlv", cwd=work, check=1)
    assert "qlv: bad.qlv: decompression failed" in done.stderr.decode()
    assert done.stdout.endswith(JSON)


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into a read-only folder; "
                    "test_a_failing_file_changes_nothing_and_the_others_are_done covers a folder that cannot be written")
def test_read_only_folder(work):
    os.chmod(work, 0o555)
    try:
        done = qlv("--rm", "a.ndjson", cwd=work, check=1)
    finally:
        os.chmod(work, 0o755)
    assert "qlv: a.ndjson: cannot write a.ndjson.qlv: Permission denied" in done.stderr.decode()
    assert (work / "a.ndjson").read_bytes() == NDJSON and leftovers(work) == []


def limit_file_size(limit):
    def apply():
        # A full disk, as far as the writer can tell: writes past `limit`
        # fail with EFBIG instead of killing the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("decoding", [False, True], ids=["compress", "decompress"])
def test_a_full_disk_fails_the_file_keeps_its_source_and_does_the_others(work, decoding):
    big = noise_text(200_000, 1)
    if decoding:
        (work / "big.txt.qlv").write_bytes(q.compress(big))
        (work / "a.ndjson.qlv").write_bytes(q.compress(NDJSON))
        os.remove(work / "a.ndjson")
        arguments, source, target = ["-d", "big.txt.qlv", "a.ndjson.qlv"], "big.txt.qlv", "big.txt"
    else:
        (work / "big.txt").write_bytes(big)
        arguments, source, target = ["big.txt", "a.ndjson"], "big.txt", "big.txt.qlv"
    before = snapshot(work)
    # The container of big.txt and big.txt itself pass the limit; the other file does not.
    done = subprocess.run([*QLV, "--rm", *arguments], cwd=work, env=command_env(), capture_output=True,
                          timeout=300, preexec_fn=limit_file_size(20_000 if not decoding else 150_000))
    assert done.returncode == 1, done.stderr.decode()
    assert f"qlv: {source}: cannot write {target}: File too large" in done.stderr.decode()
    after = snapshot(work)
    assert after[source] == before[source] and target not in after and leftovers(work) == []
    good = (work / "a.ndjson").read_bytes() if decoding else q.decompress((work / "a.ndjson.qlv").read_bytes())
    assert good == NDJSON


# (signal, sent to the whole process group as a terminal does, exit status, message)
STOPS = {"Ctrl-C": (signal.SIGINT, True, 130, "interrupted"), "kill": (signal.SIGTERM, False, 143, "SIGTERM"),
         "hang-up": (signal.SIGHUP, True, 129, "SIGHUP")}


@pytest.mark.parametrize("case", list(STOPS))
def test_ctrl_c_stops_a_long_call_and_removes_its_output(work, case):
    number, to_group, status, message = STOPS[case]
    process, digest = start_long_run(work, ["--rm", "long.ndjson", "a.ndjson"])
    sent = time.monotonic()
    (os.killpg if to_group else os.kill)(process.pid, number)
    _, errors = process.communicate(timeout=30)
    elapsed = time.monotonic() - sent
    assert process.returncode == status, errors.decode()
    assert elapsed < 3, f"the run took {elapsed:.1f} s to stop"
    # a.ndjson was done before the stop, and --rm removed it: the message says so.
    assert message in errors.decode()
    assert "the source of the finished file was removed (--rm), every other is kept" in errors.decode()
    assert not (work / "a.ndjson").exists() and q.decompress((work / "a.ndjson.qlv").read_bytes()) == NDJSON
    assert hashlib.sha256((work / "long.ndjson").read_bytes()).hexdigest() == digest
    assert not (work / "long.ndjson.qlv").exists() and leftovers(work) == []
    # No worker survives its run.
    assert session_members(process.pid) == []


def session_members(session):
    members = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.getsid(int(entry)) == session:
                members.append(int(entry))
        except OSError:  # gone meanwhile
            pass
    return members


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as handle:
        return [int(child) for child in handle.read().split()]


def workers(pid):
    """The worker processes of a run (its other child is the janitor)."""
    names = {}
    for child in children(pid):
        with open(f"/proc/{child}/comm") as handle:
            names[child] = handle.read().strip()
    return [child for child, name in names.items() if name == "qlv-worker"]


def start_long_run(work, arguments):
    """qlv -m max on a 4 MB file (tens of seconds of coding), once its worker
    has started the output: (process, digest of the source)."""
    source = work / "long.ndjson"
    source.write_bytes(noise_text(4_000_000, 2))
    digest = hashlib.sha256(source.read_bytes()).hexdigest()
    process = subprocess.Popen([*QLV, "-m", "max", *arguments], cwd=work, env=command_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.monotonic() + 30
    while not leftovers(work) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert leftovers(work), "the run never started its output"
    time.sleep(0.5)
    return process, digest


def test_a_worker_that_dies_fails_its_file_and_the_run_goes_on(work):
    # As when the kernel kills a worker for memory: the next file gets a new worker.
    process, digest = start_long_run(work, ["-j", "1", "--rm", "long.ndjson", "a.ndjson"])
    (worker,) = workers(process.pid)
    os.kill(worker, signal.SIGKILL)
    _, errors = process.communicate(timeout=60)
    assert process.returncode == 1, errors.decode()
    assert "qlv: long.ndjson: worker process killed by SIGKILL (out of memory?)" in errors.decode()
    assert hashlib.sha256((work / "long.ndjson").read_bytes()).hexdigest() == digest
    assert not (work / "long.ndjson.qlv").exists() and leftovers(work) == []
    assert q.decompress((work / "a.ndjson.qlv").read_bytes()) == NDJSON and not (work / "a.ndjson").exists()


def test_a_reader_that_leaves_ends_the_run_as_sigpipe_does(work):
    # More than a pipe holds: the run must not end with status 0 as if
    # everything had been written, nor print an error for `| head`: killed
    # by SIGPIPE, silently, as zstd, xz and gzip are.
    (work / "big.qlv").write_bytes(q.compress(noise_text(1_000_000, 4)))
    process = subprocess.Popen([*QLV, "-dc", "big.qlv"], cwd=work, env=command_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    assert len(process.stdout.read(100)) == 100
    process.stdout.close()
    errors = process.stderr.read()
    assert process.wait(timeout=60) == -signal.SIGPIPE
    assert errors == b""
