"""doc/format.md against the code: the tables are read from the document and
every real container made here, in each mode and flag combination that the
writer produces, must agree with them, as must the decoder's messages."""

import ast
import ctypes
import ctypes.util
import json
import os
import random
import re
import struct
import sys
import uuid
import zlib

import pytest

import _quillorant as q
from qlv_containers import (BALANCED, FAST, FLAG_BROTLI, FLAG_DICTIONARY, FLAG_EMBEDDED, FLAG_METADATA,
                            FLAG_METADATA_ZSTD, HEADER_FIELDS, MAX, COLUMN_KINDS, column_streams, container,
                            dictionary_payload_parts, header, zstd_raw_frame)

DOC_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "format.md")
with open(DOC_PATH, encoding="utf-8") as doc_file:
    DOC = doc_file.read()

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
ZSTD_DICT_MAGIC = b"\x37\xa4\x30\xec"


def doc_section(heading):
    """The text under a heading line, up to the next heading of any level."""
    match = re.search(r"^" + re.escape(heading) + r"\n(.*?)(?=^#|\Z)", DOC, re.M | re.S)
    assert match, f"no section {heading!r} in doc/format.md"
    return match.group(1)


def doc_table(heading, first_column=None, columns=None):
    """The first table under a heading (or the first whose first column has
    that name, or whose columns are those): one dict per row, backticks
    around cells removed."""
    for block in re.findall(r"((?:^\|.*\n)+)", doc_section(heading), re.M):
        cells = [[cell.strip().strip("`") for cell in line.strip().strip("|").split("|")]
                 for line in block.splitlines()]
        if first_column not in (None, cells[0][0]) or columns not in (None, cells[0]):
            continue
        return [dict(zip(cells[0], row)) for row in cells[2:]]
    raise AssertionError(f"no table under {heading!r}")


# ---------------------------------------------------------------------------
# The document's tables

STRUCT_CODES = {("bytes", 4): "4s", ("u8", 1): "B", ("u32", 4): "I", ("u64", 8): "Q"}
DOC_HEADER = [(row["Field"], int(row["Offset"]), int(row["Size"]), STRUCT_CODES[row["Type"], int(row["Size"])])
              for row in doc_table("## Header")]
DOC_HEADER_STRUCT = struct.Struct("<" + "".join(code for _, _, _, code in DOC_HEADER))
MODE_NAMES = {int(row["Code"]): row["Name"] for row in doc_table("### Modes")}
FORMATS = {int(row["Code"]): (row["Name"], row["Use"]) for row in doc_table("### Formats")}
FLAG_VALUES = {row["Name"]: int(row["Value"], 16) for row in doc_table("## Flags")}


def written_flags():
    """{mode code: set of flag bytes} from the table of what the writer produces."""
    by_name = {name: code for code, name in MODE_NAMES.items()}
    allowed = {}
    for row in doc_table("### What the writer produces"):
        for mode in row["Modes"].split(", "):
            allowed.setdefault(by_name[mode], set()).update(int(f, 16) for f in row["Flags"].split(", "))
    return allowed


def record_kinds():
    """The record kinds of the second table of the record list section."""
    return {int(row["Kind"]) for row in doc_table("### Transform record list", "Kind")}


def record_chains():
    """The chains the document lists, as tuples of kinds."""
    sentence = re.search(r"The chains that occur:(.*?)kind 14", doc_section("### Transform record list"), re.S)
    return {tuple(int(k) for k in chain.split(",") if k.strip()) for chain in re.findall(r"\[([\d, ]*)\]",
                                                                                        sentence.group(1))}


def test_header_table_is_the_layout_of_the_hand_built_containers():
    assert DOC_HEADER == HEADER_FIELDS
    offset = 0
    for name, field_offset, size, _ in DOC_HEADER:
        assert field_offset == offset, name
        offset += size
    assert offset == DOC_HEADER_STRUCT.size == 32


def test_flag_table_names_the_bits_the_code_uses():
    assert FLAG_VALUES == {"FLAG_METADATA": FLAG_METADATA, "FLAG_DICTIONARY": FLAG_DICTIONARY,
                           "FLAG_METADATA_ZSTD": FLAG_METADATA_ZSTD, "FLAG_BROTLI": FLAG_BROTLI,
                           "FLAG_EMBEDDED_METADATA": FLAG_EMBEDDED}


@pytest.mark.parametrize("code", range(256))
def test_code_tables_give_the_names_info_reports(code):
    """Modes and formats the document lists are accepted and named as info()
    names them; codes it does not list, and request-only ones, are refused."""
    format_name, use = FORMATS.get(code, (None, "request only"))
    for field, data, name in (("mode", header(mode=code), MODE_NAMES.get(code)),
                              ("format", header(fmt=code), None if use == "request only" else format_name)):
        if name is not None:
            assert q.info(data)[field] == name
        else:
            with pytest.raises(ValueError, match=f"unknown {field}: {code}$"):
                q.info(data)


# ---------------------------------------------------------------------------
# Real containers

def column_rows(rows, columns, seed, width=None):
    """NDJSON lines of string columns made after COLUMN_KINDS, which zstd and
    brotli code about equally well. With a width every value has that many
    characters: width 29 gives 32 bytes a value in the column data (quotes and
    separator included), so 1024 rows fill exactly one 32 KiB chunk of the
    dictionary payload per column, the shape of column_streams."""
    rng = random.Random(seed)

    def value(prefix, alphabet, length, suffix):
        length = length if width is None else width - len(prefix) - len(suffix)
        return prefix + "".join(rng.choice(alphabet) for _ in range(length)) + suffix

    lines = [json.dumps({f"k{i}": value(*kind) for i, kind in enumerate(COLUMN_KINDS[:columns])},
                        separators=(",", ":"))
             for _ in range(rows)]
    return ("\n".join(lines) + "\n").encode()


