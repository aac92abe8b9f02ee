"""examples/dask_compress.py on LocalClusters of worker processes: each file
becomes the container that quillorant.compress makes of it here; every
file's failure is reported without stopping the others, and no failure
leaves a partial output or a temporary file; a worker that cannot import
quillorant fails the run at once, by its address. With --read, one large
file read by groups of members counts every line once, wherever the groups
are cut."""

import importlib.util
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import quillorant

distributed = pytest.importorskip(
    "distributed", reason="dask.distributed is not installed (Debian package python3-distributed)")
cloudpickle = pytest.importorskip("cloudpickle", reason="cloudpickle is not installed (needed by dask.distributed)")

# Tornado's, under dask.distributed: nothing of this test's.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "dask_compress.py"

FILES = {
    "events.ndjson": b"".join(b'{"id": %d, "tag": "t%d", "ok": true}\n' % (i, i % 7) for i in range(400)),
    "doc.json": b'{"items": [' + b",".join(b'{"n": %d}' % i for i in range(300)) + b"]}",
    "notes.txt": b"plain text, no JSON here\n" * 50,
    "empty.json": b"",
}


@pytest.fixture(scope="module")
def example():
    location = importlib.util.spec_from_file_location("dask_compress", EXAMPLE)
    module = importlib.util.module_from_spec(location)
    sys.modules[location.name] = module
    location.loader.exec_module(module)
    # Its functions go to the workers by value, as those of a script run as
    # __main__ do: the workers need quillorant, not the examples folder.
    cloudpickle.register_pickle_by_value(module)
    yield module
    cloudpickle.unregister_pickle_by_value(module)
    del sys.modules[location.name]


def local_cluster(folder, workers):
    # The workers' scratch folders go to pytest's temporary folder, not /tmp;
    # the scheduler's web server to a free port, as other clusters may run.
    return distributed.LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=":0",
                                    local_directory=str(folder))


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    with local_cluster(tmp_path_factory.mktemp("dask"), 2) as cluster, distributed.Client(cluster) as client:
        yield client


def write_inputs(folder):
    folder.mkdir()
    for name, data in FILES.items():
        (folder / name).write_bytes(data)
    return [str(folder / name) for name in FILES]


def leftovers(folder):
    """Temporary files of the writes (".NAME.qlv.XXXXXXXX.tmp")."""
    return sorted(entry.name for entry in folder.iterdir() if entry.name.endswith(".tmp")) if folder.exists() else []


@pytest.mark.parametrize("mode", ["fast", "max"])
def test_every_file_becomes_its_container(example, client, tmp_path, mode):
    paths = write_inputs(tmp_path / "in")
    out_dir = tmp_path / "out" / "made by the workers"
    results = example.compress_files(client, paths, str(out_dir), mode=mode)
    assert [target for target, _ in results] == [str(out_dir / (name + ".qlv")) for name in FILES]
    for (name, data), (target, sizes) in zip(FILES.items(), results):
        packed = pathlib.Path(target).read_bytes()
        assert sizes == (len(data), len(packed)), name
        assert packed == quillorant.compress(data, mode=mode), name
        assert quillorant.decompress(packed) == data, name
        assert quillorant.info(packed)["mode"] == mode, name
    assert leftovers(out_dir) == []


@pytest.mark.parametrize("arguments, message", [
    (lambda tmp: ([str(tmp / "a" / "doc.json"), str(tmp / "b" / "doc.json")], str(tmp / "out")), "same name"),
    # A worker's working folder is not the client's.
    (lambda tmp: (["in/doc.json"], str(tmp / "out")), "must be absolute"),
    (lambda tmp: ([str(tmp / "in" / "doc.json")], "out"), "must be absolute"),
], ids=["same name twice", "relative input", "relative output"])
def test_refused_before_any_task(example, client, tmp_path, arguments, message):
    write_inputs(tmp_path / "in")
    with pytest.raises(ValueError, match=message):
        example.compress_files(client, *arguments(tmp_path))
    assert not (tmp_path / "out").exists()


