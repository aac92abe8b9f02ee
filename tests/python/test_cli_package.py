"""The package quillorant: _quillorant's six functions with bytes-like data,
its own error for damaged data and file functions that work in Python (see
test_file_functions.py); every other argument and error passed through
unchanged."""

import array
import inspect
import pathlib

import pytest

import _quillorant
import quillorant
from test_cli import NDJSON

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUNCTIONS = ["compress", "decompress", "compress_file", "decompress_file", "info", "detect_format"]
CONTAINER = _quillorant.compress(NDJSON, "max")


def test_one_version_and_the_same_functions():
    version = (ROOT / "VERSION").read_text().strip()
    assert quillorant.__version__ == _quillorant.__version__ == version == "0.4.0"
    assert quillorant.__all__[:len(_quillorant.__all__)] == _quillorant.__all__
    for name in FUNCTIONS:
        ours, theirs = getattr(quillorant, name), getattr(_quillorant, name)
        expected = [(p.name, p.default) for p in inspect.signature(theirs).parameters.values()]
        if name == "compress_file":  # takes format like compress
            expected.insert(3, ("format", "auto"))
        if name == "decompress":  # and what it restores beyond one container
            assert ours.__doc__.startswith(theirs.__doc__) and "stream" in ours.__doc__[len(theirs.__doc__):]
        elif not name.endswith("_file"):  # the file functions document their OSError
            assert ours.__doc__ == theirs.__doc__
        assert [(p.name, p.default) for p in inspect.signature(ours).parameters.values()] == expected
    assert (pathlib.Path(quillorant.__file__).parent / "py.typed").exists()


BYTES_LIKE = {
    "bytearray": bytearray,
    "memoryview": memoryview,
    "strided memoryview": lambda data: memoryview(bytes(b for byte in data for b in (byte, 0)))[::2],
    "array": lambda data: array.array("B", data),
    "bytes subclass": type("Sub", (bytes,), {}),
}


@pytest.mark.parametrize("kind", list(BYTES_LIKE))
def test_data_functions_take_bytes_like_data(kind):
    wrap = BYTES_LIKE[kind]
    assert quillorant.compress(wrap(NDJSON), "fast", "auto", 5) == _quillorant.compress(NDJSON, "fast", "auto", 5)
    assert quillorant.compress(wrap(NDJSON), mode="max") == CONTAINER
    assert quillorant.decompress(wrap(CONTAINER)) == NDJSON
    assert quillorant.info(wrap(CONTAINER)) == _quillorant.info(CONTAINER)
    assert quillorant.detect_format(wrap(NDJSON)) == "ndjson"


def test_file_functions_take_path_like_paths(tmp_path):
    source, packed, restored = tmp_path / "in.ndjson", tmp_path / "in.qlv", tmp_path / "out.ndjson"
    source.write_bytes(NDJSON)
    assert quillorant.compress_file(source, packed, mode="max") is None
    assert packed.read_bytes() == CONTAINER
    quillorant.decompress_file(packed, str(restored))
    assert restored.read_bytes() == NDJSON


def raised(call):
    try:
        call()
    except Exception as error:  # the error itself is what is compared
        return type(error), str(error)
    return None


# Calls that fail: the package raises what the module raises, word for word;
# damaged data as QlvError (a ValueError).
FAILURES = {
    "str data": ("compress", ("text",), {}),
    "None data": ("decompress", (None,), {}),
    "int data": ("info", (5,), {}),
    "list data": ("detect_format", ([1, 2],), {}),
    "unknown mode": ("compress", (NDJSON, "quick"), {}),
    "unknown format": ("compress", (NDJSON,), {"format": "xml"}),
    "level type": ("compress", (NDJSON,), {"level": "3"}),
    "level range": ("compress", (NDJSON,), {"level": 2**31}),
    "damaged": ("decompress", (CONTAINER[:40],), {}),
    "not a container": ("info", (b"x" * 32,), {}),
}
DATA_ERRORS = {"damaged", "not a container"}


@pytest.mark.parametrize("case", list(FAILURES))
def test_errors_pass_through_unchanged(case):
    name, args, kwargs = FAILURES[case]
    expected = raised(lambda: getattr(_quillorant, name)(*args, **kwargs))
    assert expected is not None
    if case in DATA_ERRORS:
        assert expected[0] is ValueError
        expected = (quillorant.QlvError, expected[1])
    assert raised(lambda: getattr(quillorant, name)(*args, **kwargs)) == expected


def test_an_unknown_keyword_is_refused_like_the_module():
    # Python's own message, naming the function, as for _quillorant.
    assert raised(lambda: quillorant.compress(NDJSON, speed=1))[0] is TypeError
    assert raised(lambda: quillorant.info()) == raised(lambda: _quillorant.info())
