"""The command qlv (`python3 -m quillorant`) through a subprocess: each option,
the round trip of every mode, and bytes equal to _quillorant's.

The helpers here are shared by the other test_cli_*.py files."""

import json
import os
import random
import stat
import subprocess
import sys

import pytest

import _quillorant as q
import quillorant

NDJSON = b"".join(b'{"id": %d, "host": "10.0.0.%d", "ok": %s}\n' % (i, i % 7, b"true" if i % 3 else b"false")
                  for i in range(60))
JSON = b'{"items": [' + b", ".join(b'{"n": %d, "name": "item-%d"}' % (i, i) for i in range(40)) + b"]}"


def command_env():
    """The environment of the command: it imports the package the tests
    import, from whatever folder it runs in."""
    folders = {os.path.dirname(os.path.dirname(os.path.abspath(module.__file__))) for module in (q, quillorant)}
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sorted(folders)))


QLV = [sys.executable, "-m", "quillorant"]


def qlv(*args, cwd, stdin=b"", check=None, **options):
    """Runs the command; `check` is the exit status expected."""
    done = subprocess.run([*QLV, *args], cwd=cwd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300, env=command_env(), **options)
    if check is not None:
        assert done.returncode == check, done.stderr.decode()
    return done


def leftovers(folder):
    """Temporary outputs left anywhere under `folder`."""
    return [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
            if name.endswith(".tmp")]


@pytest.fixture
def work(tmp_path):
    (tmp_path / "a.ndjson").write_bytes(NDJSON)
    (tmp_path / "b.json").write_bytes(JSON)
    return tmp_path


MODES = [("fast", []), ("fast", ["--level", "3"]), ("fast", ["--format", "json"]), ("balanced", []),
         ("max", []), ("max", ["--format", "ndjson"])]


@pytest.mark.parametrize("mode,extra", MODES, ids=[m + "".join(e) for m, e in MODES])
def test_round_trip_of_every_mode_gives_the_module_bytes(work, mode, extra):
    qlv("-m", mode.upper() if mode == "max" else mode, *extra, "a.ndjson", "b.json", cwd=work, check=0)
    level = int(extra[1]) if extra[:1] == ["--level"] else None
    file_format = extra[1] if extra[:1] == ["--format"] else "auto"
    for name in ("a.ndjson", "b.json"):
        source = (work / name).read_bytes()
        assert (work / (name + ".qlv")).read_bytes() == q.compress(source, mode, file_format, level)
        os.remove(work / name)
    qlv("-d", "a.ndjson.qlv", "b.json.qlv", cwd=work, check=0)
    assert (work / "a.ndjson").read_bytes() == NDJSON and (work / "b.json").read_bytes() == JSON
    assert leftovers(work) == []


def check_output_named(work, done):
    assert (work / "out.bin").read_bytes() == q.compress(NDJSON) and not (work / "a.ndjson.qlv").exists()


def check_stdout_container(work, done):
    assert done.stdout == q.compress(NDJSON, "max") and not (work / "a.ndjson.qlv").exists()


def check_stdin_to_stdout(work, done):
    assert done.stdout == q.compress(JSON)


def check_joined_containers(work, done):
    # Containers back to back, which -d restores one after another.
    assert done.stdout == q.compress(NDJSON) + q.compress(JSON)
    assert qlv("-dc", cwd=work, stdin=done.stdout, check=0).stdout == NDJSON + JSON


def check_decoded_stdout(work, done):
    assert done.stdout == NDJSON + JSON  # in the order of the arguments


def check_list(work, done):
    lines = done.stdout.decode().splitlines()
    assert lines[0].split() == ["mode", "format", "original", "compressed", "ratio", "coder", "crc32", "name"]
    expected = [("c.qlv", NDJSON, "max", "cm"), ("d.qlv", JSON, "fast", q.info(q.compress(JSON))["entropy_coder"]),
                ("wide.qlv", WIDE, "max", "cm")]
    for line, (name, data, mode, coder) in zip(lines[1:], expected):
        header = q.info((work / name).read_bytes())
        size = os.path.getsize(work / name)
        assert line.split()[:4] == [mode, header["format"], f"{len(data):,}", f"{size:,}"]
        assert line.split()[5:] == [coder, f"{header['crc32']:08x}", name]
    assert "3 files" in lines[-1]


def check_test_is_silent(work, done):
    # As zstd -t: nothing on success.
    assert done.stdout == b"" and done.stderr == b""
    assert sorted(os.listdir(work)) == ["a.ndjson", "b.json", "c.qlv"]


def check_test_verbose(work, done):
    assert done.stdout == b""
    assert done.stderr.decode() == f"c.qlv : ok ({len(q.compress(NDJSON, 'max'))} B => {len(NDJSON) / 1024:.1f} KiB)\n"


def check_verbose_summaries(work, done):
    size = len(q.compress(NDJSON))
    assert done.stderr.decode().splitlines() == [
        f"a.ndjson : {100 * size / len(NDJSON):.2f}% ({len(NDJSON) / 1024:.1f} KiB => {size} B, a.ndjson.qlv)"]


