"""qlv driven as a user of zstd, xz and gzip drives it: inputs that are
also outputs of the same run, a parent killed outright, pipes that close
early, full or closed standard streams, names that are not UTF-8, FIFOs, and
many jobs with few file descriptors."""

import os
import resource
import stat
import subprocess
import threading
import time

import pytest

import _quillorant as q
from test_cli import JSON, NDJSON, QLV, command_env, leftovers, qlv, work  # noqa: F401 (the fixture)
from test_cli_faults import noise_text, session_members, workers


def shell(script, cwd, **options):
    """A bash command line with `qlv` standing for the command under test."""
    command = " ".join(QLV)
    return subprocess.run(["bash", "-c", f"qlv() {{ {command} \"$@\"; }}; {script}"], cwd=cwd, env=command_env(),
                          capture_output=True, timeout=300, **options)


def restorable(path):
    """The original bytes behind a file, however many times it was compressed."""
    data = path.read_bytes()
    while data[:4] == b"QLV\x03":
        data = q.decompress(data)
    return data


# (arguments, set-up: name -> content, the files afterwards): the input
# whose output is another input is refused; the other is done.
SAME_RUN = {
    "compress": (["-f", "--rm", "data.json", "data.json.qlv"],
                 {"data.json": JSON, "data.json.qlv": q.compress(NDJSON)}, ["data.json", "data.json.qlv.qlv"]),
    "decompress": (["-d", "-f", "--rm", "a.qlv", "a.qlv.qlv"],
                   {"a.qlv": q.compress(JSON), "a.qlv.qlv": q.compress(q.compress(NDJSON))}, ["a", "a.qlv.qlv"]),
}


@pytest.mark.parametrize("jobs", [[], ["-j", "1"], ["-j", "8"]], ids=["default", "j1", "j8"])
@pytest.mark.parametrize("case", list(SAME_RUN))
def test_an_output_that_is_another_input_loses_nothing(tmp_path, case, jobs):
    arguments, files, after = SAME_RUN[case]
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    done = qlv(*jobs, *arguments, cwd=tmp_path, check=1)
    assert "is also an input of this run" in done.stderr.decode()
    # The same files whatever the number of jobs, and every content still there.
    assert sorted(os.listdir(tmp_path)) == after
    assert sorted(restorable(tmp_path / name) for name in after) == sorted([JSON, NDJSON])


def test_the_same_input_twice_is_done_once(work):
    done = qlv("-f", "--rm", "a.ndjson", "./a.ndjson", cwd=work, check=1)
    assert "qlv: ./a.ndjson: given twice" in done.stderr.decode()
    assert q.decompress((work / "a.ndjson.qlv").read_bytes()) == NDJSON


def test_workers_end_with_a_parent_killed_outright(tmp_path):
    names = []
    for index in range(4):
        names.append(f"f{index}.txt")
        (tmp_path / names[-1]).write_bytes(noise_text(300_000, 10 + index))
    process = subprocess.Popen([*QLV, "-m", "max", "-j", "4", *names], cwd=tmp_path, env=command_env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 30
    while len(workers(process.pid)) < 4 or len(leftovers(tmp_path)) < 4:
        assert time.monotonic() < deadline, "the run never started its four files"
        time.sleep(0.05)
    process.kill()
    process.wait()
    deadline = time.monotonic() + 5
    while (session_members(process.pid) or leftovers(tmp_path)) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert session_members(process.pid) == [], "processes outlived their parent"
    assert leftovers(tmp_path) == [] and sorted(os.listdir(tmp_path)) == names


def container_folder(path, count):
    path.mkdir()
    for index in range(count):
        (path / f"c{index:03}.json.qlv").write_bytes(q.compress(JSON))


# (a shell line, what it must end with: exit status, and standard error)
PIPES = {
    "-l | head -2": ("qlv -l -v -r many | head -2 > /dev/null; echo ${PIPESTATUS[0]} >&2", "141"),
    "-dc | head -c 100": ("qlv -dc big.qlv | head -c 100 > /dev/null; echo ${PIPESTATUS[0]} >&2", "141"),
    "-l > /dev/full": ("qlv -l many/c000.json.qlv > /dev/full", "qlv: standard output: No space left on device"),
    "--help > /dev/full": ("qlv --help > /dev/full", "qlv: standard output: No space left on device"),
    "-dc > /dev/full": ("qlv -dc big.qlv > /dev/full", "qlv: standard output: No space left on device"),
    "-c >&-": ("qlv -c a.ndjson >&-", "qlv: standard output is closed"),
}


@pytest.mark.parametrize("case", list(PIPES))
def test_pipes_and_full_or_closed_outputs_end_without_a_traceback(work, case):
    script, expected = PIPES[case]
    container_folder(work / "many", 300)
    (work / "big.qlv").write_bytes(q.compress(noise_text(1_000_000, 4)))
    done = shell(script, work)
    assert done.stderr.decode().strip() == expected
    assert done.returncode == (0 if expected == "141" else 1)
    assert leftovers(work) == []


BAD_NAME = b"bad\xff.json"


@pytest.mark.parametrize("encoding", ["utf-8", "ascii"])
@pytest.mark.parametrize("arguments", [["-l"], ["-t", "-v"], ["-d", "-v", "-f"], ["-t", "-v", "--rm"]],
                         ids=["-l", "-t", "-d", "usage"])
def test_names_that_are_not_utf8_print_escaped(tmp_path, arguments, encoding):
    container = os.fsdecode(BAD_NAME + b".qlv")
    (tmp_path / container).write_bytes(q.compress(JSON))
    (tmp_path / os.fsdecode(b"\xe9t\xe9.json")).write_bytes(JSON)
    done = subprocess.run([*QLV, *arguments, container, os.fsdecode(b"\xe9t\xe9.json")], cwd=tmp_path,
                          env=dict(command_env(), PYTHONIOENCODING=encoding, LC_ALL="C.UTF-8"), capture_output=True,
                          timeout=120)
    text = (done.stdout + done.stderr).decode("ascii")  # only escapes, whatever the encoding
    assert "Traceback" not in text and done.returncode in (0, 1, 2)
    if arguments != ["-t", "-v", "--rm"]:
        assert "bad\\xff.json.qlv" in text and "\\udcff" not in text


def test_a_fifo_and_a_pipe_are_read_as_standard_input_is(work):
    fifo = work / "in.fifo"
    os.mkfifo(fifo)
    threading.Thread(target=lambda: fifo.write_bytes(q.compress(NDJSON)), daemon=True).start()
    done = qlv("-dc", "in.fifo", cwd=work, check=0)
    assert done.stdout == NDJSON
    threading.Thread(target=lambda: fifo.write_bytes(q.compress(JSON)), daemon=True).start()
    done = qlv("-l", "in.fifo", cwd=work, check=0)
    assert f"{len(JSON):,}" in done.stdout.decode() and "in.fifo" in done.stdout.decode()
    # Process substitution: a pipe named /dev/fd/N.
    done = shell("qlv -c <(cat a.ndjson)", work)
    assert done.returncode == 0 and done.stdout == q.compress(NDJSON), done.stderr.decode()
    done = shell("qlv -dc <(qlv -c a.ndjson)", work)
    assert done.returncode == 0 and done.stdout == NDJSON, done.stderr.decode()
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)  # -rm never applies to a FIFO; it is still there


