"""The folders of src/ (and the binding in python/) include only the folders
below them: each folder can be read, built and tested on top of those. A
folder is the directory of a file relative to src/; `#include "folder/file.h"`
is an edge from the including file's folder to that folder, and so is a use
of a name that another folder's header declares, even when it arrives
through a third folder's header. ALLOWED is the table of permitted edges
that the README's Layout section shows."""

import os
import re

import pytest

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


# Comments, string and character literals, and #include lines: what is left
# are the names a file uses.
STRIP = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'|^[ \t]*#[ \t]*include[^\n]*',
                   re.S | re.M)
_TYPE = r"(?:inline\s+|constexpr\s+|static\s+)*(?!return\b|else\b|namespace\b|using\b|delete\b|new\b)[A-Za-z_][\w:<>,\s*&]*?[\s*&]"


def declarations(indent):
    """Patterns of the names a declaration introduces (classes, enums,
    aliases, macros, constants, functions) at the given indentation."""
    return [re.compile(r"^" + indent + pattern, re.M) for pattern in (
        r"(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+(?:\[\[\w+\]\]\s+)?([A-Za-z_]\w*)\s*[:{;]",
        r"enum(?:\s+class)?\s+([A-Za-z_]\w*)",
        r"using\s+([A-Za-z_]\w*)\s*=",
        r"#\s*define\s+([A-Za-z_]\w*)",
        r"(?:inline\s+)?(?:constexpr|constinit|extern\s+const)\b[^=;(]*?\b([A-Za-z_]\w*)\s*(?:=|;|\[)",
        _TYPE + r"([a-z_]\w*)\(",
    )]


# The code is not indented inside its namespace, so column 0 is namespace
# scope; members and locals are indented.
NAMESPACE_SCOPE = declarations("")
ANY_SCOPE = declarations(r"\s*")
# A name, unless it is a member (after . or ->) or another namespace's.
USED_NAME = re.compile(r"(?<![\w.>:])(?:qlv::)?([A-Za-z_]\w*)")


def sources(root, name_of=None):
    """(folder, file name, text without comments, literals and includes) of
    every .h and .cpp under root."""
    for directory, _, names in os.walk(root):
        folder = name_of or os.path.relpath(directory, root).replace(os.sep, "/")
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                with open(os.path.join(directory, name), encoding="utf-8") as handle:
                    yield folder, name, STRIP.sub(" ", handle.read())


def declared_names(files, patterns, headers_only):
    """{name: folders whose files declare it}."""
    names = {}
    for folder, name, text in files:
        if headers_only and not name.endswith(".h"):
            continue
        for pattern in patterns:
            for declared in pattern.findall(text):
                names.setdefault(declared, set()).add(folder)
    return names


def name_graph(files):
    """{folder: {folder whose header declares a name it uses: "file:name"}}.
    Only names that one folder alone declares at namespace scope count, and a
    name the using folder declares itself (a member, a local) does not."""
    files = list(files)
    exported = {name: next(iter(folders))
                for name, folders in declared_names(files, NAMESPACE_SCOPE, True).items() if len(folders) == 1}
    own = declared_names(files, ANY_SCOPE, False)
    graph = {}
    for folder, name, text in files:
        for used in sorted(set(USED_NAME.findall(text))):
            target = exported.get(used)
            if target and target != folder and folder not in own.get(used, ()):
                graph.setdefault(folder, {}).setdefault(target, f"{folder}/{name}: {used}")
    return graph


NAME_CASES = [
    # (what, files, expected graph)
    ("a constant through another folder's header",
     [("model", "cm_config.h", "extern const CmConfig CM_CONFIG_MAX;\nstruct CmConfig {};\n"),
      ("codec", "codec.cpp", "Bytes x = code(CM_CONFIG_MAX);\n")],
     {"codec": {"model": "codec/codec.cpp: CM_CONFIG_MAX"}}),
    ("a class in a list of another folder",
     [("mixer", "isse.h", "class IsseChain {\n public:\n  void update(int y);\n};\n"),
      ("model", "cm_models.h", "#define LIST(MODEL) MODEL(ISSE, IsseChain, 150)\n")],
     {"model": {"mixer": "model/cm_models.h: IsseChain"}}),
    ("a function and a macro",
     [("engine", "cm_coder.h", "Result<Bytes> cm_compress(ByteSpan input, CmMode mode);\n#define QLV_X 1\n"),
      ("python", "module.cpp", "auto r = qlv::cm_compress(data, m) + QLV_X;\n")],
     {"python": {"engine": "python/module.cpp: QLV_X"}}),
    ("members, other namespaces and the folder's own names are not uses",
     [("state", "bit_history.h", "inline constexpr int next_state(int s, int y) { return s; }\nusing type = int;\n"),
      ("model/gru", "gru_model.h", "class GruRandom {\n  uint64_t next_state();\n};\n"),
      ("model/gru", "gru_model.cpp", "uint64_t GruRandom::next_state() { return 0; }\nx.type; std::type;\n")],
     {}),
]


@pytest.mark.parametrize("what, files, expected", NAME_CASES, ids=[case[0] for case in NAME_CASES])
def test_name_graph_sees_names_that_headers_bring(what, files, expected):
    stripped = [(folder, name, STRIP.sub(" ", text)) for folder, name, text in files]
    assert name_graph(stripped) == expected


def test_every_name_used_comes_from_an_allowed_folder():
    """A header that includes another folder hands on its names: using one
    is an edge of its own, which the table must allow."""
    graph = name_graph(list(sources(SRC)) + list(sources(os.path.join(ROOT, "python"), name_of="python")))
    assert graph, "no names used across folders"
    assert not forbidden_edges(graph), "names the layout does not allow: " + "; ".join(forbidden_edges(graph))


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