def int_rows_array(rows, seed):
    rng = random.Random(seed)
    rows = [json.dumps({"id": r, "v": rng.randrange(1000), "ok": rng.random() < 0.5}) for r in range(rows)]
    return ("[" + ",".join(rows) + "]").encode()


KEYS_EXAMPLE = b'{"id":1,"ok":true}\n{"id":2,"ok":false}\n'
# Twelve long keys in two objects and no array: the key dictionary applies, and
# its list is long and repetitive enough to be stored compressed.
LONG_KEYS = json.dumps({"a": {f"field_name_{i}": i for i in range(12)},
                        "b": {f"field_name_{i}": str(i) for i in range(12)}}).encode()

# (name, input, mode, flags the writer chose). The inputs of mode "fast" were
# picked so that each combination of the document wins.
CASES = [
    ("empty", b"", MAX, 0x00),
    ("empty", b"", BALANCED, 0x00),
    ("empty", b"", FAST, 0x08),
    ("text", b"hello, hello", MAX, 0x00),
    ("text", b"hello, hello", BALANCED, 0x00),
    ("keys", KEYS_EXAMPLE, MAX, 0x01),
    ("keys", KEYS_EXAMPLE, BALANCED, 0x01),
    ("long_keys", LONG_KEYS, MAX, 0x05),
    ("long_keys", LONG_KEYS, BALANCED, 0x05),
    ("zstd_input", column_rows(30, 1, 0), FAST, 0x00),
    ("zstd_raw_block", column_rows(900, 3, 0), FAST, 0x01),
    ("zstd_packed_block", column_rows(500, 8, 1), FAST, 0x05),
    ("dictionary", column_streams(), FAST, 0x02),
    ("dictionary_packed_block", column_rows(1024, 10, 1, width=29), FAST, 0x07),
    ("brotli_input", b"hello, hello", FAST, 0x08),
    ("brotli_raw_block", column_rows(120, 4, 0), FAST, 0x09),
    ("brotli_packed_block", column_rows(120, 8, 1), FAST, 0x0D),
    ("zstd_embedded", int_rows_array(20, 2), FAST, 0x10),
    ("brotli_embedded", column_rows(120, 4, 2), FAST, 0x18),
]
# The dictionary payload wins only with eight or more such columns, and their
# record list is then too long to stay raw: the C++ driver tests force the
# dictionary payload with a raw block.
NOT_MADE_HERE = {(FAST, 0x03)}


# Each case's container, compressed once.
CONTAINERS = {(name, mode): q.compress(data, MODE_NAMES[mode]) for name, data, mode, _ in CASES}


def test_cases_cover_every_combination_and_format_the_document_lists():
    produced = {(mode, flags) for _, _, mode, flags in CASES}
    listed = {(mode, flags) for mode, all_flags in written_flags().items() for flags in all_flags}
    assert produced | NOT_MADE_HERE == listed
    stored_formats = {made_container[6] for made_container in CONTAINERS.values()}
    assert stored_formats == {code for code, (_, use) in FORMATS.items() if use == "written"}


def split(data):
    """Header fields (by the document's offsets), metadata block and payload."""
    fields = {name: struct.unpack_from("<" + code, data, offset)[0] for name, offset, _, code in DOC_HEADER}
    block_len = fields["meta_len"] if fields["flags"] & FLAG_VALUES["FLAG_METADATA"] else 0
    start = DOC_HEADER_STRUCT.size
    return fields, data[start:start + block_len], data[start + block_len:]


def zstd_content_size(frame):
    """The content size that a zstd frame header records."""
    assert frame[:4] == ZSTD_MAGIC
    descriptor = frame[4]
    size_code, single_segment, dict_id_code = descriptor >> 6, descriptor >> 5 & 1, descriptor & 3
    pos = 5 + (0 if single_segment else 1) + [0, 1, 2, 4][dict_id_code]
    width = [1 if single_segment else 0, 2, 4, 8][size_code]
    assert width, "the writer always records the content size"
    value = int.from_bytes(frame[pos:pos + width], "little")
    return value + 256 if width == 2 else value


def dictionary_chunk_size(transformed_size):
    """The chunk size that the document gives for transformed bytes of that size."""
    units = {"KiB": 1024, "MiB": 1024 * 1024}

    def size(text):
        number, unit = text.split()
        return int(number) * units[unit]

    for row in doc_table("### Dictionary payload", "Transformed bytes up to"):
        if row["Transformed bytes up to"] == "larger" or transformed_size <= size(row["Transformed bytes up to"]):
            return size(row["Chunk"])
    raise AssertionError("no chunk size for the transformed length")


def parse_records(metadata):
    """The record list: [(kind, metadata)], which must fill the bytes exactly."""
    count, pos, records = metadata[0], 1, []
    for _ in range(count):
        kind, length = struct.unpack_from("<BI", metadata, pos)
        records.append((kind, metadata[pos + 5:pos + 5 + length]))
        pos += 5 + length
    assert pos == len(metadata)
    return records


