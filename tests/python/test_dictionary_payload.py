"""The dictionary payload wins in mode "fast" on column streams and round-trips."""

import random
import string
import struct

import _quillorant as q
from qlv_containers import FLAG_DICTIONARY, MAGIC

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


def dictionary_payload_chunks(payload):
    """Walks a dictionary payload: (dictionary size, chunk frame lengths)."""
    (dict_size,) = struct.unpack_from("<I", payload, 0)
    (num_chunks,) = struct.unpack_from("<I", payload, 4 + dict_size)
    pos = 8 + dict_size
    frames = []
    for _ in range(num_chunks):
        (frame_size,) = struct.unpack_from("<I", payload, pos)
        frames.append(frame_size)
        pos += 4 + frame_size
    assert pos == len(payload)
    return dict_size, frames


def test_column_streams_pick_the_dictionary_payload():
    data = column_streams()
    assert len(data) == 12 * COLUMN_SIZE
    container = q.compress(data, "fast")

    assert container[:4] == MAGIC
    flags = container[7]
    assert flags & FLAG_DICTIONARY
    # Generic input carries no transform metadata, so nothing but the dictionary flag.
    assert flags == FLAG_DICTIONARY
    info = q.info(container)
    assert info["entropy_coder"] == "zstd"
    assert info["format"] == "generic"
    assert info["original_size"] == len(data)
    assert q.decompress(container) == data

    # 384 KiB are cut into 32 KiB chunks, trained into a dictionary of at most 4 KiB.
    meta_len = struct.unpack_from("<I", container, 28)[0]
    assert meta_len == 0
    payload = container[32:]
    assert len(payload) == info["compressed_size"]
    dict_size, frames = dictionary_payload_chunks(payload)
    assert 0 < dict_size <= 4096
    assert len(frames) == 12
