"""quillorant.open(): .qlv files as file objects, for the code people already
write with gzip.open and lzma.open: lines, json.load, csv, pandas, fsspec and
dask.bag over plain containers, streams, and both back to back."""

import csv
import errno
import io
import json
import os
import random
import subprocess
import sys

import pytest

import _quillorant as q
import quillorant
from quillorant import stream
from test_cli import command_env

LOG = b"".join(b'{"n": %d, "host": "h%d", "path": "/p/%d", "ok": %s}\n'
               % (i, i % 13, random.Random(i).randrange(10 ** 6), b"true" if i % 3 else b"false")
               for i in range(3000))
SLICE = 16 * 1024  # small slices, so that LOG makes a stream of several members


def write(path, data, **options):
    with quillorant.open(path, "wb", slice_size=options.pop("slice_size", SLICE), **options) as out:
        for start in range(0, len(data), 7777):  # writes of any size
            out.write(data[start:start + 7777])
    return path.read_bytes()


def test_a_small_input_is_one_plain_container(tmp_path):
    assert write(tmp_path / "a.qlv", b'{"a": 1}\n') == q.compress(b'{"a": 1}\n')
    assert write(tmp_path / "e.qlv", b"") == q.compress(b"")


@pytest.mark.parametrize("method,workers", [("fast", None), ("fast", 2), ("max", 2)])
def test_a_large_input_is_a_stream_with_the_bytes_of_slicing_it(tmp_path, method, workers):
    packed = write(tmp_path / "log.qlv", LOG, method=method, workers=workers)
    expected = io.BytesIO()
    stream.compress_stream(io.BytesIO(LOG), expected, SLICE, method)
    assert packed == expected.getvalue()
    assert len(stream.read_index(io.BytesIO(packed)).entries) > 3
    with quillorant.open(tmp_path / "log.qlv") as back:
        assert back.read() == LOG


def test_text_modes_serve_lines_json_and_csv(tmp_path):
    write(tmp_path / "log.qlv", LOG)
    with quillorant.open(tmp_path / "log.qlv", "rt", encoding="utf-8") as lines:
        assert sum(1 for _ in lines) == 3000
    with quillorant.open(tmp_path / "doc.qlv", "wt", encoding="utf-8") as out:
        json.dump({"rows": list(range(50)), "name": "caf\u00e9"}, out)
    with quillorant.open(tmp_path / "doc.qlv", "rt", encoding="utf-8") as back:
        assert json.load(back) == {"rows": list(range(50)), "name": "caf\u00e9"}
    with quillorant.open(tmp_path / "t.qlv", "wt", newline="") as out:
        csv.writer(out).writerows([["a", "b"], ["1", "x,y"]])
    with quillorant.open(tmp_path / "t.qlv", "rt", newline="") as back:
        assert list(csv.reader(back)) == [["a", "b"], ["1", "x,y"]]


def test_containers_and_streams_back_to_back_read_as_one(tmp_path):
    first = q.compress(b"[1, 2]\n")
    packed = write(tmp_path / "log.qlv", LOG)
    with quillorant.open(io.BytesIO(first + packed + first)) as back:
        assert back.read() == b"[1, 2]\n" + LOG + b"[1, 2]\n"


# (where to seek, whence)
SEEKS = [(0, io.SEEK_SET), (len(LOG) - 1024, io.SEEK_SET), (SLICE * 3 + 5, io.SEEK_SET), (-100, io.SEEK_END),
         (len(LOG) + 10, io.SEEK_SET), (SLICE, io.SEEK_SET)]


LAYOUTS = ["stream", "plain container", "back to back"]


def laid_out(tmp_path, layout):
    """LOG as one of LAYOUTS, written to tmp_path / "x.qlv"; its bytes."""
    packed = write(tmp_path / "log.qlv", LOG)
    if layout == "plain container":
        packed = q.compress(LOG)
    elif layout == "back to back":
        packed = q.compress(LOG[:100]) + write(tmp_path / "rest.qlv", LOG[100:])
    (tmp_path / "x.qlv").write_bytes(packed)
    return packed


@pytest.mark.parametrize("layout", LAYOUTS)
def test_seek_and_tell_count_original_bytes(tmp_path, layout):
    packed = laid_out(tmp_path, layout)
    with quillorant.open(tmp_path / "x.qlv") as back:
        for offset, whence in SEEKS + list(reversed(SEEKS)):
            position = back.seek(offset, whence)
            # Past the end, the position stops at the end, as gzip's does.
            expected = min(offset if whence == io.SEEK_SET else len(LOG) + offset, len(LOG))
            assert position == expected == back.tell()
            assert back.read(300) == LOG[position:position + 300]