def test_an_output_folder_that_is_a_file_fails_each_file(example, client, tmp_path):
    paths = write_inputs(tmp_path / "in")
    (tmp_path / "out").write_bytes(b"a file, not a folder")
    results = example.compress_files(client, paths, str(tmp_path / "out"))
    assert [type(outcome) for _, outcome in results] == [FileExistsError] * len(paths)
    assert (tmp_path / "out").read_bytes() == b"a file, not a folder"


# A fault per file, among files that work: (name, what is there before the
# run, the error of the file).
FAULTS = [
    ("missing.ndjson", "no input, an old output", FileNotFoundError),
    ("folder.json", "a folder as input", IsADirectoryError),
    ("blocked.json", "a folder where the output goes", IsADirectoryError),
]
OLD_OUTPUT = b"an earlier container, kept"


def test_each_failure_is_reported_and_the_others_done(example, client, tmp_path):
    paths = write_inputs(tmp_path / "in")
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / "missing.ndjson.qlv").write_bytes(OLD_OUTPUT)
    (tmp_path / "in" / "folder.json").mkdir()
    (tmp_path / "in" / "blocked.json").write_bytes(b"[1, 2]")
    (out_dir / "blocked.json.qlv").mkdir()
    faulty = [str(tmp_path / "in" / name) for name, _, _ in FAULTS]
    # Faults before and after the good files: none stops the others.
    results = dict(example.compress_files(client, faulty[:2] + paths + faulty[2:], str(out_dir)))
    for name, situation, error in FAULTS:
        outcome = results[str(out_dir / (name + ".qlv"))]
        assert isinstance(outcome, error), situation
        assert outcome.filename is not None, situation
    for name, data in FILES.items():
        assert quillorant.decompress((out_dir / (name + ".qlv")).read_bytes()) == data, name
    assert (out_dir / "missing.ndjson.qlv").read_bytes() == OLD_OUTPUT
    assert (out_dir / "blocked.json.qlv").is_dir()
    assert not (out_dir / "folder.json.qlv").exists()
    assert leftovers(out_dir) == []


@pytest.mark.parametrize("deaths", ["every try", "the first try"])
def test_a_file_whose_worker_dies_leaves_no_partial_output(example, client, tmp_path, monkeypatch, deaths):
    paths = write_inputs(tmp_path / "in")
    out_dir = tmp_path / "out"
    first_try = tmp_path / "first try"
    finish = example.compress_one

    def dies_while_writing(source, target, mode):
        # As a worker killed for memory in the middle of the write: its
        # temporary file exists, nothing removes it.
        if source.endswith("doc.json") and (deaths == "every try" or not first_try.exists()):
            from quillorant import files

            first_try.touch()
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(files.create_temp(target), "wb") as temp:
                temp.write(b"QLV cut")
            os.kill(os.getpid(), signal.SIGKILL)
        return finish(source, target, mode)

    monkeypatch.setattr(example, "compress_one", dies_while_writing)
    results = dict(example.compress_files(client, paths, str(out_dir)))
    if deaths == "every try":
        assert isinstance(results[str(out_dir / "doc.json.qlv")], example.KilledWorker)
        assert not (out_dir / "doc.json.qlv").exists()
    for name, data in FILES.items():
        if name != "doc.json" or deaths == "the first try":
            assert quillorant.decompress((out_dir / (name + ".qlv")).read_bytes()) == data, name
    assert leftovers(out_dir) == []


# Lines of every kind a group boundary can meet: short records, a line longer
# than a slice (cut inside, between elements or mid-string), lines that are
# not objects or not JSON, a last line without its line end.
LOG = b"".join(
    b'{"k": "v%d", "i": %d}\n' % (i % 3, i) if i % 997 != 5 else
    b'{"k": "long", "items": [' + b",".join(b'{"n": %d}' % n for n in range(3000)) + b'], "pad": "' + b"x" * 9000 + b'"}\n'
    for i in range(6000)) + b"[1, 2]\nnot json\n" + b'{"i": -1}'


def log_counts(data, field="k"):
    values = {}
    lines = data.splitlines(keepends=True)
    for line in lines:
        try:
            record = json.loads(line)
            key = "(not an object)" if not isinstance(record, dict) else \
                json.dumps(record[field]) if field in record else "(missing)"
        except ValueError:
            key = "(not JSON)"
        values[key] = values.get(key, 0) + 1
    return len(lines), len(data), values


