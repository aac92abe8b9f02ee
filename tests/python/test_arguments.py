"""Argument binding, conversion, levels and the mode and format words."""

import pytest

import _quillorant as q
from qlv_containers import compress_or_skip

NDJSON = b'{"a":1}\n{"a":2}\n{"a":3}\n'
JSON = b'[{"a":1},{"a":2}]'
TEXT = b"plain text, not json"

# (name, function, args, kwargs, message): every call fails to bind, with the
# text a Python function of the same parameter list would give.
BINDING_ERRORS = [
    ("compress_missing", "compress", (), {}, "compress() missing 1 required positional argument: 'data'"),
    ("compress_only_keywords", "compress", (), {"mode": "fast"},
     "compress() missing 1 required positional argument: 'data'"),
    ("compress_too_many", "compress", (b"", "fast", "auto", None, 1), {},
     "compress() takes from 1 to 4 positional arguments but 5 were given"),
    ("compress_unknown_keyword", "compress", (b"",), {"quality": 3},
     "compress() got an unexpected keyword argument 'quality'"),
    ("compress_duplicate", "compress", (b"",), {"data": b""},
     "compress() got multiple values for argument 'data'"),
    ("compress_duplicate_level", "compress", (b"", "fast", "auto", 1), {"level": 2},
     "compress() got multiple values for argument 'level'"),
    # A keyword problem is reported before the positional count.
    ("compress_too_many_and_unknown", "compress", (b"", "fast", "auto", None, 1), {"x": 1},
     "compress() got an unexpected keyword argument 'x'"),
    ("decompress_missing", "decompress", (), {}, "decompress() missing 1 required positional argument: 'data'"),
    ("decompress_too_many", "decompress", (b"", b""), {},
     "decompress() takes 1 positional argument but 2 were given"),
    ("decompress_unknown_keyword", "decompress", (), {"buffer": b""},
     "decompress() got an unexpected keyword argument 'buffer'"),
    ("compress_file_missing_both", "compress_file", (), {},
     "compress_file() missing 2 required positional arguments: 'input_path' and 'output_path'"),
    ("compress_file_missing_output", "compress_file", ("a",), {"mode": "fast"},
     "compress_file() missing 1 required positional argument: 'output_path'"),
    ("compress_file_too_many", "compress_file", ("a", "b", "fast", None, 1), {},
     "compress_file() takes from 2 to 4 positional arguments but 5 were given"),
    ("compress_file_format_is_no_parameter", "compress_file", ("a", "b"), {"format": "json"},
     "compress_file() got an unexpected keyword argument 'format'"),
    ("decompress_file_missing", "decompress_file", ("a",), {},
     "decompress_file() missing 1 required positional argument: 'output_path'"),
    ("decompress_file_too_many", "decompress_file", ("a", "b", "c"), {},
     "decompress_file() takes 2 positional arguments but 3 were given"),
    ("decompress_file_duplicate", "decompress_file", ("a", "b"), {"input_path": "c"},
     "decompress_file() got multiple values for argument 'input_path'"),
    ("info_missing", "info", (), {}, "info() missing 1 required positional argument: 'data'"),
    ("info_too_many", "info", (b"", b""), {}, "info() takes 1 positional argument but 2 were given"),
    ("detect_format_unknown_keyword", "detect_format", (), {"text": b""},
     "detect_format() got an unexpected keyword argument 'text'"),
    ("detect_format_missing", "detect_format", (), {},
     "detect_format() missing 1 required positional argument: 'data'"),
]


