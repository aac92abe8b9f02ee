"""The peak memory per call that `qlv -j` and quillorant.Pool count with
(quillorant.pool.PEAK_MEMORY) and that the README quotes comes from the bench run the README
shows: each mode's figure is the largest peak of that mode in the table of
"Speed and memory", rounded up to a tenth of a GiB. A new bench run that
moves a peak past its figure fails here until the figure follows."""

import math
import os
import re

import pytest

from quillorant.pool import GIB, PEAK_MEMORY

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
with open(README, encoding="utf-8") as readme_file:
    TEXT = readme_file.read()
MODES = ["fast", "balanced", "max"]


def bench_peaks():
    """{mode: largest peak RSS in MiB} from the table of Speed and memory."""
    peaks = {}
    for mode, c, d in re.findall(r"^\| (fast|balanced|max) \|.*\| ([\d,]+) / ([\d,]+) MiB \|$", TEXT, re.M):
        peaks[mode] = max(peaks.get(mode, 0), int(c.replace(",", "")), int(d.replace(",", "")))
    return peaks


def readme_job_figures():
    """{mode: GiB} from the README's sentence on the default of -j."""
    sentence = re.search(r"about ([\d.]+) GiB\s+per call for \"max\", ([\d.]+) GiB for \"balanced\"", TEXT)
    assert sentence, "the README no longer gives the peak memory per call of -j"
    return {"max": float(sentence.group(1)), "balanced": float(sentence.group(2))}


def tenths_of_gib(value):
    return round(value / GIB * 10)


@pytest.mark.parametrize("mode", MODES)
def test_peak_memory_is_the_bench_figure_rounded_up(mode):
    peaks = bench_peaks()
    assert set(peaks) == set(MODES), "the README's table of Speed and memory lacks a mode"
    assert tenths_of_gib(PEAK_MEMORY[mode]) == math.ceil(peaks[mode] / 1024 * 10), (
        f"{mode}: PEAK_MEMORY {PEAK_MEMORY[mode] / GIB:.2f} GiB, bench peak {peaks[mode]} MiB")


@pytest.mark.parametrize("mode", ["max", "balanced"])
def test_readme_quotes_the_figures_of_the_command(mode):
    assert tenths_of_gib(PEAK_MEMORY[mode]) == round(readme_job_figures()[mode] * 10)