@pytest.fixture(scope="module")
def log_stream(tmp_path_factory):
    path = tmp_path_factory.mktemp("stream") / "log.ndjson.qlv"
    with quillorant.open(path, "wb", slice_size=16384) as out:
        out.write(LOG)
    return path


@pytest.mark.parametrize("tasks", [1, 3, 40, 10_000], ids=lambda n: f"{n} tasks")
def test_a_stream_read_by_groups_of_members_counts_each_line_once(example, client, log_stream, tasks):
    lines, size, values = example.read_file(client, str(log_stream), tasks, "k")
    assert (lines, size, dict(values)) == log_counts(LOG)


@pytest.mark.parametrize("make, original", [
    (lambda stream: quillorant.compress(LOG[:5000]), LOG[:5000]),
    (lambda stream: quillorant.compress(b""), b""),
    # Containers and a stream back to back: read in order, without the index.
    (lambda stream: quillorant.compress(LOG[:700]) + stream + quillorant.compress(b"\n{}"), LOG[:700] + LOG + b"\n{}"),
], ids=["one container", "empty container", "containers and a stream"])
def test_files_that_are_not_one_stream(example, client, log_stream, tmp_path, make, original):
    (tmp_path / "f.qlv").write_bytes(make(log_stream.read_bytes()))
    lines, size, values = example.read_file(client, str(tmp_path / "f.qlv"), 4, "k")
    assert (lines, size, dict(values)) == log_counts(original)


def test_a_damaged_member_fails_the_read(example, client, log_stream, tmp_path):
    packed = bytearray(log_stream.read_bytes())
    last = quillorant.members(log_stream)[-1]
    packed[last.offset + last.size - 2] ^= 0xFF
    (tmp_path / "f.qlv").write_bytes(packed)
    with pytest.raises(quillorant.QlvError):
        example.read_file(client, str(tmp_path / "f.qlv"), 4, None)


def environment_without_quillorant():
    """This process's environment, less the folders that hold quillorant;
    None where the module stays importable (installed system-wide)."""
    keep = [folder for folder in os.environ.get("PYTHONPATH", "").split(os.pathsep)
            if folder and not any((pathlib.Path(folder) / name).exists() for name in ("quillorant", "_quillorant"))
            and not any(pathlib.Path(folder).glob("_quillorant*.so"))]
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(keep))
    probe = subprocess.run([sys.executable, "-s", "-c", "import quillorant"], env=environment,
                           capture_output=True, cwd="/")
    return environment if probe.returncode else None


