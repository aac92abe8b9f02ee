"""Containers with hostile stored lengths.

Every case runs in a child process whose address space is capped: a decoder
that reserved memory for a stored length instead of comparing it with the
bytes that remain would fail with MemoryError (or die) instead of giving the
expected message.
"""

import os
import random
import struct
import subprocess
import sys

import pytest

import _quillorant as q
from qlv_containers import (BALANCED, FAST, FLAG_BROTLI, FLAG_DICTIONARY, FLAG_EMBEDDED, FLAG_METADATA,
                            FLAG_METADATA_ZSTD, HEADER_SIZE, HOSTILE_U32, HOSTILE_U64, MAX, container, parse_header,
                            run_with_memory_limit, zstd_raw_frame)

GIB = 1 << 30
ORIGINAL = b'{"hostile": "container payload"}'
FRAME = zstd_raw_frame(ORIGINAL)
FAIL = "decompression failed: "
NEURAL = ("file was compressed with neural mode but this build lacks the `neural` feature. "
          "Rebuild with --features neural.")
EMPTY_PAYLOAD = "empty payload: compressed_size is 0"


def size_mismatch(stored):
    return FAIL + f"size mismatch: header says {stored} bytes, got {len(ORIGINAL)}"


def embedded(length, rest=ORIGINAL):
    return zstd_raw_frame(struct.pack("<I", length) + rest)


# (name, function, data, (outcome, value)): outcome "ok" with the result, or
# the exception type with its message.
FAST_CASES = [
    ("control_round_trip", "decompress", container(FRAME, ORIGINAL), ("ok", ORIGINAL.hex())),
] + [
    (f"original_size_{v}", "decompress", container(FRAME, ORIGINAL, original_size=v),
     ("ValueError", size_mismatch(v))) for v in HOSTILE_U64
] + [
    ("compressed_size_0", "decompress", container(FRAME, ORIGINAL, compressed_size=0),
     ("ValueError", FAIL + EMPTY_PAYLOAD)),
] + [
    (f"compressed_size_{v}", "decompress", container(FRAME, ORIGINAL, compressed_size=v),
     ("ValueError", FAIL + "failed to fill whole buffer")) for v in HOSTILE_U64[1:]
] + [
    ("meta_len_0", "decompress", container(FRAME, ORIGINAL, flags=FLAG_METADATA, meta_len=0),
     ("ok", ORIGINAL.hex())),
    ("meta_len_u32_max", "decompress", container(FRAME, ORIGINAL, flags=FLAG_METADATA, meta_len=2**32 - 1),
     ("ValueError", FAIL + "failed to fill whole buffer")),
    ("info_meta_len_u32_max", "info", container(FRAME, ORIGINAL, flags=FLAG_METADATA, meta_len=2**32 - 1),
     ("ValueError", "invalid .qlv data: failed to fill whole buffer")),
    ("embedded_length_0", "decompress", container(embedded(0), ORIGINAL, flags=FLAG_EMBEDDED),
     ("ok", ORIGINAL.hex())),
    ("embedded_length_u32_max", "decompress", container(embedded(2**32 - 1), ORIGINAL, flags=FLAG_EMBEDDED),
     ("ValueError", FAIL + "embedded metadata: stream too short for metadata "
                           f"(4294967299 bytes needed, {len(ORIGINAL) + 4} available)")),
    ("embedded_length_missing", "decompress", container(zstd_raw_frame(b"abc"), ORIGINAL, flags=FLAG_EMBEDDED),
     ("ValueError", FAIL + "embedded metadata: decompressed stream too short for meta_len")),
    ("dictionary_size_u32_max", "decompress",
     container(struct.pack("<I", 2**32 - 1) + b"dict", ORIGINAL, flags=FLAG_DICTIONARY),
     ("ValueError", FAIL + "dict payload truncated: dictionary bytes")),
    ("dictionary_chunks_u32_max", "decompress",
     container(struct.pack("<II", 0, 2**32 - 1), ORIGINAL, flags=FLAG_DICTIONARY),
     ("ValueError", FAIL + "dict payload truncated: chunk 0 size")),
    ("dictionary_chunk_length_u32_max", "decompress",
     container(struct.pack("<III", 0, 1, 2**32 - 1) + b"abc", ORIGINAL, flags=FLAG_DICTIONARY),
     ("ValueError", FAIL + "dict payload truncated: chunk 0 data")),
]