def test_seek_on_a_stream_decodes_only_the_member_it_lands_in(tmp_path, monkeypatch):
    write(tmp_path / "log.qlv", LOG)
    decoded = []
    real = stream.decompress_member
    monkeypatch.setattr(stream, "decompress_member", lambda *args: decoded.append(args[1]) or real(*args))
    with quillorant.open(tmp_path / "log.qlv") as back:
        back.seek(-1024, io.SEEK_END)
        assert back.read() == LOG[-1024:]
    assert len(decoded) == 1


class Pipe(io.RawIOBase):
    """A file object that cannot seek, as standard input from a pipe."""

    def __init__(self, data):
        self.data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self.data.readinto(buffer)


class OnlyRead:
    """A file object with read() and nothing else."""

    def __init__(self, data):
        self.read = io.BytesIO(data).read


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("source", ["path", "file object after other bytes", "pipe"])
def test_members_place_coded_bytes_and_original_ranges(tmp_path, monkeypatch, layout, source):
    packed = laid_out(tmp_path, layout)
    count = len(list(stream.iter_members(io.BytesIO(packed))))
    if layout == "stream" and source != "pipe":  # from the index alone
        monkeypatch.setattr(stream, "iter_members", None)
    if source == "path":
        members = quillorant.members(tmp_path / "x.qlv")
    elif source == "pipe":
        members = quillorant.members(io.BufferedReader(Pipe(packed)))
        assert quillorant.members(OnlyRead(packed)) == members
        with quillorant.open(OnlyRead(packed)) as back:
            assert back.read() == LOG
    else:  # offsets count from where the file object stands
        with open(tmp_path / "y.qlv", "wb") as other:
            other.write(b"other bytes" + packed)
        with open(tmp_path / "y.qlv", "rb") as handle:
            handle.seek(len(b"other bytes"))
            members = quillorant.members(handle)
    assert len(members) == count
    assert members[0].original_offset == 0 and members[0].offset == (16 if layout == "stream" else 0)
    for before, after in zip(members, members[1:]):
        assert after.original_offset == before.original_offset + before.original_size
    for m in members:
        assert q.decompress(packed[m.offset:m.offset + m.size]) == \
            LOG[m.original_offset:m.original_offset + m.original_size]
    assert members[-1].original_offset + members[-1].original_size == len(LOG)


# (what the file holds, what reading it raises)
DAMAGED = {
    "garbage": (b"garbage", "not a .qlv file"),
    "cut stream": (None, "truncated"),
    "trailing junk": (q.compress(b"[1]") + b"junk", "after the last container"),
}


@pytest.mark.parametrize("case", list(DAMAGED))
def test_damaged_files_raise_qlverror(tmp_path, case):
    data, message = DAMAGED[case]
    if data is None:
        data = write(tmp_path / "log.qlv", LOG)[:-5000]
    with pytest.raises(quillorant.QlvError, match=message):
        with quillorant.open(io.BytesIO(data)) as back:
            back.read()
    with pytest.raises(quillorant.QlvError, match=message):
        quillorant.members(io.BytesIO(data))


def end_with_an_error(target, mode="wb"):
    with quillorant.open(target, mode, slice_size=SLICE) as out:
        out.write(LOG if mode == "wb" else LOG.decode())
        raise RuntimeError("the caller's own failure")


def race_for_the_name(target):
    with quillorant.open(target, "xb", slice_size=SLICE) as out:
        out.write(LOG)
        target.write_bytes(b"written meanwhile")


