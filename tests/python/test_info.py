"""info() on real and hand-built containers, and detect_format()."""

import zlib

import pytest

import _quillorant as q
from qlv_containers import (BALANCED, FAST, FLAG_BROTLI, FLAG_DICTIONARY, FLAG_EMBEDDED, FLAG_METADATA,
                            FLAG_METADATA_ZSTD, MAX, compress_or_skip, header)

FORMAT_NAMES = ["generic", "json", "markdown", "ndjson", "csv", "code", "log", "logfmt", "prometheus", "yaml",
                "xml"]


def expected(mode="fast", fmt="generic", original_size=0, compressed_size=0, crc32=0, coder="zstd"):
    return {"mode": mode, "format": fmt, "original_size": original_size, "compressed_size": compressed_size,
            "crc32": crc32, "entropy_coder": coder}


# (name, data, expected dict) for containers that info() accepts.
ACCEPTED = [
    ("bare_header", header(), expected()),
    ("fields_at_maximum", header(mode=FAST, fmt=3, original_size=2**64 - 1, compressed_size=2**64 - 1,
                                 crc32=2**32 - 1),
     expected(fmt="ndjson", original_size=2**64 - 1, compressed_size=2**64 - 1, crc32=4294967295)),
    ("payload_cut_off", header(compressed_size=1000) + b"abc", expected(compressed_size=1000)),
    ("block_present", header(flags=FLAG_METADATA, meta_len=5, compressed_size=9) + b"12345",
     expected(compressed_size=9)),
    ("no_block_without_flag", header(flags=0, meta_len=5), expected()),
    ("flag_with_meta_len_0", header(flags=FLAG_METADATA, meta_len=0), expected()),
    ("brotli", header(flags=FLAG_BROTLI), expected(coder="brotli")),
    ("brotli_and_dictionary", header(flags=FLAG_BROTLI | FLAG_DICTIONARY), expected(coder="brotli")),
    ("brotli_embedded", header(flags=FLAG_BROTLI | FLAG_EMBEDDED), expected(coder="brotli")),
    ("dictionary_is_zstd", header(flags=FLAG_DICTIONARY | FLAG_METADATA_ZSTD), expected()),
    ("max_is_zstd", header(mode=MAX, fmt=1), expected(mode="max", fmt="json")),
    ("balanced_is_zstd", header(mode=BALANCED), expected(mode="balanced")),
    ("max_with_brotli_flag", header(mode=MAX, flags=FLAG_BROTLI), expected(mode="max", coder="brotli")),
    ("unused_flag_bits", header(flags=0xE0), expected()),
    ("trailing_bytes", header(compressed_size=2) + b"xy" + b"tail", expected(compressed_size=2)),
] + [(f"format_{code}", header(fmt=code), expected(fmt=name)) for code, name in enumerate(FORMAT_NAMES)]


@pytest.mark.parametrize("name,data,result", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_info_accepts(name, data, result):
    info = q.info(data)
    assert info == result
    assert list(info) == ["mode", "format", "original_size", "compressed_size", "crc32", "entropy_coder"]


def with_byte(data, offset, value):
    return data[:offset] + bytes([value]) + data[offset + 1:]


# (name, data, message after "invalid .qlv data: ")
REJECTED = [
    ("empty", b"", "failed to fill whole buffer"),
    ("31_bytes", header()[:31], "failed to fill whole buffer"),
    ("magic_first_byte", with_byte(header(), 0, ord("q")), "not a .qlv file"),
    ("magic_fourth_byte", with_byte(header(), 3, 0x02), "not a .qlv file"),
    ("version_2", header(version=2), "unsupported .qlv version: 2 (expected 3)"),
    ("version_255", header(version=255), "unsupported .qlv version: 255 (expected 3)"),
    ("mode_3", header(mode=3), "unknown mode: 3"),
    ("mode_255", header(mode=255), "unknown mode: 255"),
    ("format_11", header(fmt=11), "unknown format: 11"),
    ("format_200", header(fmt=200), "unknown format: 200"),
    ("magic_before_version", header(magic=b"QLV\x04", version=9), "not a .qlv file"),
    ("mode_before_format", header(mode=7, fmt=99), "unknown mode: 7"),
    ("block_cut_off", header(flags=FLAG_METADATA, meta_len=5) + b"1234", "failed to fill whole buffer"),
    ("block_at_u32_max", header(flags=FLAG_METADATA, meta_len=2**32 - 1), "failed to fill whole buffer"),
    ("zstd_block_cut_off", header(flags=FLAG_METADATA | FLAG_METADATA_ZSTD, meta_len=40) + b"x" * 39,
     "failed to fill whole buffer"),
]


@pytest.mark.parametrize("name,data,message", REJECTED, ids=[r[0] for r in REJECTED])
def test_info_rejects(name, data, message):
    with pytest.raises(ValueError) as raised:
        q.info(data)
    assert str(raised.value) == "invalid .qlv data: " + message


def test_info_of_compressed_data():
    data = b'{"id": 1, "name": "a"}\n{"id": 2, "name": "b"}\n'
    container = q.compress(data)
    info = q.info(container)
    flags, meta_len = container[7], int.from_bytes(container[28:32], "little")
    block = meta_len if flags & FLAG_METADATA else 0
    assert info == expected(fmt="ndjson", original_size=len(data), compressed_size=len(container) - 32 - block,
                            crc32=zlib.crc32(data), coder="brotli" if flags & FLAG_BROTLI else "zstd")
    # Only the header and the block are read: a missing payload still reports.
    assert q.info(container[:32 + block]) == info


def test_info_of_max_container_reports_zstd():
    container = compress_or_skip(b'[{"a": 1}, {"a": 2}]', "max")
    assert q.info(container)["mode"] == "max"
    assert q.info(container)["entropy_coder"] == "zstd"


# (name, data, detected format)
DETECTION = [
    ("empty", b"", "generic"),
    ("whitespace_only", b" \n\t\r\x0c \n", "generic"),
    ("text", b"hello", "generic"),
    ("vertical_tab_is_not_whitespace", b"\x0b{}", "generic"),
    ("two_bytes_object", b"{}", "json"),
    ("indented_array", b"  [1, 2]", "json"),
    ("object_and_newline", b'{"a":1}\n', "json"),
    ("two_object_lines", b"{}\n{}", "ndjson"),
    ("four_of_five", b"{}\n{}\n{}\n{}\n1", "json"),
    ("five_of_six", b"{}\n{}\n{}\n{}\n{}\n1", "ndjson"),
    ("blank_lines_not_counted", b"{}\n\n   \n\t\n{}\n", "ndjson"),
    ("indented_brace_counts", b"{}\n  {\n", "ndjson"),
    ("array_then_four_objects", b"[\n{}\n{}\n{}\n{}", "json"),
    ("array_lines_count_in_n_only", b"[1]\n[2]\n", "json"),
    ("leading_whitespace_lines", b"\n\n{}\n{}", "ndjson"),
    ("carriage_returns", b"{}\r\n{}\r\n", "ndjson"),
    ("generic_first_byte", b"x\n{}\n{}\n", "generic"),
    ("binary", bytes(range(256)), "generic"),
]


@pytest.mark.parametrize("name,data,result", DETECTION, ids=[d[0] for d in DETECTION])
def test_detect_format(name, data, result):
    assert q.detect_format(data) == result
