"""examples/dask_compress.py on a LocalCluster of two worker processes: each
file becomes the container that _quillorant.compress makes of it here, and
that container decompresses to the file."""

import importlib.util
import pathlib
import sys

import pytest

import _quillorant as q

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
    # __main__ do: the workers need _quillorant, not the examples folder.
    cloudpickle.register_pickle_by_value(module)
    yield module
    cloudpickle.unregister_pickle_by_value(module)
    del sys.modules[location.name]


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    # The workers' scratch folders go to pytest's temporary folder, not /tmp.
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                  local_directory=str(tmp_path_factory.mktemp("dask"))) as cluster, \
            distributed.Client(cluster) as client:
        yield client


def write_inputs(folder):
    folder.mkdir()
    for name, data in FILES.items():
        (folder / name).write_bytes(data)
    return [str(folder / name) for name in FILES]


@pytest.mark.parametrize("mode", ["fast", "max"])
def test_every_file_becomes_its_container(example, client, tmp_path, mode):
    paths = write_inputs(tmp_path / "in")
    out_dir = tmp_path / "out"
    targets = example.compress_files(client, paths, str(out_dir), mode=mode)
    assert targets == [str(out_dir / (name + ".qlv")) for name in FILES]
    for (name, data), target in zip(FILES.items(), targets):
        packed = pathlib.Path(target).read_bytes()
        assert packed == q.compress(data, mode=mode), name
        assert q.decompress(packed) == data, name
        assert q.info(packed)["mode"] == mode, name


def test_same_file_name_twice_is_refused(example, client, tmp_path):
    paths = write_inputs(tmp_path / "a") + write_inputs(tmp_path / "b")
    with pytest.raises(ValueError, match="same name"):
        example.compress_files(client, paths, str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()
