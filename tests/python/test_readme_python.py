"""The README's examples of quillorant.open(), pandas, fsspec and Dask, run
as written, in order, in a folder holding logs/a.ndjson."""

import os
import pathlib
import re

import pytest

# Tornado's, under dask.distributed: nothing of this test's.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SECTION = "### Files as file objects"

LOG = b"".join(b'{"n": %d, "host": "h%d", "status": %d}\n' % (i, i % 7, 200 + i % 3) for i in range(30000))


def examples():
    text = README.read_text()
    section = text[text.index(SECTION):]
    section = section[:section.index("\n## ", 1) if "\n## " in section else len(section)]
    section = section[:section.index("\nUntrusted containers:")] if "\nUntrusted containers:" in section else section
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_examples_run_as_written(tmp_path, monkeypatch):
    for module in ("pandas", "fsspec", "dask.bag", "dask.distributed"):
        pytest.importorskip(module, reason=f"{module} is not installed (scripts/setup.sh test installs it)")
    pytest.importorskip("distributed", reason="dask.distributed is not installed")
    blocks = examples()
    assert len(blocks) == 4
    (tmp_path / "logs").mkdir()
    (tmp_path / "logs" / "a.ndjson").write_bytes(LOG)
    monkeypatch.chdir(tmp_path)
    # Spawned workers import the package as this process does.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in __import__("sys").path if p))
    names = {"__name__": "__main__"}
    exec(compile(blocks[0], "README example 1", "exec"), names)
    assert len(names["records"]) == 30000 and names["tail"] == LOG[-1024:]
    exec(compile(blocks[1], "README example 2", "exec"), names)
    assert len(names["parts"]) > 1 and names["last_part"] == LOG[names["parts"][-1].original_offset:]
    exec(compile(blocks[2], "README example 3", "exec"), names)
    assert names["rows"] == 30000
    exec(compile(blocks[3], "README example 4", "exec"), names)
    assert names["first"] == {"n": 0, "host": "h0", "status": 200} and names["count"] == 30000
