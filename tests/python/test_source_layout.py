"""The folders of src/ (and the binding in python/) include only the folders
below them: each folder can be read, built and tested on top of those. A
folder is the directory of a file relative to src/; `#include "folder/file.h"`
is an edge from the including file's folder to that folder. ALLOWED is the
table of permitted edges that the README's Layout section shows."""

import os
import re

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SRC = os.path.join(ROOT, "src")

# Which folders each folder may include directly; keep the README's table in step.
ALLOWED = {
    "util": set(),
    "state": {"util"},
    "mixer": {"state", "util"},
    "model": {"state", "util"},
    "model/gru": {"util"},
    "engine": {"mixer", "model", "model/gru", "state", "util"},
    "format": {"util"},
    "codec": {"engine", "format", "util"},
    "python": {"codec", "util"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_graph(root, name_of=None):
    """{folder: {included folder: first file that includes it}}; `name_of`
    names the folder of a directory (default: its path relative to root)."""
    graph = {}
    for directory, _, names in os.walk(root):
        folder = name_of or os.path.relpath(directory, root).replace(os.sep, "/")
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(directory, name), encoding="utf-8") as handle:
                text = handle.read()
            for included in INCLUDE.findall(text):
                target = os.path.dirname(included)
                if target and target != folder and os.path.isdir(os.path.join(SRC, target)):
                    graph.setdefault(folder, {}).setdefault(target, f"{folder}/{name}")
    return graph


def find_cycle(graph):
    """A list of folders that leads back to its first one, or None."""
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(graph.get(node, {})):
            if state.get(nxt) == "open":
                return path[path.index(nxt):] + [nxt] if nxt in path else [node, nxt]
            if nxt not in state:
                found = visit(nxt, path + [nxt])
                if found:
                    return found
        state[node] = "done"
        return None

    for start in sorted(graph):
        if start not in state:
            found = visit(start, [start])
            if found:
                return found
    return None


def test_cycle_finder_sees_direct_and_indirect_cycles():
    assert find_cycle({"a": {"b": ""}, "b": {"a": ""}}) == ["a", "b", "a"]
    assert find_cycle({"a": {"b": ""}, "b": {"c": ""}, "c": {"a": ""}}) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b": "", "c": ""}, "b": {"c": ""}, "c": {}}) is None


def test_src_folders_include_each_other_without_cycles():
    graph = folder_graph(SRC)
    assert graph, "no includes found under " + SRC
    cycle = find_cycle(graph)
    if cycle:
        steps = [f"{a} -> {b} ({graph[a][b]})" for a, b in zip(cycle, cycle[1:])]
        raise AssertionError("folder cycle: " + "; ".join(steps))


def forbidden_edges(graph):
    """Edges of `graph` that ALLOWED does not list, and folders it does not know."""
    return sorted(
        f"{a} -> {b} ({where})"
        for a, targets in graph.items()
        for b, where in targets.items()
        if b not in ALLOWED.get(a, set())
    )


def test_edge_check_names_what_the_table_does_not_allow():
    graph = {"state": {"mixer": "state/x.h", "util": "state/y.h"}, "new": {"util": "new/z.h"}}
    assert forbidden_edges(graph) == ["new -> util (new/z.h)", "state -> mixer (state/x.h)"]


def test_every_include_follows_the_table_of_allowed_edges():
    graph = folder_graph(SRC)
    graph.update(folder_graph(os.path.join(ROOT, "python"), name_of="python"))
    assert not forbidden_edges(graph), "includes the layout does not allow: " + "; ".join(forbidden_edges(graph))
    assert not find_cycle({a: dict.fromkeys(targets, "") for a, targets in ALLOWED.items()})


def readme_edges():
    """The table of allowed includes in the README's Layout section."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("| folder | may include |")
    table = text[start : text.index("\n\n", start)]
    rows = re.findall(r"^\| `(?:src/)?([a-z/]+)` \| ([^|]+) \|$", table, re.M)
    return {folder: set(re.findall(r"`([a-z/]+)`", targets)) for folder, targets in rows}


def test_readme_shows_the_same_table():
    assert readme_edges() == ALLOWED