def test_an_output_that_is_a_fifo_or_a_device_is_written_to_and_kept(work):
    # As `zstd -f -o /dev/null`: nothing is renamed over such a file (as
    # root, that would replace the device with a regular file).
    fifo = work / "out.fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    done = qlv("-o", "out.fifo", "a.ndjson", cwd=work, check=1)
    assert "qlv: a.ndjson: out.fifo already exists (-f overwrites it)" in done.stderr.decode()
    qlv("-f", "-o", "out.fifo", "a.ndjson", cwd=work, check=0)
    reader.join(10)
    assert received == [q.compress(NDJSON)] and stat.S_ISFIFO(os.stat(fifo).st_mode)
    done = qlv("--rm", "-f", "-o", "out.fifo", "a.ndjson", cwd=work, check=1)
    assert "qlv: a.ndjson: out.fifo is not a regular file: --rm removes a source only once its output file " \
        "is complete" in done.stderr.decode()
    assert (work / "a.ndjson").read_bytes() == NDJSON
    if os.geteuid() == 0:  # a null device of the test's own, never the system's
        os.mknod(work / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
        for arguments in (["-f", "-o", "null", "a.ndjson"], ["-f", "-d", "-o", "null", "c.qlv"]):
            (work / "c.qlv").write_bytes(q.compress(JSON))
            qlv(*arguments, cwd=work, check=0)
            assert stat.S_ISCHR(os.stat(work / "null").st_mode), arguments
    assert leftovers(work) == []


def test_a_fifo_in_a_walked_folder_is_left_alone(work):
    # Nobody writes it: opening it would wait forever.
    os.mkfifo(work / "idle.fifo")
    done = qlv("-r", "-v", ".", cwd=work, check=0)
    assert "idle.fifo" not in done.stderr.decode()
    assert (work / "a.ndjson.qlv").exists() and not (work / "idle.fifo.qlv").exists()


def test_many_jobs_never_run_out_of_descriptors(work):
    folder = work / "tree"
    folder.mkdir()
    for index in range(40):
        (folder / f"f{index}.json").write_bytes(JSON)

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    done = subprocess.run([*QLV, "-j", "400", "-r", "tree"], cwd=work, env=command_env(), capture_output=True,
                          timeout=300, preexec_fn=few_descriptors)
    assert done.returncode == 0, done.stderr.decode()
    assert len([name for name in os.listdir(folder) if name.endswith(".qlv")]) == 40


def test_a_truncated_container_is_marked_by_list(work):
    whole = q.compress(NDJSON, "max")
    (work / "cut.qlv").write_bytes(whole[:-3])
    (work / "whole.qlv").write_bytes(whole)
    done = qlv("-l", "cut.qlv", "whole.qlv", cwd=work, check=1)
    rows = done.stdout.decode().splitlines()
    assert "truncated" in rows[1] and rows[1].endswith("cut.qlv") and "truncated" not in rows[2]
    assert f"qlv: cut.qlv: truncated ({len(whole) - 3:,} of {len(whole):,} bytes)" in done.stderr.decode()


def test_a_huge_stored_block_length_from_a_pipe_is_not_allocated(work):
    # A header whose metadata block claims 4 GiB, listed from a pipe under a
    # 2 GB address-space limit: only what arrives is held.
    container = bytearray(q.compress(NDJSON))
    container[7] |= 0x01
    container[28:32] = (0xFFFFFFF0).to_bytes(4, "little")

    def little_memory():
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))

    done = subprocess.run([*QLV, "-l"], cwd=work, env=command_env(), input=bytes(container), capture_output=True,
                          timeout=300, preexec_fn=little_memory)
    assert done.returncode == 1 and done.stderr.decode() == \
        f"qlv: stdin: truncated container; the container at offset 0 has {len(container)} of its " \
        f"{32 + 0xFFFFFFF0 + q.info(q.compress(NDJSON))['compressed_size']} bytes\n"