@pytest.mark.parametrize("name,function,args,kwargs,message", BINDING_ERRORS, ids=[c[0] for c in BINDING_ERRORS])
def test_binding_errors(name, function, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        getattr(q, function)(*args, **kwargs)
    assert str(raised.value) == message


def test_every_parameter_binds_by_keyword():
    by_position = q.compress(NDJSON, "fast", "ndjson", 3)
    assert q.compress(level=3, format="ndjson", mode="fast", data=NDJSON) == by_position
    assert q.decompress(data=by_position) == NDJSON
    assert q.info(data=by_position) == q.info(by_position)
    assert q.detect_format(data=NDJSON) == "ndjson"


class BytesSubclass(bytes):
    pass


class StrSubclass(str):
    pass


class Index:
    def __index__(self):
        return 5


# (name, function, args, kwargs, exception type, message or None for the
# interpreter's own text).
CONVERSION_ERRORS = [
    ("bytearray_data", "compress", (bytearray(b"{}"),), {}, TypeError, "argument 'data': must be bytes, not bytearray"),
    ("memoryview_data", "compress", (memoryview(b"{}"),), {}, TypeError,
     "argument 'data': must be bytes, not memoryview"),
    ("str_data", "compress", ("{}",), {}, TypeError, "argument 'data': must be bytes, not str"),
    ("none_data", "decompress", (None,), {}, TypeError, "argument 'data': must be bytes, not None"),
    ("bytearray_info", "info", (bytearray(32),), {}, TypeError, "argument 'data': must be bytes, not bytearray"),
    ("str_detect", "detect_format", ("{}",), {}, TypeError, "argument 'data': must be bytes, not str"),
    ("bytes_mode", "compress", (b"", b"fast"), {}, TypeError, "argument 'mode': must be str, not bytes"),
    ("int_format", "compress", (b"",), {"format": 1}, TypeError, "argument 'format': must be str, not int"),
    ("none_mode", "compress", (b"", None), {}, TypeError, "argument 'mode': must be str, not None"),
    ("float_level", "compress", (b"",), {"level": 1.0}, TypeError,
     "argument 'level': 'float' object cannot be interpreted as an integer"),
    ("str_level", "compress", (b"",), {"level": "3"}, TypeError,
     "argument 'level': 'str' object cannot be interpreted as an integer"),
    ("level_2_31", "compress", (b"",), {"level": 2**31}, OverflowError,
     "out of range integral type conversion attempted"),
    ("level_minus_2_31_minus_1", "compress", (b"",), {"level": -2**31 - 1}, OverflowError,
     "out of range integral type conversion attempted"),
    ("level_2_63_minus_1", "compress", (b"",), {"level": 2**63 - 1}, OverflowError,
     "out of range integral type conversion attempted"),
    ("level_beyond_interpreter", "compress", (b"",), {"level": 2**64}, OverflowError, None),
    ("lone_surrogate_mode", "compress", (b"",), {"mode": "fa\ud800st"}, UnicodeEncodeError, None),
    ("int_input_path", "compress_file", (1, "out"), {}, TypeError, "argument 'input_path': must be str, not int"),
    ("bytes_output_path", "compress_file", ("in", b"out"), {}, TypeError,
     "argument 'output_path': must be str, not bytes"),
    ("file_mode_type", "compress_file", ("in", "out", 2), {}, TypeError, "argument 'mode': must be str, not int"),
    ("file_level_range", "compress_file", ("in", "out"), {"level": 2**31}, OverflowError,
     "out of range integral type conversion attempted"),
    ("decompress_file_path_type", "decompress_file", ("in", None), {}, TypeError,
     "argument 'output_path': must be str, not None"),
    # Every parameter is converted, in order, before any other work.
    ("data_before_mode", "compress", (bytearray(),), {"mode": 1}, TypeError,
     "argument 'data': must be bytes, not bytearray"),
    ("mode_before_format", "compress", (b"", 1, 2), {}, TypeError, "argument 'mode': must be str, not int"),
    ("level_before_mode_word", "compress", (b"", "quick", "auto", 1.5), {}, TypeError,
     "argument 'level': 'float' object cannot be interpreted as an integer"),
    ("level_before_format_word", "compress", (b"", "fast", "xml", 2**31), {}, OverflowError,
     "out of range integral type conversion attempted"),
    ("surrogate_before_level", "compress", (b"", "\udc80", "auto", 1.5), {}, UnicodeEncodeError, None),
]


@pytest.mark.parametrize("name,function,args,kwargs,error,message", CONVERSION_ERRORS,
                         ids=[c[0] for c in CONVERSION_ERRORS])
def test_conversion_errors(name, function, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        getattr(q, function)(*args, **kwargs)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message


def test_index_error_of_a_level_object_passes_unchanged():
    class Broken:
        def __index__(self):
            raise ZeroDivisionError("from __index__")

    with pytest.raises(ZeroDivisionError, match="from __index__"):
        q.compress(b"{}", level=Broken())


@pytest.mark.parametrize("level", [None, 0, 1, -2**31, 2**31 - 1, True, Index()],
                         ids=["none", "zero", "one", "i32_min", "i32_max", "bool", "index"])
def test_levels_in_range_are_accepted(level):
    container = q.compress(JSON, level=level)
    assert q.decompress(container) == JSON


def test_level_none_is_no_level():
    assert q.compress(NDJSON, level=None) == q.compress(NDJSON)


def test_subclasses_of_bytes_and_str_are_accepted():
    container = q.compress(BytesSubclass(NDJSON), StrSubclass("FAST"), StrSubclass("ndjson"))
    assert q.decompress(BytesSubclass(container)) == NDJSON
    assert q.info(BytesSubclass(container))["format"] == "ndjson"
    assert q.detect_format(BytesSubclass(b"{}")) == "json"


# (word, input, format stored in the container)
FORMAT_WORDS = [
    ("auto", NDJSON, "ndjson"),
    ("AUTO", TEXT, "generic"),
    ("", JSON, "json"),
    ("generic", NDJSON, "ndjson"),  # asks for detection, does not force 0
    ("Generic", JSON, "json"),
    ("generic", TEXT, "generic"),
    ("json", NDJSON, "json"),
    ("JSON", TEXT, "json"),
    ("jsonl", JSON, "ndjson"),
    ("JSONL", TEXT, "ndjson"),
    ("ndjson", TEXT, "ndjson"),
    ("NDJSON", JSON, "ndjson"),
    ("NdJson", JSON, "ndjson"),
]


@pytest.mark.parametrize("word,data,stored", FORMAT_WORDS, ids=[f"{w or 'empty'}-{s}" for w, _, s in FORMAT_WORDS])
def test_format_words(word, data, stored):
    container = q.compress(data, format=word)
    assert q.info(container)["format"] == stored
    assert q.decompress(container) == data


# (mode word, stored mode name)
MODE_WORDS = [("fast", "fast"), ("FAST", "fast"), ("Fast", "fast"), ("max", "max"), ("MAX", "max"),
              ("Max", "max"), ("balanced", "balanced"), ("BALANCED", "balanced")]


@pytest.mark.parametrize("word,stored", MODE_WORDS, ids=[w for w, _ in MODE_WORDS])
def test_mode_words(word, stored):
    container = compress_or_skip(JSON, word)
    assert q.info(container)["mode"] == stored
    assert q.decompress(container) == JSON


def test_max_mode_accepts_and_ignores_any_level():
    reference = compress_or_skip(JSON, "max")
    for level in (-2**31, 0, 22, 2**31 - 1):
        assert q.compress(JSON, "max", level=level) == reference


MODE_ERROR = "unknown mode: '{}' (expected: fast, balanced, max)"
FORMAT_ERROR = "unknown format: '{}' (expected: auto, json, ndjson, generic)"

# (mode, format, message): the word appears as the caller wrote it.
WORD_ERRORS = [
    ("quick", "auto", MODE_ERROR.format("quick")),
    ("Quick", "auto", MODE_ERROR.format("Quick")),
    ("", "auto", MODE_ERROR.format("")),
    ("fast ", "auto", MODE_ERROR.format("fast ")),
    ("ＦＡＳＴ", "auto", MODE_ERROR.format("ＦＡＳＴ")),
    ("it's", "auto", MODE_ERROR.format("it's")),
    ("QUICK", "XML", MODE_ERROR.format("QUICK")),  # the mode error comes first
    ("fast", "XML", FORMAT_ERROR.format("XML")),
    ("fast", "csv", FORMAT_ERROR.format("csv")),
    ("FAST", "Markdown", FORMAT_ERROR.format("Markdown")),
    ("fast", " json", FORMAT_ERROR.format(" json")),
    ("fast", "jsonlines", FORMAT_ERROR.format("jsonlines")),
    ("fast", "Ｊｓｏｎ", FORMAT_ERROR.format("Ｊｓｏｎ")),
]


@pytest.mark.parametrize("mode,fmt,message", WORD_ERRORS, ids=[f"{m}-{f}" for m, f, _ in WORD_ERRORS])
def test_unknown_words(mode, fmt, message):
    with pytest.raises(ValueError) as raised:
        q.compress(NDJSON, mode, fmt)
    assert str(raised.value) == message
