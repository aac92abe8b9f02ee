"""Round trips of the files of the optional corpus folder named by
QLV_CORPUS_DIR; without one, this whole file is skipped with the reason.

Every corpus file goes through mode "fast"; the files of 1 to 2 MB also go
through "max". QLV_SLOW=1 runs every file in "max" and "balanced" as well.
"""

import os

import pytest

from qlv_containers import check_file_round_trip, corpus_files, corpus_skip_reason

if corpus_skip_reason():
    pytest.skip(corpus_skip_reason(), allow_module_level=True)

SLOW = os.environ.get("QLV_SLOW") == "1"
CORPUS = corpus_files()
MEGABYTE_FILES = [p for p in CORPUS if 1_000_000 <= os.path.getsize(p) <= 2_000_000]
ENGINE_CASES = [(p, m) for p in CORPUS for m in ("max", "balanced")] if SLOW else [(p, "max") for p in MEGABYTE_FILES]


@pytest.mark.parametrize("path", CORPUS, ids=[os.path.basename(p) for p in CORPUS])
def test_fast_round_trip_corpus(path):
    check_file_round_trip(path)


@pytest.mark.parametrize("path,mode", ENGINE_CASES, ids=[f"{os.path.basename(p)}-{m}" for p, m in ENGINE_CASES])
def test_engine_round_trip_corpus(path, mode):
    check_file_round_trip(path, mode)