def test_workers_without_quillorant_fail_the_run_at_once(example, tmp_path):
    environment = environment_without_quillorant()
    if environment is None:
        pytest.skip("quillorant is installed where any interpreter finds it")
    paths = write_inputs(tmp_path / "in")
    with local_cluster(tmp_path / "dask", 1) as cluster, distributed.Client(cluster) as client:
        good = set(client.scheduler_info()["workers"])
        # A worker started elsewhere, in an environment without the module,
        # as on a machine where it was never installed.
        bare = subprocess.Popen(
            [sys.executable, "-s", "-m", "distributed.cli.dask_worker", cluster.scheduler_address,
             "--nthreads", "1", "--no-nanny", "--no-dashboard", "--local-directory", str(tmp_path / "bare")],
            env=environment, cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            client.wait_for_workers(2, timeout=60)
            (bare_address,) = set(client.scheduler_info()["workers"]) - good
            with pytest.raises(example.ClusterNotReady) as raised:
                example.compress_files(client, paths, str(tmp_path / "out"))
        finally:
            bare.terminate()
            bare.wait()
    message = str(raised.value)
    assert "1 of 2 workers cannot run the tasks (each must import quillorant)" in message
    assert f"{bare_address}: ModuleNotFoundError" in message
    assert not any(address in message for address in good)
    assert not (tmp_path / "out").exists()


def test_a_worker_that_does_not_answer_fails_the_check(example, tmp_path):
    with local_cluster(tmp_path / "dask", 2) as cluster, distributed.Client(cluster) as client:
        stuck, answering = sorted(client.scheduler_info()["workers"])
        async def hold_the_event_loop():
            time.sleep(8)  # blocks the worker's event loop: it answers nothing meanwhile

        client.run(hold_the_event_loop, workers=[stuck], wait=False)
        with pytest.raises(example.ClusterNotReady) as raised:
            example.check_workers(client, timeout=2)
    message = str(raised.value)
    assert f"{stuck}: no answer within 2 s" in message
    assert answering not in message


def absolute_search_path():
    """PYTHONPATH for a run from a temporary folder, where a relative one would not hold."""
    return os.pathsep.join(os.path.abspath(folder) for folder in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                           if folder)


# The script as a user runs it: (arguments beside the output folder and the
# inputs, whether an input is missing, the exit status, what stderr says).
RUNS = [
    pytest.param([], True, 1, "1 of 5 files failed", id="own LocalCluster, a file missing"),
    pytest.param(["--scheduler"], False, 0, "", id="running cluster"),
    pytest.param(["--scheduler", "relative"], False, 2, "must be absolute", id="running cluster, relative path"),
]


@pytest.mark.parametrize("arguments, missing, status, complaint", RUNS)
def test_script(client, tmp_path, arguments, missing, status, complaint):
    paths = write_inputs(tmp_path / "in")
    if missing:
        paths.append(str(tmp_path / "in" / "missing.json"))
    out_dir = tmp_path / "out"
    if arguments[1:] == ["relative"]:
        arguments, paths = arguments[:1], [os.path.relpath(path, tmp_path) for path in paths]
    if arguments == ["--scheduler"]:
        arguments = ["--scheduler", client.scheduler.address]
    else:
        arguments = arguments + ["--workers", "1"]
    run = subprocess.run([sys.executable, str(EXAMPLE), str(out_dir), *paths, *arguments], cwd=tmp_path,
                         env=dict(os.environ, PYTHONPATH=absolute_search_path()), capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == status, run.stderr
    assert complaint in run.stderr
    if status == 2:
        assert run.stdout == "" and not out_dir.exists()
        return
    for name, data in FILES.items():
        packed = (out_dir / (name + ".qlv")).read_bytes()
        assert packed == quillorant.compress(data)
        assert f"({len(data)} -> {len(packed)} bytes)" in run.stdout
    if missing:
        assert f"{paths[-1]}: failed: No such file or directory: {paths[-1]}" in run.stderr
        assert not (out_dir / "missing.json.qlv").exists()


# --read as a user runs it: (arguments, exit status, what stdout or stderr says).
READ_RUNS = [
    pytest.param(["--workers", "1", "--field", "k"], 0, '7\t"long"\n1\t(missing)', id="own LocalCluster"),
    pytest.param(["--scheduler", "--tasks", "5"], 0, "lines", id="running cluster"),
    pytest.param(["--workers", "1", "missing.qlv"], 1, "No such file or directory", id="missing file"),
    pytest.param(["--tasks", "0"], 2, "--tasks must be 1 or more", id="no tasks"),
    pytest.param(["out"], 2, "--read takes no OUT_DIR or FILE", id="an output folder too"),
]


@pytest.mark.parametrize("arguments, status, says", READ_RUNS)
def test_read_script(client, log_stream, tmp_path, arguments, status, says):
    if "missing.qlv" in arguments:
        arguments, target = arguments[:-1], str(tmp_path / "missing.qlv")
    else:
        target = str(log_stream)
    if arguments[:1] == ["--scheduler"]:
        arguments = ["--scheduler", client.scheduler.address, *arguments[1:]]
    run = subprocess.run([sys.executable, str(EXAMPLE), "--read", target, *arguments], cwd=tmp_path,
                         env=dict(os.environ, PYTHONPATH=absolute_search_path()), capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == status, run.stderr
    assert says in (run.stdout if status == 0 else run.stderr)
    if status == 0:
        lines, size, values = log_counts(LOG)
        assert run.stdout.startswith(f"{target}: {lines} lines, {size} bytes\n")
