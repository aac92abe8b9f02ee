"""Runs mypy --strict on each file given and compares its errors with the
file's `# E: text` marks: every marked line must get an error containing the
text, and unmarked lines none. A file without marks must pass cleanly.

Usage: MYPYPATH=<folder holding _quillorant.pyi> python3 tests/typing/check_usage.py FILE...
"""

import os
import re
import sys

from mypy import api

MARK = re.compile(r"#\s*E:\s*(.+?)\s*$")
ERROR = re.compile(r"^(?P<path>[^:]+):(?P<line>\d+): error: (?P<message>.*)$")


def expected_errors(path):
    with open(path, encoding="utf-8") as source:
        return {number: m.group(1) for number, text in enumerate(source, 1) if (m := MARK.search(text))}


def reported_errors(path):
    stdout, stderr, _ = api.run(["--strict", "--cache-dir", os.devnull, "--no-error-summary", path])
    if stderr:
        print(stderr, end="")
    errors = {}
    for line in stdout.splitlines():
        if m := ERROR.match(line):
            errors.setdefault(int(m.group("line")), []).append(m.group("message"))
    return errors


def check(path):
    expected, reported = expected_errors(path), reported_errors(path)
    problems = []
    for number in sorted(expected.keys() | reported.keys()):
        want, got = expected.get(number), reported.get(number, [])
        if want is None:
            problems += [f"{path}:{number}: unexpected error: {message}" for message in got]
        elif not any(want in message for message in got):
            problems.append(f"{path}:{number}: expected an error containing {want!r}, got {got or 'none'}")
    for problem in problems:
        print(problem)
    print(f"{path}: {'FAILED' if problems else 'ok'} ({len(expected)} expected errors)")
    return not problems


if __name__ == "__main__":
    results = [check(path) for path in sys.argv[1:]]
    sys.exit(0 if results and all(results) else 1)
