"""doc/format.md against the code: the tables are read from the document and
every real container made here, in each mode and flag combination that the
writer produces, must agree with them, as must the decoder's messages."""

import ast
import json
import os
import random
import re
import struct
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
# Check 20 needs the zstd library to fail while starting a decoder.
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
