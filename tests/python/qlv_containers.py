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


FIXTURE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def fixture_files(extensions=(".json", ".ndjson", ".txt")):
    """The data files shipped in tests/fixtures/, sorted by name."""
    return sorted(os.path.join(FIXTURE_DIR, name) for name in os.listdir(FIXTURE_DIR) if name.endswith(extensions))


def corpus_skip_reason():
    """Why there is no corpus to test, or None when QLV_CORPUS_DIR names a folder."""
    directory = os.environ.get("QLV_CORPUS_DIR", "")
    if not directory:
        return "no corpus: QLV_CORPUS_DIR is not set (see README, Corpus tests)"
    if not os.path.isdir(directory):
        return f"no corpus: QLV_CORPUS_DIR={directory} is not a folder"
    return None


def corpus_files():
    """The .json and .ndjson files of the corpus folder named by QLV_CORPUS_DIR
    when the tests run; empty without one (corpus_skip_reason says why)."""
    if corpus_skip_reason():
        return []
    directory = os.environ["QLV_CORPUS_DIR"]
    return sorted(os.path.join(directory, name) for name in os.listdir(directory)
                  if name.endswith((".json", ".ndjson")))


def check_file_round_trip(path, mode="fast"):
    """A real file compresses below its size in mode "fast", its header tells
    the truth, and it comes back unchanged."""
    with open(path, "rb") as handle:
        data = handle.read()
    container = q.compress(data, mode)
    info = q.info(container)
    assert info["mode"] == mode and info["original_size"] == len(data)
    assert info["format"] == q.detect_format(data)
    if mode == "fast":
        assert len(container) < len(data)
    assert q.decompress(container) == data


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
