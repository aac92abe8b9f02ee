"""quillorant.Pool: the package's calls in worker processes, results in the
order of the inputs, one failure per input, and Ctrl-C or a killed caller
ending every worker at once."""

import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quillorant
from test_cli import JSON, NDJSON, command_env
from test_cli_faults import noise_text, session_members

INPUTS = [NDJSON, JSON, b"", b"[1, 2, 3]", NDJSON * 3]


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("mode", ["fast", "max"])
def test_results_come_in_input_order_and_equal_the_calls(jobs, mode):
    with quillorant.Pool(jobs) as pool:
        packed = list(pool.compress(iter(INPUTS), mode=mode))
        assert packed == [quillorant.compress(data, mode) for data in INPUTS]
        assert list(pool.decompress(packed)) == INPUTS


def test_inputs_larger_than_a_pipe_holds_go_through_one_worker():
    noise = [random.Random(seed).randbytes(1 << 19) for seed in range(3)]
    with quillorant.Pool(1) as pool:
        packed = list(pool.compress(noise))
        assert list(pool.decompress(packed)) == noise
        # One sequence at a time: a second one fed by the first is refused, not left to hang.
        with pytest.raises(RuntimeError, match="one sequence of calls at a time"):
            list(pool.decompress(pool.compress(noise)))


def test_damaged_data_raises_at_its_place():
    good = quillorant.compress(JSON)
    with quillorant.Pool(2) as pool:
        results = pool.decompress([good, good[:-3], good])
        assert next(results) == JSON
        with pytest.raises(quillorant.QlvError, match="decompression failed"):
            next(results)


def test_file_pairs_report_each_failure_and_do_the_rest(tmp_path):
    (tmp_path / "a.ndjson").write_bytes(NDJSON)
    (tmp_path / "b.json").write_bytes(JSON)
    (tmp_path / "b.json.qlv").write_bytes(b"old")  # replaced whole, as compress_file does
    pairs = [(tmp_path / "a.ndjson", tmp_path / "a.ndjson.qlv"), (tmp_path / "missing", tmp_path / "m.qlv"),
             (tmp_path / "b.json", tmp_path / "b.json.qlv")]
    with quillorant.Pool(2) as pool:
        outcomes = list(pool.compress_files(pairs, mode="max"))
        assert [source for source, _ in outcomes] == [source for source, _ in pairs]
        assert outcomes[0][1] is None and outcomes[2][1] is None
        assert isinstance(outcomes[1][1], FileNotFoundError) and outcomes[1][1].filename == str(tmp_path / "missing")
        assert quillorant.decompress((tmp_path / "b.json.qlv").read_bytes()) == JSON
        back = [(tmp_path / "a.ndjson.qlv", tmp_path / "a.copy"), (tmp_path / "b.json", tmp_path / "b.copy")]
        outcomes = list(pool.decompress_files(back))
    assert outcomes[0][1] is None and (tmp_path / "a.copy").read_bytes() == NDJSON
    assert isinstance(outcomes[1][1], quillorant.QlvError) and not (tmp_path / "b.copy").exists()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]


def test_arguments_are_checked_before_any_file_is_read(tmp_path):
    with quillorant.Pool(1) as pool, pytest.raises(ValueError, match="unknown mode"):
        list(pool.compress_files([(tmp_path / "missing", tmp_path / "out")], mode="bogus"))
    with pytest.raises(ValueError, match="jobs must be 1 or more"):
        quillorant.Pool(0)


def test_a_killed_worker_fails_its_call():
    # As when the kernel kills a worker for memory.
    with quillorant.Pool(1) as pool:
        results = pool.compress([noise_text(3_000_000, 8)], mode="max")

        def kill_while_it_codes():
            deadline = time.monotonic() + 30
            while not pool.workers and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(1)
            os.kill(pool.workers[0].process.pid, signal.SIGKILL)

        threading.Thread(target=kill_while_it_codes, daemon=True).start()
        with pytest.raises(quillorant.WorkerDied, match="killed by SIGKILL"):
            next(results)


def in_a_thread(function, *arguments):
    """Runs `function` in a thread that then ends; its result."""
    results = []
    thread = threading.Thread(target=lambda: results.append(function(*arguments)))
    thread.start()
    thread.join()
    return results[0]


def test_workers_outlive_the_thread_that_started_them(tmp_path):
    # A worker's parent-death signal follows the thread that started it.
    with quillorant.Pool(2, "fast") as pool:
        assert in_a_thread(lambda: list(pool.compress(INPUTS))) == [quillorant.compress(data) for data in INPUTS]
        assert list(pool.decompress(list(pool.compress(INPUTS)))) == INPUTS
    writer = quillorant.open(tmp_path / "out.qlv", "wb", slice_size=1000, workers=2)
    in_a_thread(writer.write, NDJSON * 20)
    writer.close()
    with quillorant.open(tmp_path / "out.qlv") as back:
        assert back.read() == NDJSON * 20


CALLER = textwrap.dedent("""
    import os, sys, time, quillorant
    source, work, out = sys.argv[1], sys.argv[2], sys.argv[3]
    data = open(source, "rb").read()
    try:
        if work == "writer":  # one large input, coded by the writer's workers
            with quillorant.open(out, "wb", method="max", slice_size=1 << 20, workers=2) as sink:
                print("started", flush=True)
                sink.write(data)
        else:
            with quillorant.Pool(2) as pool:
                print("started", flush=True)
                if work == "files":
                    list(pool.compress_files([(source, out), (source, out + "2")], mode="max"))
                else:
                    list(pool.compress([data, data], mode="max"))
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
        sys.exit(3)
""")


@pytest.mark.parametrize("work", ["inputs", "files", "writer"])
@pytest.mark.parametrize("stop", ["Ctrl-C", "SIGKILL"])
def test_ctrl_c_reaches_the_caller_at_once_and_no_worker_survives(tmp_path, stop, work):
    (tmp_path / "long.txt").write_bytes(noise_text(3_000_000, 9))
    (tmp_path / "out").mkdir()
    out = tmp_path / "out" / "long.qlv"
    process = subprocess.Popen([sys.executable, "-c", CALLER, str(tmp_path / "long.txt"), work, str(out)],
                               env=command_env(), stdout=subprocess.PIPE, start_new_session=True)
    assert process.stdout.readline() == b"started\n"
    time.sleep(3)  # the workers are coding
    assert len(session_members(process.pid)) >= 3
    if stop == "Ctrl-C":
        sent = time.monotonic()
        os.killpg(process.pid, signal.SIGINT)  # as a terminal sends it, to the whole group
        line = process.stdout.readline().split()
        assert line[0] == b"interrupted" and float(line[1]) - sent < 1
        assert process.wait(timeout=10) == 3
        assert os.listdir(tmp_path / "out") == []  # nothing partial, no temporary file
    else:
        process.kill()
        process.wait()
    deadline = time.monotonic() + 5
    while session_members(process.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert session_members(process.pid) == []
