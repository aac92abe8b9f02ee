"""Module attributes, docstrings, signatures and initialisation."""

import importlib
import inspect
import os
import subprocess
import sys

import pytest

import _quillorant as q

FUNCTIONS = ["compress", "decompress", "compress_file", "decompress_file", "info", "detect_format"]

DOCSTRINGS = [
    ("compress", '(data, mode="fast", format="auto", level=None)', [
        "Compress JSON/NDJSON data.",
        "",
        "Args:",
        "    data: Input bytes to compress.",
        '    mode: Compression mode - "fast" (default), "balanced", or "max".',
        '    format: Format hint - "auto" (default), "json", "ndjson", "generic".',
        "    level: Optional zstd level override (fast mode only).",
        "",
        "Returns:",
        "    Compressed bytes in .qlv format.",
    ]),
    ("decompress", "(data)", [
        "Decompress .qlv data back to the original bytes.",
        "",
        "Args:",
        "    data: Compressed .qlv bytes.",
        "",
        "Returns:",
        "    Original decompressed bytes.",
    ]),
    ("compress_file", '(input_path, output_path, mode="fast", level=None)', [
        "Compress a file to .qlv format.",
        "",
        "Args:",
        "    input_path: Path to the input file.",
        "    output_path: Path for the compressed output file.",
        '    mode: Compression mode - "fast" (default), "balanced", or "max".',
        "    level: Optional zstd level override (fast mode only).",
    ]),
    ("decompress_file", "(input_path, output_path)", [
        "Decompress a .qlv file back to the original.",
        "",
        "Args:",
        "    input_path: Path to the .qlv file.",
        "    output_path: Path for the decompressed output file.",
    ]),
    ("info", "(data)", [
        "Get metadata from compressed .qlv bytes.",
        "",
        "Args:",
        "    data: Compressed .qlv bytes.",
        "",
        "Returns:",
        "    Dict with mode, format, original_size, compressed_size, crc32, entropy_coder.",
    ]),
    ("detect_format", "(data)", [
        "Detect the format of input data.",
        "",
        "Args:",
        "    data: Input bytes.",
        "",
        "Returns:",
        '    Detected format string: "json", "ndjson", "generic", etc.',
    ]),
]

SIGNATURES = [
    ("compress", [("data", inspect.Parameter.empty), ("mode", "fast"), ("format", "auto"), ("level", None)]),
    ("decompress", [("data", inspect.Parameter.empty)]),
    ("compress_file", [("input_path", inspect.Parameter.empty), ("output_path", inspect.Parameter.empty),
                       ("mode", "fast"), ("level", None)]),
    ("decompress_file", [("input_path", inspect.Parameter.empty), ("output_path", inspect.Parameter.empty)]),
    ("info", [("data", inspect.Parameter.empty)]),
    ("detect_format", [("data", inspect.Parameter.empty)]),
]


def test_all_lists_functions_then_version_in_order():
    assert q.__all__ == FUNCTIONS + ["__version__"]
    assert q.__version__ == "0.4.0"


def test_module_docstring_is_empty_and_functions_are_builtins():
    assert q.__doc__ == ""
    assert q.__name__ == "_quillorant"
    for name in FUNCTIONS:
        function = getattr(q, name)
        assert inspect.isbuiltin(function), name
        assert function.__module__ == "_quillorant"
        assert function.__self__ is q


@pytest.mark.parametrize("name,text_signature,lines", DOCSTRINGS, ids=[d[0] for d in DOCSTRINGS])
def test_docstring_and_text_signature(name, text_signature, lines):
    function = getattr(q, name)
    assert function.__text_signature__ == text_signature
    assert function.__doc__ == "\n".join(lines)


@pytest.mark.parametrize("name,parameters", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_inspect_signature(name, parameters):
    signature = inspect.signature(getattr(q, name))
    assert [(p.name, p.default) for p in signature.parameters.values()] == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())


def test_second_initialisation_returns_the_same_module():
    first = sys.modules.pop("_quillorant")
    try:
        again = importlib.import_module("_quillorant")
        assert again is first
        assert again.__all__ == FUNCTIONS + ["__version__"]
    finally:
        sys.modules["_quillorant"] = first


SUBINTERPRETER_CODE = """
import os, sys
sys.path[:0] = %r
try:
    import _quillorant
    outcome = "imported"
except ImportError as error:
    outcome = "ImportError: " + str(error)
os.write(%d, outcome.encode())
"""

SUBINTERPRETER_SCRIPT = f"""
import os, sys, _testcapi
import _quillorant
read_end, write_end = os.pipe()
_testcapi.run_in_subinterp({SUBINTERPRETER_CODE!r} % (sys.path, write_end))
os.close(write_end)
print(os.read(read_end, 4096).decode())
print(_quillorant.detect_format(b"{{}}"))
"""


def test_second_interpreter_gets_import_error():
    _testcapi = pytest.importorskip("_testcapi")
    assert hasattr(_testcapi, "run_in_subinterp")
    # In a child process, so a sub-interpreter never touches the test runner.
    done = subprocess.run([sys.executable, "-c", SUBINTERPRETER_SCRIPT], capture_output=True, text=True,
                          timeout=60, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "ImportError: _quillorant can be loaded in only one interpreter per process", "json"]