@pytest.mark.parametrize("name,data,mode,flags", CASES, ids=[f"{c[0]}-{c[2]}" for c in CASES])
def test_real_container_matches_the_document(name, data, mode, flags):
    made_container = CONTAINERS[name, mode]
    fields, block, payload = split(made_container)
    assert fields["flags"] == flags
    assert flags in written_flags()[mode]

    # Header fields against the input and against info().
    format_name, format_use = FORMATS[fields["format"]]
    assert fields["magic"] == b"QLV\x03" and fields["version"] == 3
    assert fields["mode"] == mode and format_use == "written"
    assert format_name == q.detect_format(data)
    assert (fields["original_size"], fields["crc32"]) == (len(data), zlib.crc32(data))
    assert len(payload) == fields["compressed_size"]
    assert q.info(made_container) == {
        "mode": MODE_NAMES[mode], "format": format_name, "original_size": len(data),
        "compressed_size": fields["compressed_size"], "crc32": fields["crc32"],
        "entropy_coder": "brotli" if flags & FLAG_BROTLI else "zstd"}

    # The metadata block.
    assert bool(flags & FLAG_METADATA) == (fields["meta_len"] != 0) == bool(block)
    if flags & FLAG_METADATA_ZSTD:
        metadata_size = zstd_content_size(block)
        assert metadata_size > 64 and len(block) < metadata_size
    elif block:
        records = parse_records(block)
        assert tuple(kind for kind, _ in records) in record_chains()
        assert {kind for kind, _ in records} <= record_kinds()

    # The payload.
    if mode != FAST:
        (stored,) = struct.unpack_from("<Q", payload)
        assert stored >> 63 == 0 and len(payload) >= 12
        if not block:
            assert stored == len(data)
        other = CONTAINERS[name, MAX if mode == BALANCED else BALANCED]
        # Both context-mixing modes run the same transforms.
        assert split(other)[1] == block and split(other)[2][:8] == payload[:8]
    elif flags & FLAG_BROTLI:
        pass  # brotli streams carry no header to check
    elif flags & FLAG_DICTIONARY:
        dictionary, frames = dictionary_payload_parts(payload)
        assert dictionary[:4] == ZSTD_DICT_MAGIC
        sizes = [zstd_content_size(frame) for frame in frames]
        transformed_size = sum(sizes)
        assert transformed_size >= 8192
        assert sizes[:-1] == [dictionary_chunk_size(transformed_size)] * (len(sizes) - 1)
        assert 0 < sizes[-1] <= dictionary_chunk_size(transformed_size)
        if not block:
            assert transformed_size == len(data)
    else:
        content = zstd_content_size(payload)
        if flags == 0:
            assert content == len(data)
        elif flags & FLAG_EMBEDDED:
            assert content >= 4
    assert q.decompress(made_container) == data


WORKED_EXAMPLES = re.findall(r"^### (.*)$", DOC[DOC.index("## Worked examples"):], re.M)


def hex_dump(text):
    """The bytes of an annotated dump; an offset, where a line has one, must be the count so far."""
    dumped = bytearray()
    for line in text.splitlines():
        match = re.match(r"^([0-9a-f]{2}|  )  ((?:[0-9a-f]{2} ?)+?)(?:  |$)", line)
        if not match:
            continue
        if match.group(1).strip():
            assert int(match.group(1), 16) == len(dumped), line
        dumped += bytes.fromhex(match.group(2))
    return bytes(dumped)


@pytest.mark.parametrize("title", WORKED_EXAMPLES)
def test_worked_example_is_what_the_module_writes(title):
    """The first dump is the container compress() writes; a second one is what
    its payload decodes to, which must restore the input under the same
    header when stored as a plain zstd frame."""
    section = doc_section("### " + title)
    ((literal, mode),) = re.findall(r"compress\((b'.*?'), \"(\w+)\"\)", section)
    data = ast.literal_eval(literal)
    made, *decoded_payloads = [hex_dump(block) for block in re.findall(r"```\n(.*?)```", section, re.S)]
    assert made == q.compress(data, mode)
    assert f"{len(made)} bytes" in section
    fields, block, _ = split(made)
    for decoded in decoded_payloads:
        assert f"{len(decoded)} bytes" in section
        rewrapped = container(zstd_raw_frame(decoded), data, mode=fields["mode"], fmt=fields["format"],
                              flags=fields["flags"] & ~(FLAG_BROTLI | FLAG_DICTIONARY), block=block)
        assert q.decompress(rewrapped) == data


# ---------------------------------------------------------------------------
# The examples of the record layouts, undone by the real decoder

def fast_container_with_records(records, transformed, original):
    """A "fast" container whose raw block lists records [(kind, metadata)] and
    whose payload is one plain zstd frame of the transformed bytes."""
    block = bytes([len(records)]) + b"".join(struct.pack("<BI", kind, len(m)) + m for kind, m in records)
    return container(zstd_raw_frame(transformed), original, flags=FLAG_METADATA, block=block)


KEY_EXAMPLE_METADATA = re.search(r"the metadata `([0-9a-f ]+)`", doc_section("### Kind 1: repeated-key dictionary"))


@pytest.mark.parametrize("row", doc_table("### Kind 1: repeated-key dictionary", "Data"), ids=lambda row: row["Data"])
def test_key_token_examples(row):
    metadata = bytes.fromhex(KEY_EXAMPLE_METADATA.group(1))
    restored = bytes.fromhex(row["Restored"].partition("`")[0])
    made = fast_container_with_records([(1, metadata)], bytes.fromhex(row["Data"]), restored)
    assert q.decompress(made) == restored


