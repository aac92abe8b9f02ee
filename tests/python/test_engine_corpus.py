"""Corpus round trips in the context-mixing modes.

Mode "max" codes about 150 KB/s and "balanced" (with its GRU) well under
20 KB/s, so by default only the corpus files of 1 to 2 MB go through "max";
QLV_SLOW=1 runs every corpus file in both modes.
"""

import os

import pytest

import _quillorant as q
from qlv_containers import corpus_files

SLOW = os.environ.get("QLV_SLOW") == "1"
CORPUS = corpus_files()
MEGABYTE_FILES = [p for p in CORPUS if 1_000_000 <= os.path.getsize(p) <= 2_000_000]
CASES = [(p, m) for p in CORPUS for m in ("max", "balanced")] if SLOW else [(p, "max") for p in MEGABYTE_FILES]


@pytest.mark.skipif(not CASES, reason="corpus directory not found")
@pytest.mark.parametrize("path,mode", CASES, ids=[f"{os.path.basename(p)}-{m}" for p, m in CASES])
def test_engine_round_trip_corpus(path, mode):
    with open(path, "rb") as handle:
        data = handle.read()
    container = q.compress(data, mode)
    info = q.info(container)
    assert info["mode"] == mode and info["original_size"] == len(data)
    assert q.decompress(container) == data
