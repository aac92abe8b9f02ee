"""The dictionary payload wins in mode "fast" on column streams and round-trips."""

import _quillorant as q
from qlv_containers import (COLUMN_SIZE, FLAG_DICTIONARY, HEADER_SIZE, MAGIC, column_streams, dictionary_payload_parts,
                            parse_header)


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
    assert parse_header(container)["meta_len"] == 0
    payload = container[HEADER_SIZE:]
    assert len(payload) == info["compressed_size"]
    dictionary, frames = dictionary_payload_parts(payload)
    assert 0 < len(dictionary) <= 4096
    assert len(frames) == 12