def one_column_lines(values):
    """Lines {"v":value} and the uniform NDJSON metadata of their single column."""
    pieces = [b'{"v":', b"}"]
    metadata = (b"\x01" + struct.pack("<IHBH", len(values), 1, 1, len(pieces))
                + b"".join(struct.pack("<H", len(p)) + p for p in pieces) + b"\x00")
    return b"".join(pieces[0] + v + pieces[1] + b"\n" for v in values), metadata


@pytest.mark.parametrize("row", doc_table("### Kind 14: typed column encodings", columns=["Id", "Payload", "Values"]),
                         ids=lambda row: row["Id"] + ":" + row["Payload"][:11])
def test_typed_encoding_examples(row):
    """Each example block, as the only column of a typed stream under a
    uniform NDJSON record, gives back the lines of its values."""
    values = [v.encode() for v in row["Values"].split("`, `")]
    payload = bytes.fromhex(row["Payload"])
    original, ndjson_metadata = one_column_lines(values)
    schema = struct.pack("<HBB", 1, 9, 0)  # one string column; decoding reads only the count
    stream = (struct.pack("<HI", 1, len(schema)) + schema + bytes([int(row["Id"])])
              + struct.pack("<I", len(payload)) + payload)
    made = fast_container_with_records([(2, ndjson_metadata), (14, b"")], stream, original)
    assert q.decompress(made) == original


@pytest.mark.parametrize("count,entries,undone", [(1, 1, True), (3, 1, True), (0, 1, False), (2, 2, False)])
def test_typed_stream_needs_exactly_one_schema_entry_per_column(count, entries, undone):
    """The schema entries read (at most the header's count, as far as they lie
    within it) must number M; otherwise the stream is left as it is and the
    CRC-32 check refuses the result."""
    original, ndjson_metadata = one_column_lines([b"a", b"b"])
    schema = struct.pack("<H", count) + b"\x09\x00" * entries
    stream = struct.pack("<HI", 1, len(schema)) + schema + b"\x00" + struct.pack("<I", 3) + b"a\x01b"
    made = fast_container_with_records([(2, ndjson_metadata), (14, b"")], stream, original)
    if undone:
        assert q.decompress(made) == original
    else:
        with pytest.raises(ValueError, match="CRC-32 mismatch"):
            q.decompress(made)


# ---------------------------------------------------------------------------
# The decoder's checks

def keys_block(key_length, tokens):
    """A raw block holding one key-dictionary record, and a payload of tokens."""
    metadata = b"\x01" + struct.pack("<HH", 1, key_length) + b"k" * key_length
    return b"\x01" + struct.pack("<BI", 1, len(metadata)) + metadata, b"\x00\x00" * tokens


def brotli_over_capacity():
    data = b"a" * 200_000
    made_container = q.compress(data, "fast")
    assert made_container[7] == FLAG_BROTLI
    return container(split(made_container)[2], b"", flags=FLAG_BROTLI)


def cm_payload(stored, stream, mode=MAX):
    return container(struct.pack("<Q", stored) + stream, b"", mode=mode)


def zstd_rle_frame(byte, count):
    """One zstd frame of count copies of byte, as a single RLE block (count at most 128 KiB)."""
    block_header = (1 | 1 << 1 | count << 3).to_bytes(3, "little")  # last block, RLE
    # Single-segment frame with a four-byte content size.
    return struct.pack("<IBI", 0xFD2FB528, 0xA0, count) + block_header + bytes([byte])


def zeroed_from_byte_7(made_container):
    """A container with bytes 7 to 37 zeroed: no flags, no sizes, the CRC-32 of nothing."""
    return made_container[:7] + bytes(31) + made_container[38:]


def check_containers():
    """{check number: a container that passes every earlier check and fails that one}."""
    block, tokens = keys_block(65535, 127)
    frame = zstd_raw_frame(b"abc")
    return {
        1: header()[:31],
        2: header(magic=b"QLV\x04"),
        3: header(version=2),
        4: header(mode=3),
        5: header(fmt=11),
        6: header(flags=FLAG_METADATA, meta_len=5) + b"1234",
        7: header(compressed_size=5) + b"1234",
        8: zeroed_from_byte_7(q.compress(b"hello, hello")),
        9: container(b"\x00" * 7, b"", mode=MAX),
        10: cm_payload(2**63, b"\x00" * 4),
        11: cm_payload(4097, b"\x00"),
        12: cm_payload(65537, b"\x00" * 100, mode=BALANCED),
        13: container(b"\xff\xff", b"", flags=FLAG_BROTLI),
        14: brotli_over_capacity(),
        15: container(b"\x01\x00\x00", b"", flags=FLAG_DICTIONARY),
        16: container(struct.pack("<III", 0, 1, 5) + b"\xff" * 5, b"", flags=FLAG_DICTIONARY),
        17: container(zstd_rle_frame(0x61, 65537), b""),
        18: container(zstd_raw_frame(b"ab"), b"", flags=FLAG_EMBEDDED),
        19: container(zstd_raw_frame(struct.pack("<I", 10) + b"x"), b"", flags=FLAG_EMBEDDED),
        21: container(frame, b"abc", flags=FLAG_METADATA | FLAG_METADATA_ZSTD, block=frame[:-1]),
        22: container(frame, b"abc", flags=FLAG_METADATA, block=b"\x01"),
        23: container(zstd_raw_frame(tokens), b"", flags=FLAG_METADATA, block=block),
        24: container(frame, b"abd"),
        25: container(frame, b"abc", original_size=4),
    }


