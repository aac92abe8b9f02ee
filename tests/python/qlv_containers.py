"""Hand-built .qlv containers and helpers shared by the Python tests."""

import json
import os
import random
import string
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


# The header, field by field: (name, offset, size, struct code), little-endian.
# Every hand-built and parsed header here follows it; test_format_doc checks
# it against the header table of doc/format.md.
HEADER_FIELDS = [
    ("magic", 0, 4, "4s"),
    ("version", 4, 1, "B"),
    ("mode", 5, 1, "B"),
    ("format", 6, 1, "B"),
    ("flags", 7, 1, "B"),
    ("original_size", 8, 8, "Q"),
    ("compressed_size", 16, 8, "Q"),
    ("crc32", 24, 4, "I"),
    ("meta_len", 28, 4, "I"),
]
HEADER = struct.Struct("<" + "".join(code for _, _, _, code in HEADER_FIELDS))
HEADER_SIZE = HEADER.size


def header(mode=FAST, fmt=0, flags=0, original_size=0, compressed_size=0, crc32=0, meta_len=0,
           magic=MAGIC, version=3):
    values = dict(magic=magic, version=version, mode=mode, format=fmt, flags=flags, original_size=original_size,
                  compressed_size=compressed_size, crc32=crc32, meta_len=meta_len)
    return HEADER.pack(*(values[name] for name, _, _, _ in HEADER_FIELDS))


def parse_header(data):
    """The header fields of a container by name."""
    return dict(zip((name for name, _, _, _ in HEADER_FIELDS), HEADER.unpack_from(data)))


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


COLUMN_SIZE = 32 * 1024

# One column per kind: a fixed prefix, a random code of fixed length from the
# column's alphabet, a fixed suffix. Every row then has the same literal run and
# match length, which zstd codes almost for free and brotli does not. Each column
# fills one 32 KiB chunk, so a chunk frame fits its tables to one alphabet where
# a single frame over the whole input mixes three.
COLUMN_KINDS = [
    ("mailto:", string.ascii_lowercase, 10, "@example.com"),
    ("CODE ", string.ascii_uppercase, 13, " valid"),
    ("REF ", string.ascii_uppercase, 11, " src=feed v2"),
    ("session-", string.digits, 12, ".log.gz"),
    ("node-", string.ascii_lowercase, 10, ".cluster.local"),
    ("queue://jobs/", string.ascii_lowercase, 12, "/run"),
    ("ACCT-", string.digits, 10, "-EUR-SEPA"),
    ("user_", string.ascii_lowercase, 8, "@mail.example.org"),
    ("SKU/", string.ascii_uppercase, 12, "/v1/stock"),
    ("ticket/", string.ascii_uppercase, 10, "/status"),
    ("LOT-", string.ascii_uppercase, 10, "-QA-PASSED"),
    ("order_id=", string.digits, 10, "&page=1"),
]


def column_streams(seed=1):
    """Twelve column streams of newline-terminated values, each padded with empty
    values to 32 KiB - 1 bytes and closed by 0x00 (384 KiB in all)."""
    rng = random.Random(seed)
    columns = []
    for prefix, alphabet, length, suffix in COLUMN_KINDS:
        column = bytearray()
        while True:
            value = (prefix + "".join(rng.choice(alphabet) for _ in range(length)) + suffix + "\n").encode()
            if len(column) + len(value) > COLUMN_SIZE - 1:
                break
            column += value
        column += b"\n" * (COLUMN_SIZE - 1 - len(column)) + b"\x00"
        columns.append(bytes(column))
    return b"".join(columns)


def dictionary_payload_parts(payload):
    """Walks a dictionary payload: (dictionary, chunk frames); the records fill it exactly."""
    (dict_size,) = struct.unpack_from("<I", payload, 0)
    dictionary = payload[4:4 + dict_size]
    (num_chunks,) = struct.unpack_from("<I", payload, 4 + dict_size)
    pos = 8 + dict_size
    frames = []
    for _ in range(num_chunks):
        (frame_size,) = struct.unpack_from("<I", payload, pos)
        frames.append(payload[pos + 4:pos + 4 + frame_size])
        pos += 4 + frame_size
    assert pos == len(payload)
    return dictionary, frames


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
