"""Smoke test of the package quillorant and the command qlv without pytest.

Usage: PYTHONPATH=<build>/python python3.9 tests/smoke/smoke_package.py
(or with the interpreter of a virtual environment that pip installed into,
where it also checks the `qlv` script, py.typed and the stub package).
Prints one line per check and exits non-zero on the first failure.
"""

import errno
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import typing

import _quillorant
import quillorant

ROOT = pathlib.Path(__file__).resolve().parents[2]


def check(name, condition):
    if not condition:
        print("FAIL", name)
        sys.exit(1)
    print("ok  ", name)


def main():
    print(sys.version.split()[0], quillorant.__file__)
    check("__version__", quillorant.__version__ == _quillorant.__version__ == "0.4.0")
    data = b'{"id": 1, "name": "a"}\n{"id": 2, "name": "b"}\n'
    check("bytearray round trip", quillorant.decompress(quillorant.compress(bytearray(data))) == data)
    check("py.typed", (pathlib.Path(quillorant.__file__).parent / "py.typed").exists())
    # The hints resolve at run time, on every supported Python.
    check("get_type_hints", all("return" in typing.get_type_hints(getattr(quillorant, name)) for name in
                                ("compress", "decompress", "compress_file", "decompress_file", "info",
                                 "detect_format")))
    check("Mode alias", typing.get_args(quillorant.Mode)[:3] == ("fast", "balanced", "max"))
    try:
        quillorant.decompress(data)
        check("QlvError", False)
    except quillorant.QlvError as error:
        check("QlvError", isinstance(error, ValueError))
    with tempfile.TemporaryDirectory() as directory:
        folder = pathlib.Path(directory)
        (folder / "a.ndjson").write_bytes(data)
        quillorant.compress_file(folder / "a.ndjson", folder / "b.qlv", mode="max")
        check("PathLike compress_file", quillorant.decompress((folder / "b.qlv").read_bytes()) == data)
        try:
            quillorant.compress_file(bytes(folder / "missing"), folder / "c.qlv")
            check("FileNotFoundError", False)
        except FileNotFoundError as error:
            check("FileNotFoundError", error.errno == errno.ENOENT and error.filename == bytes(folder / "missing"))

        command = [sys.executable, "-m", "quillorant"]
        done = subprocess.run([*command, "-m", "max", "--rm", "a.ndjson"], cwd=folder, capture_output=True)
        check("qlv -m max", done.returncode == 0 and (folder / "a.ndjson.qlv").read_bytes() == (folder / "b.qlv")
              .read_bytes() and not (folder / "a.ndjson").exists())
        done = subprocess.run([*command, "-d", "a.ndjson.qlv"], cwd=folder, capture_output=True)
        check("qlv -d", done.returncode == 0 and (folder / "a.ndjson").read_bytes() == data)
        done = subprocess.run([*command, "-l", "a.ndjson.qlv"], cwd=folder, capture_output=True)
        check("qlv -l", done.returncode == 0 and done.stdout.split(b"\n")[1].split()[:2] == [b"max", b"ndjson"])

    if sys.prefix != sys.base_prefix:  # installed by pip into a virtual environment
        script = pathlib.Path(sys.prefix) / "bin" / "qlv"
        done = subprocess.run([str(script), "--version"], capture_output=True)
        check("qlv script", done.returncode == 0 and done.stdout.strip() == b"qlv 0.4.0")
        check("quillorant installed", quillorant.__file__.startswith(sys.prefix))
        if (ROOT / "python" / "_quillorant-stubs" / "__init__.pyi").exists():
            stubs = pathlib.Path(sysconfig.get_paths()["purelib"]) / "_quillorant-stubs" / "__init__.pyi"
            check("stub package installed", stubs.exists())
    print("package smoke test passed")


if __name__ == "__main__":
    main()
