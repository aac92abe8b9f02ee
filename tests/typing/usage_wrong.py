"""Calls the stub must refuse. Each line with a trailing "E:" comment must get
a mypy error containing the comment's text, and no other line may get one
(tests/typing/check_usage.py checks both)."""

import os
import pathlib
from typing import Literal

import _quillorant as qlv
import quillorant

DATA = b"{}"

qlv.compress(DATA, mode="fastest")  # E: Argument "mode" to "compress" has incompatible type "Literal['fastest']"
qlv.compress(DATA, "Fast")  # E: Argument 2 to "compress" has incompatible type "Literal['Fast']"
qlv.compress_file("a.json", "a.qlv", mode="fastest")  # E: Argument "mode" to "compress_file"
qlv.compress(DATA, format="yaml")  # E: Argument "format" to "compress"
qlv.compress(DATA, mode=None)  # E: Argument "mode" to "compress"
qlv.compress(DATA, level="3")  # E: Argument "level" to "compress"
qlv.compress("{}")  # E: Argument 1 to "compress" has incompatible type "str"
qlv.compress_file("a.json", "a.qlv", format="json")  # E: Unexpected keyword argument "format"
qlv.decompress_file(pathlib.Path("a.qlv"), "a.json")  # E: Argument 1 to "decompress_file" has incompatible type "Path"
qlv.compress_file(os.fsencode("a.json"), "a.qlv")  # E: Argument 1 to "compress_file" has incompatible type "bytes"
qlv.info(DATA)["ratio"]  # E: TypedDict "_Info" has no key "ratio"
qlv.decompress_file("a.qlv")  # E: Missing positional argument "output_path"
quillorant.compress(bytearray(DATA), mode="fastest")  # E: Argument "mode" to "compress"
quillorant.info(DATA)["ratio"]  # E: TypedDict "Info" has no key "ratio"
quillorant.compress_file("a.json", "a.qlv", format="yaml")  # E: Argument "format" to "compress_file"
quillorant.compress_file(3, "a.qlv")  # E: Argument 1 to "compress_file" has incompatible type "int"
quillorant.compress("{}")  # E: Argument 1 to "compress" has incompatible type "str"
quillorant.compress([1, 2])  # E: Argument 1 to "compress" has incompatible type
quillorant.compress(DATA, level=1.5)  # E: Argument "level" to "compress" has incompatible type "float"
_word: quillorant.Mode = "fastest"  # E: Incompatible types in assignment
_detected: Literal["json"] = quillorant.detect_format(DATA)  # E: Incompatible types in assignment
quillorant.Pool(2).compress([DATA], mode="fastest")  # E: Argument "mode" to "compress" of "Pool"