@pytest.fixture(scope="module")
def fast_results():
    results = run_with_memory_limit([(function, data) for _, function, data, _ in FAST_CASES], GIB)
    return dict(zip([case[0] for case in FAST_CASES], results))


@pytest.mark.parametrize("name,function,data,outcome", FAST_CASES, ids=[c[0] for c in FAST_CASES])
def test_hostile_fast_container(fast_results, name, function, data, outcome):
    assert fast_results[name] == outcome


def cm_payload(n, stream=b"\x00\x00\x00\x00"):
    return struct.pack("<Q", n) + stream


EMPTY = b""

# (name, container, expected): expected is an exact outcome, "empty" for a
# successful decode to b"", or
# "rejected" for any ValueError with the decompression prefix.
CM_CASES = [
    ("too_short", container(b"1234567", EMPTY, mode=MAX), ("ValueError", FAIL + "CM mode compressed data too short")),
    ("max_2_63", container(cm_payload(2**63), EMPTY, mode=MAX), ("ValueError", FAIL + NEURAL)),
    ("max_u64_max", container(cm_payload(2**64 - 1), EMPTY, mode=MAX), ("ValueError", FAIL + NEURAL)),
    ("max_u32_max", container(cm_payload(2**32 - 1), EMPTY, mode=MAX), "rejected"),
    ("balanced_u32_max", container(cm_payload(2**32 - 1), EMPTY, mode=BALANCED), "rejected"),
    ("balanced_u64_max", container(cm_payload(2**64 - 1), EMPTY, mode=BALANCED), "rejected"),
    ("max_0", container(cm_payload(0), EMPTY, mode=MAX), "empty"),
    ("balanced_0", container(cm_payload(0), EMPTY, mode=BALANCED), "empty"),
    # The balanced reader clears the flag bit: 2^63 is a length of 0.
    ("balanced_2_63", container(cm_payload(2**63), EMPTY, mode=BALANCED), "empty"),
]


@pytest.fixture(scope="module")
def cm_results():
    # The engine maps about 2.4 GiB of tables per call; the cap leaves no room
    # for a 4 GiB reservation on top of them.
    results = run_with_memory_limit([("decompress", data) for _, data, _ in CM_CASES], 4 * GIB, timeout=300)
    return dict(zip([case[0] for case in CM_CASES], results))


@pytest.mark.parametrize("name,data,expected", CM_CASES, ids=[c[0] for c in CM_CASES])
def test_hostile_cm_length(cm_results, name, data, expected):
    outcome = cm_results[name]
    if expected == "rejected":
        assert outcome[0] == "ValueError" and outcome[1].startswith(FAIL), outcome
    elif expected == "empty":
        assert outcome == ("ok", "")
    else:
        assert outcome == expected


def zeroed_from_byte_7(packed):
    """Bytes 7 to 37 zeroed: no flags, no sizes, and the CRC-32 of nothing, 0."""
    return packed[:7] + bytes(31) + packed[38:]


# (name, container) pairs whose payload is empty: no writer makes one, and a
# reader refuses it before any coder sees it, whatever mode and flags ask for.
EMPTY_PAYLOAD_CASES = [
    (f"mode_{mode}_flags_{flags:#04x}", container(b"", ORIGINAL, mode=mode, flags=flags, block=block))
    for mode, flags, block in [
        (MAX, 0, b""), (BALANCED, 0, b""), (FAST, 0, b""), (FAST, FLAG_BROTLI, b""), (FAST, FLAG_DICTIONARY, b""),
        (FAST, FLAG_EMBEDDED, b""), (FAST, FLAG_METADATA, b"\x01\x09\x00\x00\x00\x00"),
        (BALANCED, FLAG_METADATA | FLAG_METADATA_ZSTD, zstd_raw_frame(b"\x00")),
    ]
] + [
    # The bytes after the header are not the payload when compressed_size is 0.
    ("trailing_frame", container(b"", ORIGINAL) + FRAME),
] + [
    # Such a container used to decode to empty output in mode "fast".
    (f"zeroed_{mode}", zeroed_from_byte_7(q.compress(ORIGINAL, mode))) for mode in ("fast", "balanced", "max")
]


