"""Hand-built .qlv containers and helpers shared by the Python tests."""

import json
import os
import struct
import subprocess
import sys
import zlib

import pytest

import _quillorant as q

MAGIC = b"QLV\x03"
FAST, BALANCED, MAX = 2, 1, 0
FLAG_METADATA = 0x01
FLAG_DICTIONARY = 0x02
FLAG_METADATA_ZSTD = 0x04
FLAG_BROTLI = 0x08
FLAG_EMBEDDED = 0x10

U32_MAX = 2**32 - 1
HOSTILE_U64 = [0, 2**32 - 1, 2**63, 2**64 - 1]
HOSTILE_U32 = [0, 2**32 - 1]


def header(mode=FAST, fmt=0, flags=0, original_size=0, compressed_size=0, crc32=0, meta_len=0,
           magic=MAGIC, version=3):
    return struct.pack("<4sBBBBQQII", magic, version, mode, fmt, flags, original_size, compressed_size,
                       crc32, meta_len)


def zstd_raw_frame(data):
    """One zstd frame holding data as a single raw block (at most 255 bytes)."""
    assert len(data) <= 255
    block_header = (1 | (len(data) << 3)).to_bytes(3, "little")  # last block, raw
    # Single-segment frame with a one-byte content size and no checksum.
    return struct.pack("<IBB", 0xFD2FB528, 0x20, len(data)) + block_header + data


def container(payload, original, mode=FAST, fmt=0, flags=0, block=b"", **fields):
    """A container around payload whose CRC-32 and size describe original."""
    values = dict(mode=mode, fmt=fmt, flags=flags, original_size=len(original),
                  compressed_size=len(payload), crc32=zlib.crc32(original), meta_len=len(block))
    values.update(fields)
    return header(**values) + block + payload


def corpus_dir():
    return os.environ.get("QLV_CORPUS_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..",
                                                         "shared", "corpus"))


def corpus_files():
    directory = corpus_dir()
    if not os.path.isdir(directory):
        return []
    return sorted(os.path.join(directory, name) for name in os.listdir(directory)
                  if name.endswith((".json", ".ndjson")))


def engine_missing(error):
    return "not built" in str(error)


def compress_or_skip(data, mode, **kwargs):
    """compress() in a mode that needs the context-mixing engine; skips while it is not built."""
    try:
        return q.compress(data, mode, **kwargs)
    except ValueError as error:
        if engine_missing(error):
            pytest.skip(str(error))
        raise


_LIMITED_RUNNER = r"""
import json, resource, sys
import _quillorant as q
cases, limit = json.load(sys.stdin)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
results = []
for function, data in cases:
    try:
        value = getattr(q, function)(bytes.fromhex(data))
        results.append(["ok", value.hex() if isinstance(value, bytes) else value])
    except Exception as error:
        results.append([type(error).__name__, str(error)])
print(json.dumps(results))
"""


def run_with_memory_limit(cases, limit_bytes, timeout=120):
    """Runs (function name, data) calls in a child process whose address space
    is capped, so a stored length that drives an allocation fails loudly."""
    payload = json.dumps([[[function, data.hex()] for function, data in cases], limit_bytes])
    done = subprocess.run([sys.executable, "-c", _LIMITED_RUNNER], input=payload, capture_output=True,
                          text=True, timeout=timeout, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    return [tuple(result) for result in json.loads(done.stdout)]