def check_list_verbose(work, done):
    text = done.stdout.decode()
    header = q.info((work / "c.qlv").read_bytes())
    assert text.startswith("c.qlv\n") and "  mode:             max\n" in text
    assert f"  original size:    {len(NDJSON):,} bytes\n" in text and f"  crc32:            {header['crc32']:08x}" in text


def check_forced(work, done):
    assert (work / "a.ndjson.qlv").read_bytes() == q.compress(NDJSON)


def check_removed_source(work, done):
    assert not (work / "a.ndjson").exists() and q.decompress((work / "a.ndjson.qlv").read_bytes()) == NDJSON


def check_decoded_with_output(work, done):
    assert (work / "restored").read_bytes() == NDJSON and (work / "c.qlv").exists()


def check_quiet(work, done):
    assert done.stdout == b"" and done.stderr == b""


def check_help(work, done):
    text = done.stdout.decode()
    assert "examples:" in text and "qlv -m max logs/*.ndjson" in text and "MemAvailable" in text


def check_version(work, done):
    assert done.stdout.decode().strip() == f"qlv {q.__version__}"


def prepare_container(work):
    (work / "c.qlv").write_bytes(q.compress(NDJSON, "max"))


def prepare_two_containers(work):
    prepare_container(work)
    (work / "d.qlv").write_bytes(q.compress(JSON))


# Four hundred keys of random hex: a metadata block of several KiB that zstd cannot shrink.
_KEYS = random.Random(7)
WIDE = json.dumps([{_KEYS.randbytes(16).hex(): k for k in range(400)}] * 3).encode()


def prepare_listed_containers(work):
    prepare_two_containers(work)
    wide = q.compress(WIDE, "max")
    assert int.from_bytes(wide[28:32], "little") > 4096
    (work / "wide.qlv").write_bytes(wide)


def prepare_existing_output(work):
    (work / "a.ndjson.qlv").write_bytes(b"old")


# NAME.qlv is 249 bytes, within the 255 of a file name; the second in
# characters of two bytes, which the temporary file's name must cut by bytes.
LONG_NAMES = ["n" * 240 + ".json", "\u00e9" * 120 + ".json"]


def prepare_long_name(work):
    for name in LONG_NAMES:
        (work / name).write_bytes(JSON)


def check_long_name(work, done):
    for name in LONG_NAMES:
        assert (work / (name + ".qlv")).read_bytes() == q.compress(JSON)


# (arguments, standard input, set-up, check of the result)
OPTIONS = {
    "-o": (["-o", "out.bin", "a.ndjson"], b"", None, check_output_named),
    "-c": (["-c", "-m", "max", "a.ndjson"], b"", None, check_stdout_container),
    "-c of two": (["-c", "a.ndjson", "b.json"], b"", None, check_joined_containers),
    "stdin": ([], JSON, None, check_stdin_to_stdout),
    "dash": (["-"], JSON, None, check_stdin_to_stdout),
    "-dc": (["-dc", "c.qlv", "d.qlv"], b"", prepare_two_containers, check_decoded_stdout),
    "-l": (["-l", "c.qlv", "d.qlv", "wide.qlv"], b"", prepare_listed_containers, check_list),
    "-t": (["-t", "c.qlv"], b"", prepare_container, check_test_is_silent),
    "-t -v": (["-t", "-v", "c.qlv"], b"", prepare_container, check_test_verbose),
    "-v": (["-v", "a.ndjson"], b"", None, check_verbose_summaries),
    "-l -v": (["-l", "-v", "c.qlv"], b"", prepare_container, check_list_verbose),
    "-o -": (["-o", "-", "-m", "max", "a.ndjson"], b"", None, check_stdout_container),
    "--rm -k": (["--rm", "-k", "-o", "out.bin", "a.ndjson"], b"", None, check_output_named),
    "-f": (["-f", "a.ndjson"], b"", prepare_existing_output, check_forced),
    "--rm": (["--rm", "a.ndjson"], b"", None, check_removed_source),
    "-d -o": (["-d", "-o", "restored", "c.qlv"], b"", prepare_container, check_decoded_with_output),
    "-q -t": (["-q", "-t", "c.qlv"], b"", prepare_container, check_quiet),
    "long names": (LONG_NAMES, b"", prepare_long_name, check_long_name),
    "--help": (["--help"], b"", None, check_help),
    "-V": (["-V"], b"", None, check_version),
}


@pytest.mark.parametrize("case", list(OPTIONS))
def test_option(work, case):
    arguments, stdin, prepare, check = OPTIONS[case]
    if prepare:
        prepare(work)
    done = qlv(*arguments, cwd=work, stdin=stdin, check=0)
    check(work, done)
    assert leftovers(work) == []