@pytest.mark.parametrize("name,data", EMPTY_PAYLOAD_CASES, ids=[c[0] for c in EMPTY_PAYLOAD_CASES])
def test_empty_payload_is_refused_in_every_mode(tmp_path, name, data):
    with pytest.raises(ValueError) as caught:
        q.decompress(data)
    assert str(caught.value) == FAIL + EMPTY_PAYLOAD
    source, target = tmp_path / "in.qlv", tmp_path / "out"
    source.write_bytes(data)
    with pytest.raises(ValueError) as caught:
        q.decompress_file(str(source), str(target))
    assert str(caught.value) == FAIL + EMPTY_PAYLOAD
    assert not target.exists()
    # info() reads the header alone and reports it as it stands.
    assert q.info(data)["compressed_size"] == 0


def payload_start(packed):
    fields = parse_header(packed)
    return HEADER_SIZE + (fields["meta_len"] if fields["flags"] & FLAG_METADATA else 0)


def overclaiming_cm_container(data, mode):
    """A real container of data whose CM payload announces the most that the
    stream-length check lets through, and that announced length."""
    packed = q.compress(data, mode)
    start = payload_start(packed)
    claim = 4096 * (len(packed) - start - 8)
    return packed[:start] + struct.pack("<Q", claim) + packed[start + 8:], claim


def test_payload_announcing_more_than_the_original_size_allows():
    """Refused from the header alone, before any decoding: the engine modes
    used to run for seconds over such a claim before the CRC-32 caught it."""
    data = b"".join(b'{"id":%d,"name":"row %d","ok":true}\n' % (i, i) for i in range(28))[:1001]
    bound = 2 * len(data) + 65536
    for mode in ("max", "balanced"):
        bad, claim = overclaiming_cm_container(data, mode)
        assert claim > bound
        with pytest.raises(ValueError) as caught:
            q.decompress(bad)
        assert str(caught.value) == (FAIL + f"CM payload announces {claim} bytes, more than the {bound} "
                                     f"that an original size of {len(data)} bytes allows"), mode
    # "fast": a payload of bound + 1 bytes under the header of data.
    bomb = bytearray(q.compress(bytes(bound + 1)))
    struct.pack_into("<Q", bomb, 8, len(data))
    with pytest.raises(ValueError) as caught:
        q.decompress(bytes(bomb))
    assert str(caught.value) in (FAIL + "Destination buffer is too small",
                                 FAIL + f"brotli payload decodes to more than {bound} bytes")


_ALLOCATION_FAILURE = r"""
import os, random, resource
import _quillorant as q
data = random.Random(7).randbytes(48 << 20)
pages = int(open("/proc/self/statm").read().split()[0])
limit = pages * os.sysconf("SC_PAGE_SIZE") + (32 << 20)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
for call in (lambda: q.compress(data), lambda: q.compress(data, format="ndjson")):
    try:
        call()
        print("ok")
    except MemoryError:
        print("MemoryError")
    except ValueError as error:
        print("ValueError", str(error).startswith("compression failed: "))
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(q.decompress(q.compress(b"still alive")).decode())
"""


def test_failed_allocation_never_aborts_the_interpreter():
    done = subprocess.run([sys.executable, "-c", _ALLOCATION_FAILURE], capture_output=True, text=True,
                          timeout=300, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "still alive"
    assert all(line in ("ok", "MemoryError", "ValueError True") for line in lines[:-1]), lines


def mutations(seed, count):
    """Fast-mode containers with a few bytes changed; the mode byte stays
    "fast" so that no case maps the engine's tables under the cap."""
    rng = random.Random(seed)
    sources = [b"", b"{}", b'{"a": 1}\n' * 40, bytes(range(256)), b"[" + b",".join(b"%d" % i for i in range(500)) + b"]"]
    containers = [container(FRAME, ORIGINAL)] + [q.compress(source) for source in sources]
    cases = []
    for _ in range(count):
        data = bytearray(rng.choice(containers))
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        data[5] = 2
        if rng.random() < 0.3:
            del data[rng.randrange(len(data)):]
        cases.append(bytes(data))
    return cases


def test_mutated_containers_raise_only_value_error():
    cases = mutations(11, 400)
    results = run_with_memory_limit([(f, data) for data in cases for f in ("decompress", "info")], GIB)
    assert {outcome for outcome, _ in results} <= {"ok", "ValueError"}