CHECKS = doc_table("## Decoding")
CHECK_CONTAINERS = check_containers()
# Check 20 needs the allocation of the block's decoder to fail.
CANNOT_BE_MADE = {20}


def test_every_check_has_a_container_that_fails_it():
    numbers = [int(row["#"]) for row in CHECKS]
    assert numbers == list(range(1, len(numbers) + 1))
    assert set(CHECK_CONTAINERS) | CANNOT_BE_MADE == set(numbers)


@pytest.mark.parametrize("row", [r for r in CHECKS if int(r["#"]) not in CANNOT_BE_MADE],
                         ids=lambda row: "check_" + row["#"])
def test_decoder_fails_with_the_documented_message(row):
    data = CHECK_CONTAINERS[int(row["#"])]
    with pytest.raises(ValueError) as raised:
        q.decompress(data)
    message = str(raised.value).removeprefix("decompression failed: ")
    documented = [text.strip() for text in re.split(r" / |; ", row["Message"])]
    # "{}" stands for a number or a library's text. "The library's text" is
    # checked by its example where the document gives one.
    examples = [text.partition("e.g. ")[2] or None if text.startswith("the library's text") else text
                for text in documented]
    patterns = [".+".join(re.escape(part) for part in text.split("{}")) for text in examples if text]
    assert any(re.fullmatch(pattern, message) for pattern in patterns), (message, documented)


# ---------------------------------------------------------------------------
# The library's texts for damaged zstd data, in each place zstd data is read

def zstd_frame(content, window_byte=None, content_size=None):
    """One zstd frame of content as a single raw block. With window_byte the
    frame has that window descriptor and, with content_size, also records a
    4-byte content size; without it the frame is single-segment and its
    window is its content size (content_size, or the length of content)."""
    if window_byte is None:
        fields = struct.pack("<BI", 0xA0, len(content) if content_size is None else content_size)
    elif content_size is None:
        fields = bytes([0x00, window_byte])
    else:
        fields = struct.pack("<BBI", 0x80, window_byte, content_size)
    return ZSTD_MAGIC + fields + (1 | len(content) << 3).to_bytes(3, "little") + content


def dictionary_payload(chunks, dictionary=b"", num_chunks=None):
    """A dictionary payload of the given chunk records; num_chunks may claim more."""
    stored = len(chunks) if num_chunks is None else num_chunks
    return (struct.pack("<I", len(dictionary)) + dictionary + struct.pack("<I", stored)
            + b"".join(struct.pack("<I", len(chunk)) + chunk for chunk in chunks))


# A record list of no records and two bytes that are not read: decoded from a
# block it leaves the payload as it is.
NO_RECORDS = b"\x00\x00\x00"
WHOLE = zstd_frame(NO_RECORDS)

# Where zstd data is read: the container that puts the data there and the
# text before the library's in a message.
ZSTD_PLACES = {
    "payload": (lambda data: container(data, NO_RECORDS), ""),
    "chunk": (lambda data: container(dictionary_payload([data]), NO_RECORDS, flags=FLAG_DICTIONARY),
              "chunk 0 decompress failed: "),
    "block": (lambda data: container(WHOLE, NO_RECORDS, flags=FLAG_METADATA | FLAG_METADATA_ZSTD, block=data),
              "failed to decompress transform metadata: "),
}
CUT = ("Src size is incorrect", "Src size is incorrect", "incomplete frame")
UNKNOWN = "Unknown frame descriptor"
TOO_LARGE = ("Frame requires too much memory for decoding",) * 3
CORRUPT = ("Data corruption detected",) * 3
DECODES = (None,) * 3

# (damage, zstd data, library texts in the payload, in a chunk and in the
# block; None: the data decodes).
ZSTD_DAMAGE = [
    ("cut_in_block", WHOLE[:-1], CUT),
    ("cut_in_header", WHOLE[:6], CUT),
    ("zstd_magic_start_after_frame", WHOLE + ZSTD_MAGIC[:2], CUT),
    ("skippable_magic_start_after_frame", WHOLE + b"\x50\x2a", CUT),
    ("short_tail_of_no_magic", WHOLE + b"\xff\xff", ("Src size is incorrect", UNKNOWN, UNKNOWN)),
    ("two_bytes_of_no_magic_alone", b"\xff\xff", ("Src size is incorrect", UNKNOWN, UNKNOWN)),
    ("five_bytes_of_no_frame", b"\xff" * 5, (UNKNOWN,) * 3),
    ("window_2^27", zstd_frame(NO_RECORDS, window_byte=0x88), DECODES),
    ("window_2^27+2^24", zstd_frame(NO_RECORDS, window_byte=0x89), TOO_LARGE),
    # Passes the window test, then misses its content.
    ("single_segment_of_2^27+1", zstd_frame(NO_RECORDS, content_size=2**27 + 1), CORRUPT),
    ("single_segment_of_2^27+2", zstd_frame(NO_RECORDS, content_size=2**27 + 2), TOO_LARGE),
    ("window_2^28_content_size_in_room", zstd_frame(NO_RECORDS, window_byte=0x90, content_size=3), DECODES),
    ("window_2^28_content_size_filling_the_room", zstd_frame(NO_RECORDS, window_byte=0x90, content_size=65536),
     CORRUPT),
    ("window_2^28_content_size_past_room", zstd_frame(NO_RECORDS, window_byte=0x90, content_size=65537),
     TOO_LARGE),
]
ZSTD_DAMAGE_CASES = [(damage, place, data, texts[i])
                     for damage, data, texts in ZSTD_DAMAGE for i, place in enumerate(ZSTD_PLACES)]


