"""The folders of src/ include one another without cycles: each folder can be
read, built and tested on top of the folders below it. A folder is the
directory of a file relative to src/; `#include "folder/file.h"` is an edge
from the including file's folder to that folder."""

import os
import re

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_graph(root):
    """{folder: {included folder: first file that includes it}}"""
    graph = {}
    for directory, _, names in os.walk(root):
        folder = os.path.relpath(directory, root).replace(os.sep, "/")
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(directory, name), encoding="utf-8") as handle:
                text = handle.read()
            for included in INCLUDE.findall(text):
                target = os.path.dirname(included)
                if target and target != folder and os.path.isdir(os.path.join(root, target)):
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