def test_outputs_keep_permission_bits_and_modification_time(work):
    os.chmod(work / "a.ndjson", 0o640)
    os.utime(work / "a.ndjson", ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))
    qlv("a.ndjson", cwd=work, check=0)
    os.remove(work / "a.ndjson")
    qlv("-d", "a.ndjson.qlv", cwd=work, check=0)
    for name in ("a.ndjson.qlv", "a.ndjson"):
        info = os.stat(work / name)
        assert stat.S_IMODE(info.st_mode) == 0o640, name
        assert info.st_mtime_ns == 1_500_000_000_987_654_321, name


def make_tree(root):
    """Eight files in nested folders, a container among them, and a link."""
    for index in range(8):
        folder = root / "tree" / f"d{index % 3}" / ("deep" if index % 2 else "")
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"f{index}.ndjson").write_bytes(NDJSON[: 200 + 300 * index] + b"\n" * index)
    (root / "tree" / "old.qlv").write_bytes(q.compress(JSON))
    os.symlink(root / "b.json", root / "tree" / "link.json")


def tree_files(root, suffix):
    return sorted(os.path.relpath(os.path.join(r, n), root) for r, _, names in os.walk(root) for n in names
                  if n.endswith(suffix) and not os.path.islink(os.path.join(r, n)))


@pytest.mark.parametrize("mode", ["fast", "max"])
def test_recursive_run_in_four_jobs_gives_the_bytes_of_one_job(work, mode):
    make_tree(work)
    qlv("-r", "-j", "1", "-m", mode, "tree", cwd=work, check=0)
    one = {name: (work / name).read_bytes() for name in tree_files(work, ".ndjson.qlv")}
    assert len(one) == 8  # neither the container nor the link was compressed
    assert not (work / "tree" / "old.qlv.qlv").exists() and not (work / "tree" / "link.json.qlv").exists()
    for name, data in one.items():
        assert data == q.compress((work / name[: -len(".qlv")]).read_bytes(), mode)
    qlv("-r", "-j", "4", "-f", "-m", mode, "tree", cwd=work, check=0)
    assert {name: (work / name).read_bytes() for name in tree_files(work, ".ndjson.qlv")} == one
    # -d -r takes only the containers, here into a fresh tree.
    for name in tree_files(work, ".ndjson"):
        os.remove(work / name)
    qlv("-d", "-r", "-j", "0", "--rm", "tree", cwd=work, check=0)
    assert tree_files(work, ".qlv") == [] and len(tree_files(work, ".ndjson")) == 8
    assert (work / "tree" / "old").read_bytes() == JSON
    assert leftovers(work) == []


USAGE_ERRORS = [
    (["-o", "x", "a.ndjson", "b.json"], "-o names the output of a single input"),
    (["-o", "x", "-c", "a.ndjson"], "-o and -c both name the output"),
    (["-l", "-o", "x", "a.ndjson"], "-l and -t write none"),
    (["-t", "-c", "a.ndjson"], "-l and -t write none"),
    (["--rm", "-c", "a.ndjson"], "--rm removes a source"),
    (["-", "-"], "standard input can be read once"),
    (["-j", "-1", "a.ndjson"], "-j takes a number of 0 or more"),
    (["-m", "quick", "a.ndjson"], "invalid choice: 'quick'"),
    (["--format", "xml", "a.ndjson"], "invalid choice: 'xml'"),
    (["-d", "-t", "a.ndjson"], "not allowed with argument"),
    (["--level", "high", "a.ndjson"], "invalid level: 'high'"),
    (["--level", "99999999999", "a.ndjson"], "level 99999999999 is outside -131072 to 22"),
    (["--level", "23", "a.ndjson"], "level 23 is outside"),
    (["-o", "", "a.ndjson"], "-o needs a file name"),
    (["--rm", "-o", "-", "a.ndjson"], "--rm removes a source"),
]


@pytest.mark.parametrize("arguments,message", USAGE_ERRORS, ids=[" ".join(a) for a, _ in USAGE_ERRORS])
def test_usage_errors_exit_2_and_touch_nothing(work, arguments, message):
    done = qlv(*arguments, cwd=work, check=2)
    assert message in done.stderr.decode()
    assert sorted(os.listdir(work)) == ["a.ndjson", "b.json"]


GIB = 1 << 30
# (mode, decoding, cores, MemAvailable, default jobs)
DEFAULT_JOBS = [("max", False, 8, 24 * GIB, 8), ("max", False, 8, 3 * GIB, 2), ("balanced", False, 8, 3 * GIB, 3),
                ("fast", False, 8, 3 * GIB, 8), ("fast", True, 8, 3 * GIB, 2), ("max", False, 8, GIB // 2, 1),
                ("max", False, 4, None, 4)]


@pytest.mark.parametrize("mode,decoding,cores,memory,jobs", DEFAULT_JOBS)
def test_default_jobs_fit_the_available_memory(monkeypatch, mode, decoding, cores, memory, jobs):
    from quillorant import pool

    assert pool.available_memory() > 0  # this machine has /proc/meminfo
    monkeypatch.setattr(pool, "cores", lambda: cores)
    monkeypatch.setattr(pool, "available_memory", lambda: memory)
    assert pool.default_jobs(mode, decoding) == jobs