@pytest.mark.parametrize("damage,place,data,text", ZSTD_DAMAGE_CASES,
                         ids=[f"{case[0]}-{case[1]}" for case in ZSTD_DAMAGE_CASES])
def test_zstd_data_fails_with_the_documented_text(damage, place, data, text):
    """Frames cut short and windows above 2^27 + 1 bytes (unless the frame
    fits the output room whole) get the texts the document names."""
    make, prefix = ZSTD_PLACES[place]
    if text is None:
        assert q.decompress(make(data)) == NO_RECORDS
        return
    if text not in CORRUPT:
        assert f'"{text}"' in DOC
    with pytest.raises(ValueError) as raised:
        q.decompress(make(data))
    assert str(raised.value) == "decompression failed: " + prefix + text


# ---------------------------------------------------------------------------
# The dictionary payload's order of work

CORRUPT_DICTIONARY = ZSTD_DICT_MAGIC + struct.pack("<I", 1) + b"\xff" * 32
DICTIONARY_LOAD_TEXT = re.search(r'reports it as a failed allocation:\s+"([^"]+)"',
                                 doc_section("### Dictionary payload")).group(1)

# (case, dictionary payload of the transformed bytes abc, the message after
# "decompression failed: ", or None: it decodes).
DICTIONARY_ORDER = [
    ("bad_chunk_0_before_cut_chunk_1", dictionary_payload([b"\xff" * 5], num_chunks=2),
     "chunk 0 decompress failed: Unknown frame descriptor"),
    ("good_chunk_0_then_cut_chunk_1", dictionary_payload([zstd_frame(b"abc")], num_chunks=2),
     "dict payload truncated: chunk 1 size"),
    ("corrupt_dictionary_after_num_chunks", dictionary_payload([], CORRUPT_DICTIONARY, num_chunks=1),
     DICTIONARY_LOAD_TEXT),
    ("corrupt_dictionary_without_num_chunks", struct.pack("<I", 40) + CORRUPT_DICTIONARY,
     "dict payload truncated: num_chunks"),
    ("magic_and_id_alone", dictionary_payload([zstd_frame(b"abc")], CORRUPT_DICTIONARY[:8]), DICTIONARY_LOAD_TEXT),
    ("magic_in_under_8_bytes_is_content", dictionary_payload([zstd_frame(b"abc")], ZSTD_DICT_MAGIC), None),
    ("plain_content", dictionary_payload([zstd_frame(b"abc")], b"any bytes at all"), None),
]


@pytest.mark.parametrize("case,payload,message", DICTIONARY_ORDER, ids=[case[0] for case in DICTIONARY_ORDER])
def test_dictionary_payload_fails_at_its_first_failing_step(case, payload, message):
    made = container(payload, b"abc", flags=FLAG_DICTIONARY)
    if message is None:
        assert q.decompress(made) == b"abc"
        return
    with pytest.raises(ValueError) as raised:
        q.decompress(made)
    assert str(raised.value) == "decompression failed: " + message


# ---------------------------------------------------------------------------
# Request words

@pytest.mark.parametrize("mode,fmt,stored_mode,stored_format", [
    ("FAST", "JSON", "fast", "json"),
    ("Fast", "JsonL", "fast", "ndjson"),
    ("fAST", "NDJSON", "fast", "ndjson"),
    ("FAST", "Generic", "fast", "json"),
    ("BALANCED", "AUTO", "balanced", "json"),
    ("Max", "", "max", "json"),
])
def test_mode_and_format_words_ignore_case(mode, fmt, stored_mode, stored_format):
    made = q.compress(b'{"a":1}', mode, fmt)
    assert (q.info(made)["mode"], q.info(made)["format"]) == (stored_mode, stored_format)


@pytest.mark.parametrize("argument", ["format", "mode"])
def test_unknown_words_are_refused_as_the_document_shows(argument):
    example = re.search(rf"`(unknown {argument}: '([^']*)' \([^)]*\))`", doc_section("### Formats"))
    assert example, f"no example of an unknown {argument} word"
    with pytest.raises(ValueError) as raised:
        q.compress(b"x", **{argument: example.group(2)})
    assert str(raised.value) == example.group(1)


# ---------------------------------------------------------------------------
# The writer's choices, seen in real containers

sys.path.insert(0, os.path.join(os.path.dirname(DOC_PATH), "reader"))
import qlv_reader  # noqa: E402  (unwraps the zstd and brotli payloads)

CODES_SENTENCE = re.search(r"The codes are (0 null.*?string\.)", " ".join(DOC.split())).group(1)
SCHEMA_CODES = {name: int(code) for code, name in re.findall(r"(\d+) ([a-zA-Z ]+?)[,.]", CODES_SENTENCE)}
TYPE_ROWS = {row["Classes of the non-null values"]: row["Schema code"]
             for row in doc_table("### Kind 14: typed column encodings", "Classes of the non-null values")}


def records_and_transformed(made_container):
    parsed = qlv_reader.parse_container(made_container)
    records, transformed = qlv_reader.decode_to_transformed(parsed)
    return [record.kind for record in records], records, transformed


