"""qlv over streams: an input larger than one slice becomes a stream of
containers coded on every worker, the same bytes for any -j; containers and
streams back to back restore one after another; a cut stream, trailing junk
or a damaged index fail the file and leave no output."""

import io
import os
import random
import re
import struct

import pytest

import _quillorant as q
from quillorant import stream
from test_cli import QLV, leftovers, qlv
from test_cli_terminal import finish, start

SLICE = 32 * 1024
LOG = b"".join(b'{"n": %d, "host": "h%d", "path": "/p/%d", "ok": %s}\n'
               % (i, i % 13, random.Random(i).randrange(10 ** 6), b"true" if i % 3 else b"false")
               for i in range(8000))


def expected_stream(data, mode="fast", slice_size=SLICE):
    out = io.BytesIO()
    stream.compress_stream(io.BytesIO(data), out, slice_size, mode)
    return out.getvalue()


@pytest.fixture
def log(tmp_path):
    (tmp_path / "log.ndjson").write_bytes(LOG)
    return tmp_path


@pytest.mark.parametrize("mode", ["fast", "max"])
def test_a_large_input_is_the_same_stream_for_every_job_count(log, mode):
    outputs = []
    for jobs in ("1", "4"):
        qlv("-f", "-m", mode, "-j", jobs, "--slice-size", "32K", "log.ndjson", cwd=log, check=0)
        outputs.append((log / "log.ndjson.qlv").read_bytes())
    assert outputs[0] == outputs[1] == expected_stream(LOG, mode)
    assert len(stream.read_index(io.BytesIO(outputs[0])).entries) > 4
    os.remove(log / "log.ndjson")
    qlv("-d", "log.ndjson.qlv", cwd=log, check=0)
    assert (log / "log.ndjson").read_bytes() == LOG


def test_standard_input_of_any_length_is_sliced_too(log):
    packed = qlv("-c", "--slice-size", "32K", "-j", "3", cwd=log, stdin=LOG, check=0).stdout
    assert packed == expected_stream(LOG)
    assert qlv("-dc", cwd=log, stdin=packed, check=0).stdout == LOG


def test_the_default_slice_keeps_a_small_input_one_container(log):
    qlv("log.ndjson", cwd=log, check=0)
    assert (log / "log.ndjson.qlv").read_bytes() == q.compress(LOG)


def test_containers_and_streams_back_to_back_restore_in_turn(log):
    joined = q.compress(b"[1]\n") + expected_stream(LOG) + expected_stream(LOG[:SLICE * 2], "max") + q.compress(b"{}")
    (log / "joined.qlv").write_bytes(joined)
    qlv("-d", "-o", "joined", "joined.qlv", cwd=log, check=0)
    assert (log / "joined").read_bytes() == b"[1]\n" + LOG + LOG[:SLICE * 2] + b"{}"
    qlv("-t", "joined.qlv", cwd=log, check=0)
    listed = qlv("-l", "joined.qlv", cwd=log, check=0).stdout.decode()
    members = 2 + sum(len(stream.read_index(io.BytesIO(packed)).entries)
                      for packed in (expected_stream(LOG), expected_stream(LOG[:SLICE * 2], "max")))
    assert f"joined.qlv ({members} members)" in listed and f"{len(LOG) + SLICE * 2 + 6:,}" in listed


def damaged_index(packed):
    """A stream whose first index entry says its member is one byte longer."""
    index = stream.read_index(io.BytesIO(packed))
    entries_at = index.length - stream.FOOTER_SIZE - stream.ENTRY_SIZE * len(index.entries)
    changed = bytearray(packed)
    size = struct.unpack_from("<Q", changed, entries_at + 8)[0]
    struct.pack_into("<Q", changed, entries_at + 8, size + 1)
    return bytes(changed)


# (how the stream is damaged, the message's start)
DAMAGES = {
    "cut in a member": (lambda packed: packed[:len(packed) // 2], "truncated stream: "),
    "cut in the index": (lambda packed: packed[:-40], "truncated stream: "),
    "trailing junk": (lambda packed: packed + b"junk!", "data at offset"),
    "damaged index": (damaged_index, "stream index"),
}


@pytest.mark.parametrize("operation", ["-d", "-t", "-l", "-l from a pipe"])
@pytest.mark.parametrize("case", list(DAMAGES))
def test_a_damaged_stream_fails_and_leaves_no_output(log, case, operation):
    damage, message = DAMAGES[case]
    (log / "bad.qlv").write_bytes(damage(expected_stream(LOG)))
    if operation == "-l from a pipe":
        done, name = qlv("-l", cwd=log, stdin=(log / "bad.qlv").read_bytes(), check=1), "stdin"
    else:
        done, name = qlv(operation, "bad.qlv", cwd=log, check=1), "bad.qlv"
    assert re.search(rf"qlv: {name}: {re.escape(message)}", done.stderr.decode()), done.stderr.decode()
    assert not (log / "bad").exists() and leftovers(log) == []


def test_the_progress_of_a_large_file_advances_slice_by_slice(log):
    process, master = start(["-m", "max", "-j", "1", "--slice-size", "32K", "log.ndjson"], log, {"stderr"})
    screen, _, _ = finish(process, master)
    assert process.returncode == 0
    percents = [int(value) for value in re.findall(rb"log\.ndjson (\d+)% ", screen)]
    assert len(set(percents)) >= 3 and percents == sorted(percents), screen


def test_slice_size_is_checked_before_work(log):
    for value in ("0", "2G", "lots"):
        done = qlv("--slice-size", value, "log.ndjson", cwd=log, check=2)
        assert "slice size" in done.stderr.decode() or "invalid size" in done.stderr.decode()
    assert sorted(os.listdir(log)) == ["log.ndjson"]


def test_slices_larger_than_a_pipe_holds_go_through_one_worker(tmp_path):
    # Text that no coder shortens: each member is about as long as its
    # slice, far more than a pipe holds, both ways at once.
    noise = random.Random(5).randbytes(3 << 19)
    (tmp_path / "noise.bin").write_bytes(noise)
    qlv("-j", "1", "--slice-size", "512K", "noise.bin", cwd=tmp_path, check=0)
    assert qlv("-dc", "-j", "1", "noise.bin.qlv", cwd=tmp_path, check=0).stdout == noise