def fail_to_write(target):
    def disk_full(data):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    with quillorant.open(target, "wb", slice_size=SLICE) as out:
        out.write(LOG[:SLICE // 2])
        out.sink.write = disk_full
        out.write(LOG)


# (how the writing ends, what it raises, what the target holds after: None
# for no file, b"old" when one was there before)
WRITE_ENDINGS = [
    ("the with block raises", end_with_an_error, RuntimeError, b"old"),
    ("the with block raises, no file before", end_with_an_error, RuntimeError, None),
    ("the with block raises, text", lambda target: end_with_an_error(target, "wt"), RuntimeError, b"old"),
    ("xb and the name taken meanwhile", race_for_the_name, FileExistsError, b"written meanwhile"),
    ("a write fails", fail_to_write, OSError, b"old"),
    ("an unknown encoding", lambda target: quillorant.open(target, "wt", encoding="no-such"), LookupError, b"old"),
    ("an unknown newline", lambda target: quillorant.open(target, "xt", newline="bogus"), ValueError, None),
]


@pytest.mark.parametrize("name,run,error,after", WRITE_ENDINGS, ids=[case[0] for case in WRITE_ENDINGS])
def test_a_path_written_gets_the_whole_stream_or_is_left_as_it_was(tmp_path, name, run, error, after):
    (tmp_path / "out").mkdir()
    target = tmp_path / "out" / "log.qlv"
    if after == b"old":
        target.write_bytes(b"old")
    with pytest.raises(error):
        run(target)
    assert os.listdir(tmp_path / "out") == ([] if after is None else ["log.qlv"])
    if after is not None:
        assert target.read_bytes() == after


def test_xb_refuses_a_dangling_symbolic_link(tmp_path):
    os.symlink("nowhere.qlv", tmp_path / "link.qlv")
    with pytest.raises(FileExistsError):
        quillorant.open(tmp_path / "link.qlv", "xb")
    assert os.listdir(tmp_path) == ["link.qlv"]


# Programs run as a user runs them: (what the program does, what its
# standard output must hold, the file it must leave).
PROGRAMS = [
    # /dev/stdout on a pipe names no file that a temporary one could go beside.
    ("with quillorant.open('/dev/stdout', 'wb') as out: out.write(b'[1]')", q.compress(b"[1]"), None),
    # Never closed: the interpreter's exit closes it, where no worker can start.
    ("out = quillorant.open('left.qlv', 'wb', slice_size=1 << 16, workers=2); out.write(DATA)", b"", "left.qlv"),
    # Workers at the top of a script, without an `if __name__ == "__main__":`
    # guard: they must not run the script again (its print included).
    ("with quillorant.open('w.qlv', 'wb', slice_size=1 << 16, workers=2) as out: out.write(DATA)\n"
     "print('the script ran', flush=True)", b"the script ran\n", "w.qlv"),
]


@pytest.mark.parametrize("program,printed,left", PROGRAMS,
                         ids=["/dev/stdout on a pipe", "a writer left open", "workers in a script without a guard"])
def test_programs_that_write_through_open(tmp_path, program, printed, left):
    script = f"import quillorant\nDATA = {LOG[:100_000]!r}\n{program}\n"
    (tmp_path / "program.py").write_text(script)
    done = subprocess.run([sys.executable, "program.py"], cwd=tmp_path, env=command_env(), capture_output=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (0, printed), done.stderr.decode()
    if left is not None:
        with quillorant.open(tmp_path / left) as back:
            assert back.read() == LOG[:100_000]
        assert sorted(os.listdir(tmp_path)) == sorted([left, "program.py"])


def test_a_path_keeps_its_old_content_until_the_writer_closes(tmp_path):
    target = tmp_path / "log.qlv"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    out = quillorant.open(target, "wb", slice_size=SLICE)
    out.write(LOG)
    assert target.read_bytes() == b"old"
    out.close()
    with quillorant.open(target) as back:
        assert back.read() == LOG
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["log.qlv"]


def test_wrong_arguments_fail_before_the_file_is_touched(tmp_path):
    target = tmp_path / "out.qlv"
    for options in ({"method": "bogus"}, {"format": "yaml"}, {"slice_size": -1}):
        with pytest.raises(ValueError):
            quillorant.open(target, "wb", **options)
        assert not target.exists()
    with pytest.raises(ValueError, match="invalid mode"):
        quillorant.open(target, "ab")
    target.write_bytes(b"old")
    with pytest.raises(FileExistsError):
        quillorant.open(target, "xb")
    assert target.read_bytes() == b"old"


def test_pandas_reads_ndjson_in_chunks(tmp_path):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed (Debian package python3-pandas)")
    write(tmp_path / "log.qlv", LOG)
    with quillorant.open(tmp_path / "log.qlv", "rt") as lines:
        sizes = [len(chunk) for chunk in pandas.read_json(lines, lines=True, chunksize=1000)]
    assert sizes == [1000, 1000, 1000]


def test_fsspec_and_dask_read_qlv_files_by_their_extension(tmp_path):
    fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed (Debian package python3-fsspec)")
    bag = pytest.importorskip("dask.bag", reason="dask is not installed (Debian package python3-dask)")
    write(tmp_path / "a.ndjson.qlv", LOG)
    (tmp_path / "b.ndjson.qlv").write_bytes(q.compress(LOG[:1000]))
    with fsspec.open(str(tmp_path / "a.ndjson.qlv"), "rt", compression="infer") as lines:
        assert sum(1 for _ in lines) == 3000
    count = bag.read_text(str(tmp_path / "*.ndjson.qlv")).count().compute(scheduler="sync")
    assert count == 3000 + len(LOG[:1000].splitlines())
