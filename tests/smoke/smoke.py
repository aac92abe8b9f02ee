"""Smoke test of the built module without pytest (for a bare interpreter).

Usage: PYTHONPATH=<build>/python python3.9 tests/smoke/smoke.py
Prints one line per check and exits non-zero on the first failure.
"""

import inspect
import os
import sys
import tempfile

import _quillorant as q


def check(name, condition):
    if not condition:
        print("FAIL", name)
        sys.exit(1)
    print("ok  ", name)


def raises(call, error_type, message=None):
    try:
        call()
    except error_type as error:
        return message is None or str(error) == message
    except Exception as error:  # the wrong kind of failure
        print("     got", type(error).__name__, error)
        return False
    return False


def main():
    print(sys.version.split()[0], q.__file__)
    check("__all__", q.__all__ == ["compress", "decompress", "compress_file", "decompress_file", "info",
                                   "detect_format", "__version__"])
    check("__version__", q.__version__ == "0.4.0")
    check("compress docstring", q.compress.__doc__.startswith("Compress JSON/NDJSON data.\n\nArgs:\n"))
    check("info docstring", q.info.__doc__.endswith(
        "Dict with mode, format, original_size, compressed_size, crc32, entropy_coder."))
    check("signature", str(inspect.signature(q.compress)) == "(data, mode='fast', format='auto', level=None)")
    check("file signature", str(inspect.signature(q.compress_file)) ==
          "(input_path, output_path, mode='fast', level=None)")

    data = b'{"id": 1, "name": "a"}\n{"id": 2, "name": "b"}\n'
    container = q.compress(data, mode="FAST", format="auto", level=3)
    check("round trip", q.decompress(container) == data)
    check("empty round trip", q.decompress(q.compress(b"")) == b"")
    info = q.info(container)
    check("info", list(info) == ["mode", "format", "original_size", "compressed_size", "crc32", "entropy_coder"]
          and info["mode"] == "fast" and info["format"] == "ndjson" and info["original_size"] == len(data))
    with tempfile.TemporaryDirectory() as directory:
        source, packed, restored = (os.path.join(directory, name) for name in ("in", "in.qlv", "out"))
        with open(source, "wb") as handle:
            handle.write(data)
        q.compress_file(source, packed, "fast")
        q.decompress_file(packed, restored)
        with open(restored, "rb") as handle:
            check("file round trip", handle.read() == data)
        check("file ValueError", raises(lambda: q.decompress_file(source, restored), ValueError,
                                        "decompression failed: not a .qlv file"))
    check("detect_format", q.detect_format(data) == "ndjson" and q.detect_format(b"{}") == "json")

    check("binding TypeError", raises(lambda: q.compress(), TypeError,
                                      "compress() missing 1 required positional argument: 'data'"))
    check("conversion TypeError", raises(lambda: q.compress(bytearray(data)), TypeError,
                                         "argument 'data': must be bytes, not bytearray"))
    check("level OverflowError", raises(lambda: q.compress(data, level=2**31), OverflowError,
                                        "out of range integral type conversion attempted"))
    check("mode ValueError", raises(lambda: q.compress(data, "quick", "xml"), ValueError,
                                    "unknown mode: 'quick' (expected: fast, balanced, max)"))
    check("format ValueError", raises(lambda: q.compress(data, format="XML"), ValueError,
                                      "unknown format: 'XML' (expected: auto, json, ndjson, generic)"))
    check("decompress ValueError", raises(lambda: q.decompress(b"QLV"), ValueError,
                                          "decompression failed: failed to fill whole buffer"))
    check("info ValueError", raises(lambda: q.info(b"x" * 32), ValueError, "invalid .qlv data: not a .qlv file"))
    print("smoke test passed")


if __name__ == "__main__":
    main()