def first_typed_column(values):
    """(schema code, nullable flag, encoding id, inner id or None) of column v
    in the typed stream of lines {"v": value, ...} compressed in mode "fast".
    Random UUIDs and booleans beside it make the typed stream the winner."""
    rng = random.Random(len(values))
    lines = [b'{"v":%s,"u":"%s","t":%d,"b":%s}' % (value, str(uuid.UUID(int=rng.getrandbits(128))).encode(),
                                                   1000 + 7 * i, b"true" if rng.random() < 0.5 else b"false")
             for i, value in enumerate(values)]
    kinds, records, transformed = records_and_transformed(q.compress(b"\n".join(lines) + b"\n", "fast"))
    assert kinds[:2] == [2, 14]
    stream = qlv_reader.undo_transforms(records[2:], transformed, 1 << 30)
    schema_length = struct.unpack_from("<I", stream, 2)[0]
    code, nullable = stream[8], stream[9]
    encoding = stream[6 + schema_length]
    inner = stream[6 + schema_length + 5] if encoding == 3 else None
    return code, nullable, encoding, inner


def cycle(*values, rows=48):
    return [values[i % len(values)].encode() for i in range(rows)]


def distinct_strings(count):
    return [json.dumps(f"s{i}").encode() for i in range(count)]


# (case, values of the column, the row of the type table it falls under,
# its type, the encoding id, the inner id of a nullable column).
TYPED_COLUMNS = [
    ("arrays", cycle("[1,2]", "[]", "[3]"), "string", "enumeration", 5, None),
    ("empty_arrays", cycle("[]"), "string", "enumeration", 5, None),
    ("objects_and_arrays", cycle('{"a":1}', "[]", '{"b":2}'), "string", "enumeration", 5, None),
    ("null_and_arrays", cycle("null", "[]", "[1]"), "string", "enumeration", 3, 5),
    ("integers_past_64_bits", cycle("123456789012345678901234", "98765432109876543210"), "string", "enumeration",
     5, None),
    ("255_strings", distinct_strings(255), "string", "enumeration", 5, None),
    ("256_strings", distinct_strings(256), "string", "enumeration", 0, None),
    ("256_strings_and_null", distinct_strings(256) + [b"null"], "string", "enumeration", 3, 6),
    ("257_strings", distinct_strings(257), "string", "string", 6, None),
    ("plus_sign", cycle("+5", "6"), "any other mix", "string", 0, None),
    ("null_only", cycle("null"), "none (no value, or only `null`)", "null", 0, None),
    ("booleans", cycle("true", "false"), "boolean", "boolean", 2, None),
    ("epoch_seconds", cycle("1700000000", "1700000060"), "epoch seconds", "epoch seconds", 0, None),
    ("epoch_milliseconds", cycle("1700000000000", "1700000000500"), "epoch seconds, epoch milliseconds",
     "epoch milliseconds", 0, None),
    ("epoch_seconds_and_milliseconds", cycle("1700000000", "1700000000500"), "epoch seconds, epoch milliseconds",
     "epoch milliseconds", 0, None),
    ("range_ends", cycle("946684800", "4102444800", "946684800000", "4102444800000"),
     "epoch seconds, epoch milliseconds", "epoch milliseconds", 0, None),
    ("epoch_seconds_and_an_integer", cycle("1700000000", "5"), "integer, epoch seconds, epoch milliseconds",
     "integer", 1, None),
    ("negative_epoch", cycle("-1700000000", "1700000000"), "integer, epoch seconds, epoch milliseconds",
     "integer", 1, None),
    ("just_outside_the_ranges", cycle("946684799", "4102444800001"), "integer", "integer", 1, None),
    ("integers_and_floats", cycle("1", "2.5", "1e3"), "integer, float", "float", 0, None),
    ("float_and_epoch", cycle("1.5", "1700000000"), "any other mix", "string", 0, None),
    ("iso_timestamps", cycle('"2024-03-05T07:08:09Z"', '"2024-03-05T07:08:10Z"'), "ISO timestamp",
     "ISO timestamp", 4, None),
    ("iso_pattern_of_no_date", cycle('"2024-13-05T07:08:09Z"'), "ISO timestamp", "ISO timestamp", 0, None),
    ("upper_case_uuids", cycle('"123E4567-E89B-12D3-A456-426614174000"'), "UUID", "UUID", 0, None),
]


@pytest.mark.parametrize("case,values,row,type_name,encoding,inner", TYPED_COLUMNS,
                         ids=[case[0] for case in TYPED_COLUMNS])
def test_typed_column_gets_the_documented_type_and_encoding(case, values, row, type_name, encoding, inner):
    code = SCHEMA_CODES[type_name]
    assert str(code) in TYPE_ROWS[row].split(" or ")
    nullable = int(b"null" in values and type_name != "null")
    assert first_typed_column(values) == (code, nullable, encoding, inner)


def value_dictionary_pays(values):
    """The document's rule for giving one column a dictionary."""
    distinct = set(values)
    length = sum(len(v) for v in values) + len(values) - 1
    entries = sum(4 + len(v) for v in distinct)
    return len(distinct) <= 253 and length > len(values) + (len(values) - 1) + entries + 1 + length // 10


def values_at_the_threshold(distinct):
    """The fewest rows, cycling through the distinct values, that pay."""
    rows = len(distinct)
    while not value_dictionary_pays([distinct[i % len(distinct)] for i in range(rows)]):
        rows += 1
    return rows


@pytest.mark.parametrize("distinct", [[b'"a"', b'"b"'], [b'"%010d"' % i for i in range(5)],
                                      [b'"%04d"' % i for i in range(253)], [b'"%04d"' % i for i in range(254)]],
                         ids=["2_short", "5_long", "253", "254"])
def test_value_dictionary_threshold(distinct):
    """At the row count where the document's rule starts to pay, and one row
    before it, the "max" chain of one string column ends with kind 13 exactly
    when the rule says so; 254 distinct values never pay."""
    threshold = values_at_the_threshold(distinct) if len(distinct) <= 253 else 10 * len(distinct)
    if distinct == [b'"a"', b'"b"']:  # the document's example
        assert f"{threshold} values get a dictionary" in " ".join(doc_section("### Kind 13: per-column value "
                                                                             "dictionary").split())
    for rows in (threshold - 1, threshold):
        values = [distinct[i % len(distinct)] for i in range(rows)]
        data = b"".join(b'{"k":%s}\n' % value for value in values)
        made = q.compress(data, "max")
        parsed = qlv_reader.parse_container(made)
        records = qlv_reader.read_record_list(qlv_reader.decode_metadata_block(parsed.block, parsed.header))
        kinds = [record.kind for record in records]
        assert kinds == ([2, 13] if value_dictionary_pays(values) else [2]), rows


class BrotliEncoder:
    """The brotli library's streaming encoder, fed as the writer feeds it:
    all input, then the finish. Window 22, as in every container."""

    PARAM_MODE, PARAM_QUALITY, PARAM_LGWIN = 0, 1, 2
    PROCESS, FINISH = 0, 2

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("brotlienc") or "libbrotlienc.so.1")
        lib.BrotliEncoderCreateInstance.restype = ctypes.c_void_p
        lib.BrotliEncoderCreateInstance.argtypes = [ctypes.c_void_p] * 3
        lib.BrotliEncoderDestroyInstance.argtypes = [ctypes.c_void_p]
        lib.BrotliEncoderSetParameter.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint32]
        size_p, pointer_p = ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_void_p)
        lib.BrotliEncoderCompressStream.argtypes = [ctypes.c_void_p, ctypes.c_int, size_p, pointer_p, size_p,
                                                    pointer_p, ctypes.c_void_p]
        lib.BrotliEncoderIsFinished.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def stream(self, data, quality, text_mode):
        lib, state = self.lib, self.lib.BrotliEncoderCreateInstance(None, None, None)
        try:
            for param, value in ((self.PARAM_QUALITY, quality), (self.PARAM_LGWIN, 22),
                                 (self.PARAM_MODE, 1 if text_mode else 0)):
                assert lib.BrotliEncoderSetParameter(state, param, value)
            source = ctypes.create_string_buffer(data, len(data))
            avail_in, next_in = ctypes.c_size_t(len(data)), ctypes.c_void_p(ctypes.addressof(source))
            out = bytearray()
            for operation in (self.PROCESS, self.FINISH):
                while True:
                    piece = ctypes.create_string_buffer(4096)
                    avail_out, next_out = ctypes.c_size_t(4096), ctypes.c_void_p(ctypes.addressof(piece))
                    assert lib.BrotliEncoderCompressStream(state, operation, ctypes.byref(avail_in),
                                                           ctypes.byref(next_in), ctypes.byref(avail_out),
                                                           ctypes.byref(next_out), None)
                    out += piece.raw[:4096 - avail_out.value]
                    done = operation == self.PROCESS or lib.BrotliEncoderIsFinished(state)
                    if avail_in.value == 0 and avail_out.value and done:
                        break
            return bytes(out)
        finally:
            lib.BrotliEncoderDestroyInstance(state)


# (case, input, whether a transform changes it, the stream that wins, whether
# a stream that was not offered would have been strictly shorter).
BROTLI_WINNERS = [
    ("tie_keeps_text_mode", b"hello, hello", False, "text 11", False),
    ("no_transform_quality_10", b"a\x00aa{{bb,b xa.}z,x}} a\n}}} }b.{y}xx{.a}aaaa", False, "generic 10", False),
    ("transform_keeps_quality_11",
     b'{"a": "yy", "b": 14}\n{"a": "zzz", "b": 36}\n{"a": "zzz", "b": 19}\n{"a": "x", "b": 59}\n'
     b'{"a": "x", "b": 79}\n{"a": "x", "b": 3}\n{"a": "yy", "b": 79}\n', True, "text 11", True),
]


@pytest.mark.parametrize("case,data,transformed,winner,shorter_unused", BROTLI_WINNERS,
                         ids=[case[0] for case in BROTLI_WINNERS])
def test_brotli_of_the_input_at_the_documented_qualities(case, data, transformed, winner, shorter_unused):
    """Up to 1 MiB the input is offered as a text-mode stream at quality 11,
    and, when no transform changed it, also as the generic-mode streams at
    qualities 11 and 10 of the transformed bytes; a later one wins only when
    strictly shorter."""
    encoder = BrotliEncoder()
    streams = {"text 11": encoder.stream(data, 11, True), "generic 11": encoder.stream(data, 11, False),
               "generic 10": encoder.stream(data, 10, False)}
    offered = ["text 11"] if transformed else ["text 11", "generic 11", "generic 10"]
    best = offered[0]
    for name in offered[1:]:
        if len(streams[name]) < len(streams[best]):
            best = name
    made = q.compress(data, "fast")
    assert made[7] == FLAG_BROTLI
    assert (best, split(made)[2]) == (winner, streams[winner])
    assert (min(len(stream) for stream in streams.values()) < len(streams[winner])) == shorter_unused
