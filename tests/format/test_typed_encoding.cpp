// Typed column encodings: the payload of each encoder, the choice of
// encoding per column type, the typed stream, the lenient decoder and its
// output budget, and round trips through the pipeline in mode fast.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/container.h"
#include "format/json_scan.h"
#include "format/pipeline.h"
#include "format/schema.h"
#include "format/typed_encoding.h"
#include "test_files.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

// The largest budget, so decoding in these tests never stops for output size.
constexpr uint64_t NO_LIMIT = UINT64_MAX;

// Wraps text in quotes without escaping, so callers pass text that needs none.
std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Owned values and the spans that the encoders take.
struct Values {
  std::vector<Bytes> owned;
  ColumnValueList spans;

  Values(std::initializer_list<std::string> texts) : Values(std::vector<std::string>(texts)) {}
  explicit Values(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) owned.push_back(bytes_of(t));
    for (const Bytes& b : owned) spans.push_back(b);
  }
};

// One start_column per inner vector, so a vector with no values still makes a column.
Bytes column_data_of(const std::vector<std::vector<std::string>>& columns) {
  ColumnDataWriter writer;
  for (const std::vector<std::string>& column : columns) {
    writer.start_column();
    for (const std::string& v : column) writer.add_value(bytes_of(v));
  }
  return writer.take();
}

struct Block {
  uint8_t encoding;
  Bytes payload;
};

// A typed stream assembled by hand, with a schema header of `columns` String entries.
Bytes stream_of(const std::vector<Block>& blocks, std::optional<uint16_t> column_count = std::nullopt) {
  const uint16_t count = column_count.value_or(static_cast<uint16_t>(blocks.size()));
  Bytes header;
  put_u16(header, count);
  for (uint16_t i = 0; i < count; ++i) {
    header.push_back(SCHEMA_STRING);
    header.push_back(0);
  }
  Bytes stream;
  put_u16(stream, count);
  put_u32(stream, static_cast<uint32_t>(header.size()));
  append(stream, header);
  for (const Block& b : blocks) {
    stream.push_back(b.encoding);
    put_u32(stream, static_cast<uint32_t>(b.payload.size()));
    append(stream, b.payload);
  }
  return stream;
}

// The blocks of a well-formed typed stream.
std::vector<Block> blocks_of(ByteSpan stream) {
  // Reads the header length at offset 2. The first block starts at 6 + header_length, after the
  // u16 count and this u32.
  const size_t header_length = load_u32(stream.data() + 2);
  size_t pos = 6 + header_length;
  std::vector<Block> blocks;
  // No bounds checks, so only streams that typed_encode produced may be passed.
  for (uint16_t c = 0; c < load_u16(stream.data()); ++c) {
    const uint32_t length = load_u32(stream.data() + pos + 1);
    blocks.push_back({stream[pos], Bytes(stream.begin() + pos + 5, stream.begin() + pos + 5 + length)});
    // Each block spans its encoding byte, a four-byte length and the payload.
    pos += 5 + length;
  }
  return blocks;
}

std::string decoded(ByteSpan stream, uint64_t budget = NO_LIMIT) {
  Result<Bytes> out = typed_decode(stream, budget);
  EXPECT_TRUE(out.ok());
  // A failed decode gives "<error>" and also records a failure through the EXPECT above.
  return out.ok() ? std::string(out->begin(), out->end()) : std::string("<error>");
}

// The column data of one column, which is what a one-block stream decodes to.
std::string column_text(const std::vector<std::string>& values) {
  const Bytes data = column_data_of({values});
  return std::string(data.begin(), data.end());
}

// ---------------------------------------------------------------- encoders

TEST(TypedEncoders, PayloadBytes) {
  struct Case {
    std::string name;
    std::optional<Bytes> got;
    std::string expected;  // hex; "-" when the encoder declines
  };
  const std::string uuid = in_quotes("123e4567-e89b-12d3-a456-426614174000");
  const std::vector<Case> cases = {
      {"int deltas 1 5 3", encode_int(Values{"1", "5", "3"}.spans), "02 08 03"},
      {"int extremes wrap", encode_int(Values{"9223372036854775807", "-9223372036854775808"}.spans),
       "FE FF FF FF FF FF FF FF FF 01 02"},
      {"int 0 and negative", encode_int(Values{"0", "-1"}.spans), "00 01"},
      {"int leading zero", encode_int(Values{"1", "007"}.spans), "-"},
      {"int minus zero", encode_int(Values{"-0"}.spans), "-"},
      {"int plus sign", encode_int(Values{"+5"}.spans), "-"},
      {"int beyond 64 bits", encode_int(Values{"9223372036854775808"}.spans), "-"},
      {"bool", encode_bool(Values{"true", "false", "true"}.spans), "03 00 00 00 05"},
      {"bool nine values", encode_bool(Values{"true", "false", "false", "false", "false", "false", "false", "false",
                                              "true"}.spans),
       "09 00 00 00 01 01"},
      {"uuid", encode_uuid(Values{uuid}.spans), "01 00 00 00 12 3E 45 67 E8 9B 12 D3 A4 56 42 66 14 17 40 00"},
      {"uuid upper case", encode_uuid(Values{in_quotes("123E4567-e89b-12d3-a456-426614174000")}.spans), "-"},
      {"uuid hyphen moved", encode_uuid(Values{in_quotes("123e4567e-89b-12d3-a456-426614174000")}.spans), "-"},
      {"string", encode_string(Values{"\"ab\"", "\"\""}.spans), "02 00 00 00 02 00 00 00 61 62 00 00 00 00"},
      {"enum by count then first appearance",
       encode_enum(Values{"\"b\"", "\"a\"", "\"a\"", "\"c\"", "\"b\"", "\"a\""}.spans),
       "03 03 00 00 00 22 61 22 03 00 00 00 22 62 22 03 00 00 00 22 63 22 06 00 00 00 01 00 00 02 01 00"},
      {"enum of nothing", encode_enum(ColumnValueList{}), ""},
      {"timestamp", encode_iso_timestamp(Values{in_quotes("1970-01-01T00:00:01Z"), in_quotes("1970-01-01T00:00:00Z")}.spans),
       "40 42 0F 00 00 00 00 00 00 00 00 00 02 00 00 00 00 FF 88 7A"},
      {"timestamp offsets differ",
       encode_iso_timestamp(Values{in_quotes("2024-01-01T00:00:00+01:00"), in_quotes("2024-01-01T00:00:00+02:00")}.spans),
       "-"},
      {"timestamp kinds differ",
       encode_iso_timestamp(Values{in_quotes("2024-01-01T00:00:00Z"), in_quotes("2024-01-01T00:00:00")}.spans), "-"},
      {"timestamp fraction digits differ",
       encode_iso_timestamp(Values{in_quotes("2024-01-01T00:00:00.1"), in_quotes("2024-01-01T00:00:00.10")}.spans), "-"},
      {"timestamp not canonical", encode_iso_timestamp(Values{in_quotes("2024-02-30T00:00:00Z")}.spans), "-"},
      {"timestamp of nothing", encode_iso_timestamp(ColumnValueList{}), ""},
  };
  // Each Case already ran its encoder when the vector was built. "-" means the encoder must
  // decline, and any other value is compared as hex.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected == "-") {
      EXPECT_FALSE(c.got.has_value());
    } else {
      ASSERT_TRUE(c.got.has_value());
      // For example, ints 1 5 3 give "02 08 03": zigzag(1) = 2, the delta +4 becomes 8 and the
      // delta -2 becomes 3, as the zigzag checks below confirm. Booleans give a u32 count and then
      // bits from the low bit up, so true false true is 05. Enum entries keep their quotes, come
      // ordered by count, and are followed by a u32 count and one index byte per value.
      EXPECT_EQ(to_hex(*c.got), to_hex(hex(c.expected)));
    }
  }
  // 256 distinct values do not fit the one-byte index.
  std::vector<std::string> many;
  for (int i = 0; i < 256; ++i) many.push_back(std::to_string(i));
  // 256 distinct values decline. After pop_back, 255 values, the most a one-byte index can
  // address, are accepted.
  EXPECT_FALSE(encode_enum(Values(many).spans).has_value());
  many.pop_back();
  EXPECT_TRUE(encode_enum(Values(many).spans).has_value());
}

TEST(TypedEncoders, Nullable) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    uint8_t inner;
    uint8_t expected_encoding;
    std::string expected_payload;  // hex
  };
  // A nullable payload is the inner encoding id, a u32 value count, a u32 bitmap length, a bitmap
  // with a bit set per non-null value (05 marks values 0 and 2), and then the inner payload of the
  // non-null values only. A raw payload joins the values with a 0x01 byte.
  const std::vector<Case> cases = {
      {"integers", {"1", "null", "2"}, ENCODING_INT_DELTA, ENCODING_NULLABLE, "01 03 00 00 00 01 00 00 00 05 02 02"},
      {"integers that decline are raw", {"01", "null"}, ENCODING_INT_DELTA, ENCODING_RAW, "30 31 01 6E 75 6C 6C"},
      {"booleans", {"null", "true"}, ENCODING_BOOL_BITMAP, ENCODING_NULLABLE,
       "02 02 00 00 00 01 00 00 00 02 01 00 00 00 01"},
      {"upper-case uuid falls back to strings", {"\"A\"", "null"}, ENCODING_UUID, ENCODING_NULLABLE,
       "06 02 00 00 00 01 00 00 00 01 01 00 00 00 01 00 00 00 41"},
      {"unquoted values whose inner encoder declines are raw", {"[1]", "null"}, ENCODING_TIMESTAMP, ENCODING_RAW,
       "5B 31 5D 01 6E 75 6C 6C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Quoted values whose inner encoder declines fall back to a nullable string. Unquoted ones
    // make the whole column raw.
    const TypedColumn got = encode_nullable(Values(c.values).spans, c.inner);
    EXPECT_EQ(got.encoding, c.expected_encoding);
    EXPECT_EQ(to_hex(got.payload), to_hex(hex(c.expected_payload)));
  }
}

TEST(TypedEncoders, Varints) {
  struct Case {
    std::string bytes;
    size_t pos;
    std::optional<std::pair<uint64_t, size_t>> expected;
  };
  // Seven value bits per byte with the high bit as continuation. The pair holds the value and the
  // position after the last byte read. Ten bytes at most are read, and input that is truncated,
  // empty or starts at or past the end gives nullopt.
  const std::vector<Case> cases = {
      {"00", 0, std::pair{uint64_t{0}, size_t{1}}},
      {"7F", 0, std::pair{uint64_t{127}, size_t{1}}},
      {"80 01", 0, std::pair{uint64_t{128}, size_t{2}}},
      {"AA 80 01", 1, std::pair{uint64_t{128}, size_t{3}}},
      {"FF FF FF FF FF FF FF FF FF 01", 0, std::pair{UINT64_MAX, size_t{10}}},
      {"FF FF FF FF FF FF FF FF FF 7F", 0, std::pair{UINT64_MAX, size_t{10}}},  // only bit 0 of the tenth byte
      {"80 80 80 80 80 80 80 80 80 00", 0, std::pair{uint64_t{0}, size_t{10}}},
      {"80 80 80 80 80 80 80 80 80 80 00", 0, std::nullopt},  // needs eleven bytes
      {"80", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"01", 1, std::nullopt},
      {"01", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + " at " + std::to_string(c.pos));
    EXPECT_EQ(read_varint(hex(c.bytes), c.pos), c.expected);
  }
  // Each value round-trips, and the reported end equals the number of bytes written.
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{300}, uint64_t{1} << 62, UINT64_MAX}) {
    Bytes out;
    write_varint(out, v);
    EXPECT_EQ(read_varint(out, 0), (std::pair{v, out.size()}));
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{-2}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(zigzag_decode(zigzag_encode(v)), v);
  }
  // Zigzag interleaves signs, so -1 maps to 1, 1 to 2, -2 to 3 and 4 to 8. INT64_MIN takes the top
  // code, UINT64_MAX.
  EXPECT_EQ(zigzag_encode(-2), 3u);
  EXPECT_EQ(zigzag_encode(4), 8u);
  EXPECT_EQ(zigzag_encode(INT64_MIN), UINT64_MAX);
  for (auto [value, text] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0"}, {-5, "-5"}, {INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}}) {
    EXPECT_EQ(format_i64(value), bytes_of(text));
  }
}

// ------------------------------------------------------------ typed_encode

// A column of repeated booleans next to the column under test makes the
// typed stream shorter than the column data, so that typed_encode applies.
std::vector<Block> encoded_blocks(const std::vector<std::string>& values) {
  // 400 "true" texts cost about 2000 bytes as column data but about 54 bytes as a bitmap, which
  // pays for whatever the tested column costs.
  const Bytes data = column_data_of({values, std::vector<std::string>(400, "true")});
  std::optional<TransformOutput> typed = typed_encode(data);
  EXPECT_TRUE(typed.has_value());
  // Returns no blocks when the encoder declines, so the caller's size check fails.
  if (!typed) return {};
  // typed_encode keeps everything in data and leaves metadata empty.
  EXPECT_TRUE(typed->metadata.empty());
  EXPECT_EQ(decoded(typed->data), std::string(data.begin(), data.end()));
  return blocks_of(typed->data);
}

std::vector<std::string> quoted_distinct(int n, const std::string& extra = "") {
  std::vector<std::string> values;
  // Values "v0", "v1", ... are quoted and distinct, so n of them rule out an enum once n passes
  // 255.
  for (int i = 0; i < n; ++i) values.push_back(in_quotes(std::string("v").append(std::to_string(i))));
  if (!extra.empty()) values.push_back(extra);
  return values;
}

TEST(TypedEncode, EncodingChosenByColumnType) {
  const std::string uuid = in_quotes("123e4567-e89b-12d3-a456-426614174000");
  const std::string upper_uuid = in_quotes("123E4567-E89B-12D3-A456-426614174000");
  const std::string ts = in_quotes("2024-03-05T07:08:09.5+02:00");
  // 255 distinct quoted values plus an unquoted array and a null, one distinct value past the enum
  // limit.
  std::vector<std::string> enum_with_array = quoted_distinct(255, "[1]");
  enum_with_array.push_back("null");
  struct Case {
    std::string name;
    std::vector<std::string> values;
    uint8_t encoding;
    int inner = -1;  // for ENCODING_NULLABLE
  };
  // Any value an encoder cannot rebuild exactly sends the whole column to raw, or to a nullable
  // string when only nulls and quoted values are mixed. Epoch numbers, floats and all-null columns
  // stay raw.
  const std::vector<Case> cases = {
      {"integers", {"1", "5", "3"}, ENCODING_INT_DELTA},
      {"leading zero", {"1", "007"}, ENCODING_RAW},
      {"minus zero", {"-0", "1"}, ENCODING_RAW},
      {"nullable integers", {"1", "null", "2"}, ENCODING_NULLABLE, ENCODING_INT_DELTA},
      {"nullable integers with leading zero", {"1", "null", "02"}, ENCODING_RAW},
      {"floats", {"1.0", "1e5"}, ENCODING_RAW},
      {"booleans", {"true", "false"}, ENCODING_BOOL_BITMAP},
      {"nullable booleans", {"true", "null"}, ENCODING_NULLABLE, ENCODING_BOOL_BITMAP},
      {"iso timestamps", {ts, ts}, ENCODING_TIMESTAMP},
      {"non-canonical timestamps", {ts, in_quotes("2024-02-30T00:00:00Z")}, ENCODING_RAW},
      {"nullable timestamps", {ts, "null"}, ENCODING_NULLABLE, ENCODING_TIMESTAMP},
      {"nullable odd timestamps", {ts, "null", in_quotes("2024-03-05T07:08:09Z")}, ENCODING_NULLABLE,
       ENCODING_STRING},
      {"epoch seconds", {"946684800", "946684801"}, ENCODING_RAW},
      {"epoch millis and null", {"946684800000", "null"}, ENCODING_RAW},
      {"uuids", {uuid, uuid}, ENCODING_UUID},
      {"upper-case uuids", {upper_uuid, uuid}, ENCODING_RAW},
      {"nullable upper-case uuids", {upper_uuid, "null"}, ENCODING_NULLABLE, ENCODING_STRING},
      {"enum", {"\"a\"", "\"b\"", "\"a\""}, ENCODING_ENUM},
      {"nullable enum", {"\"a\"", "null"}, ENCODING_NULLABLE, ENCODING_ENUM},
      {"enum of 256", quoted_distinct(256), ENCODING_RAW},
      {"nullable enum of 256 quoted", quoted_distinct(256, "null"), ENCODING_NULLABLE, ENCODING_STRING},
      {"nullable enum of 256 with [1]", enum_with_array, ENCODING_RAW},
      {"strings", quoted_distinct(300), ENCODING_STRING},
      {"nullable strings", quoted_distinct(300, "null"), ENCODING_NULLABLE, ENCODING_STRING},
      {"strings mixed with unquoted", quoted_distinct(300, "abc"), ENCODING_RAW},
      {"empty string", quoted_distinct(300, "\"\""), ENCODING_STRING},
      {"nulls", {"null", "null"}, ENCODING_RAW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Block> blocks = encoded_blocks(c.values);
    // The second block is always the boolean padding column.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].encoding, c.encoding);
    if (c.inner >= 0) {
      ASSERT_FALSE(blocks[0].payload.empty());
      // The first payload byte of a nullable block names its inner encoding.
      EXPECT_EQ(blocks[0].payload[0], c.inner);
    }
    if (c.encoding == ENCODING_UUID) {
      // A UUID payload is a four-byte count plus 16 bytes per value.
      EXPECT_EQ(blocks[0].payload.size(), 4 + 16 * c.values.size());
    }
  }
}

TEST(TypedEncode, StreamLayoutAndDeclines) {
  // Two columns: 200 integers 1..200 and 200 booleans.
  std::vector<std::string> numbers, flags;
  for (int i = 1; i <= 200; ++i) {
    numbers.push_back(std::to_string(i));
    flags.push_back(i % 3 ? "true" : "false");
  }
  const Bytes data = column_data_of({numbers, flags});
  std::optional<TransformOutput> typed = typed_encode(data);
  ASSERT_TRUE(typed.has_value());
  const Bytes& s = typed->data;
  // Checks the 6-byte prefix (u16 count 2, u32 header length 0x16 = 22) and the 22 header bytes
  // that follow.
  EXPECT_EQ(to_hex(ByteSpan(s).first(6 + 22)),
            to_hex(hex("02 00 16 00 00 00 02 00 01 00 01 00 00 00 00 00 00 00 C8 00 00 00 00 00 00 00 03 00")));
  const std::vector<Block> blocks = blocks_of(s);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].encoding, ENCODING_INT_DELTA);
  // The first value 1 zigzags to 2, and each later delta of +1 also zigzags to 2, so all 200 bytes
  // are 0x02.
  EXPECT_EQ(blocks[0].payload, Bytes(200, 0x02));  // 1, then deltas of 1
  EXPECT_EQ(blocks[1].encoding, ENCODING_BOOL_BITMAP);
  // A four-byte count plus ceil(200 / 8) = 25 bitmap bytes.
  EXPECT_EQ(blocks[1].payload.size(), 4u + 25u);

  // Declines: empty input, a stream that does not shrink, too many columns.
  EXPECT_FALSE(typed_encode({}).has_value());
  // Three short integers are 5 bytes of column data, less than the stream's fixed count, header
  // and block framing.
  EXPECT_FALSE(typed_encode(column_data_of({{"1", "5", "3"}})).has_value());
  // 65,536 columns exceed the u16 column count, whose largest value is 65,535.
  EXPECT_FALSE(typed_encode(Bytes(65535, 0x00)).has_value());  // 65,536 empty columns
}

// --------------------------------------------------------------- decoding

TEST(TypedDecode, StreamShapes) {
  // Too short for the count and header length, so the decoder hands it back unchanged.
  const Bytes short_stream = hex("01 00 02 00 00");
  struct Case {
    std::string name;
    Bytes stream;
    std::string expected;  // text of the column data
  };
  // Decoded columns are joined by 0x00 and values by 0x01, so this stream becomes "a\x01b\x00"
  // followed by "1\x015\x013".
  const Bytes two_blocks = stream_of({{ENCODING_RAW, bytes_of("a\x01" "b")}, {ENCODING_INT_DELTA, hex("02 08 03")}});
  Bytes second_block_past_end = two_blocks;
  // The payload is 3 bytes, so size - 7 is the low byte of the second block's u32 length.
  second_block_past_end[second_block_past_end.size() - 7] = 4;  // its length becomes 4, one more than present
  // The decoder never fails here. A stream whose framing does not hold comes back byte for byte,
  // which keeps the inverse lossless for data that was never typed.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"five bytes", short_stream, std::string(short_stream.begin(), short_stream.end())},
      {"two blocks", two_blocks, std::string("a\x01" "b\x00" "1\x01" "5\x01" "3", 9)},
      {"second block runs past the end", second_block_past_end,
       std::string(second_block_past_end.begin(), second_block_past_end.end())},
      {"bytes after the last block are ignored", [&] { Bytes s = two_blocks; s.push_back(0x77); return s; }(),
       std::string("a\x01" "b\x00" "1\x01" "5\x01" "3", 9)},
      {"no columns", hex("00 00 02 00 00 00 00 00"), ""},
      {"schema count differs", hex("01 00 06 00 00 00 02 00 09 00 09 00 00 01 00 00 00 61"),
       std::string("\x01\x00\x06\x00\x00\x00\x02\x00\x09\x00\x09\x00\x00\x01\x00\x00\x00\x61", 18)},
      {"block missing", stream_of({{ENCODING_RAW, bytes_of("a")}}, 2),
       [] { Bytes s = stream_of({{ENCODING_RAW, bytes_of("a")}}, 2); return std::string(s.begin(), s.end()); }()},
      {"header length past the end", hex("01 00 FF FF FF FF 01 00 09 00"),
       std::string("\x01\x00\xFF\xFF\xFF\xFF\x01\x00\x09\x00", 10)},
      {"ids 8 and 200 read as raw", stream_of({{8, bytes_of("x\x01y")}, {200, bytes_of("z")}}),
       std::string("x\x01y\x00z", 5)},
      {"columns without values keep their separators", stream_of({{ENCODING_ENUM, {}}, {ENCODING_BOOL_BITMAP, hex("01")}}),
       std::string("\x00", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(bytes_of(decoded(c.stream))), to_hex(bytes_of(c.expected)));
  }
}

TEST(TypedDecode, DamagedPayloads) {
  const std::string ts0 = in_quotes("1970-01-01T00:00:01Z");
  const std::string ts1 = in_quotes("1970-01-01T00:00:00Z");
  struct Case {
    std::string name;
    uint8_t encoding;
    Bytes payload;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"raw", ENCODING_RAW, {}, {""}},
      {"ints stop at a delta that does not read", ENCODING_INT_DELTA, hex("02 08 80"), {"1", "5"}},
      {"ints wrap", ENCODING_INT_DELTA, hex("FE FF FF FF FF FF FF FF FF 01 02"),
       {"9223372036854775807", "-9223372036854775808"}},
      {"bool shorter than its count", ENCODING_BOOL_BITMAP, hex("03 00 00 00"), {"false", "false", "false"}},
      {"bool too short", ENCODING_BOOL_BITMAP, hex("03 00 00"), {}},
      {"timestamp of 10 bytes is raw", ENCODING_TIMESTAMP, bytes_of("ab\x01" "cdefghi"), {"ab", "cdefghi"}},
      {"timestamp deltas run out", ENCODING_TIMESTAMP, hex("40 42 0F 00 00 00 00 00 00 00 00 00 03 00 00 00 00 01"),
       {ts0, ts1, ts1}},
      {"timestamp without deltas repeats the first", ENCODING_TIMESTAMP, hex("40 42 0F 00 00 00 00 00 00 00 00 00 02 00 00 00"),
       {ts0, ts0}},
      {"enum index without entry", ENCODING_ENUM, hex("01 01 00 00 00 78 03 00 00 00 00 05"), {"x", ""}},
      {"enum entries past the end", ENCODING_ENUM, hex("02 01 00 00 00 78 05 00 00 00 61"), {}},
      {"enum without count", ENCODING_ENUM, hex("01 01 00 00 00 78 03 00"), {}},
      {"string values while bytes remain", ENCODING_STRING, hex("05 00 00 00 01 00 00 00 61 09 00 00 00 62"),
       {"\"a\""}},
      {"string of 3 bytes is raw", ENCODING_STRING, hex("61 01 62"), {"a", "b"}},
      {"uuid values while bytes remain",
       ENCODING_UUID, hex("09 00 00 00 12 3E 45 67 E8 9B 12 D3 A4 56 42 66 14 17 40 00 FF"),
       {in_quotes("123e4567-e89b-12d3-a456-426614174000")}},
      {"uuid of 2 bytes is raw", ENCODING_UUID, hex("61 62"), {"ab"}},
      {"prefixed hex", ENCODING_PREFIXED_HEX, hex("02 00 22 78 03 02 00 00 00 AB C0 12 3F"), {"\"xabc\"", "\"x123\""}},
      {"prefixed hex groups run out", ENCODING_PREFIXED_HEX, hex("00 00 04 05 00 00 00 AB CD EF"), {"abcd\""}},
      {"prefixed hex without digits", ENCODING_PREFIXED_HEX, hex("01 00 22 00 02 00 00 00"), {"\"\"", "\"\""}},
      {"prefixed hex prefix past the end", ENCODING_PREFIXED_HEX, hex("09 00 61 62 63 64 65 66 67"),
       {std::string("\x09\x00" "abcdefg", 9)}},
      {"nullable inner ints, missing deltas read 0", ENCODING_NULLABLE, hex("01 04 00 00 00 01 00 00 00 0B 02"),
       {"1", "0", "null", "0"}},
      {"nullable inner values run out", ENCODING_NULLABLE, hex("06 03 00 00 00 01 00 00 00 07 03 00 00 00 01 00 00 00 61"),
       {"\"a\"", "null", "null"}},
      {"nullable count past the bitmap", ENCODING_NULLABLE, hex("02 0A 00 00 00 01 00 00 00 FF 01 00 00 00 01"),
       {"true", "null", "null", "null", "null", "null", "null", "null", "null", "null"}},
      {"nullable unknown inner", ENCODING_NULLABLE, hex("03 02 00 00 00 01 00 00 00 03 00"), {"null", "null"}},
      {"nullable bitmap past the end", ENCODING_NULLABLE, hex("01 02 00 00 00 05 00 00 00 03"), {}},
      {"nullable too short", ENCODING_NULLABLE, hex("01 02 00 00 00 00 00 00"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each damaged payload decodes as far as its bytes allow and yields a single column, compared
    // with the column data of the expected values.
    EXPECT_EQ(to_hex(bytes_of(decoded(stream_of({{c.encoding, c.payload}})))), to_hex(bytes_of(column_text(c.expected))));
  }
}

// Counts that describe more output than the payload holds are stopped by
// the output budget, and counts of payload-bound values by the payload.
TEST(TypedDecode, StoredCountsCannotOutgrowTheBudget) {
  // 65,536 bytes, far below what counts of about four billion describe.
  const uint64_t budget = 1 << 16;
  struct Case {
    std::string name;
    Block block;
    bool within_budget;
  };
  // Counts whose values need no payload bytes, such as bool bits, nulls, repeated timestamps and
  // digitless hex, must hit the budget and fail. Counts of values that each need payload bytes
  // stop when the payload ends and stay small.
  const std::vector<Case> cases = {
      {"bool count", {ENCODING_BOOL_BITMAP, hex("FF FF FF FF")}, false},
      {"nullable count", {ENCODING_NULLABLE, hex("02 FF FF FF FF 00 00 00 00")}, false},
      {"nullable inner bool count", {ENCODING_NULLABLE, hex("02 FF FF FF FF 01 00 00 00 01 FF FF FF FF")}, false},
      {"timestamp count", {ENCODING_TIMESTAMP, hex("00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF")}, false},
      {"prefixed hex without digits", {ENCODING_PREFIXED_HEX, hex("00 00 00 FF FF FF FF")}, false},
      {"string count", {ENCODING_STRING, hex("FF FF FF FF 00 00 00 00")}, true},
      {"uuid count", {ENCODING_UUID, hex("FF FF FF FF")}, true},
      {"enum count", {ENCODING_ENUM, hex("00 FF FF FF FF 00 00")}, true},
      {"string length", {ENCODING_STRING, hex("01 00 00 00 FF FF FF FF 61")}, true},
      {"nullable bitmap length", {ENCODING_NULLABLE, hex("02 FF FF FF FF FF FF FF FF 00")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> out = typed_decode(stream_of({c.block}), budget);
    if (c.within_budget) {
      ASSERT_TRUE(out.ok());
      // The payloads here are a few bytes, so 64 bytes of output is ample.
      EXPECT_LE(out->size(), 64u);
    } else {
      ASSERT_FALSE(out.ok());
      // Compares messages, so a different InvalidData error would still fail this test.
      EXPECT_EQ(out.error().message, output_budget_exceeded().message);
    }
  }
  // An unchanged stream is held to the budget too.
  EXPECT_FALSE(typed_decode(hex("01 02 03 04 05"), 4).ok());
  // The budget is inclusive: a five-byte stream returned unchanged needs a budget of at least 5.
  EXPECT_TRUE(typed_decode(hex("01 02 03 04 05"), 5).ok());
}

// ------------------------------------------------------------- properties

// Uniform rows whose columns are typed, with near misses that must fall
// back to an encoding that rebuilds them exactly.
class RandomRows {
 public:
  // Seeded generator of rows with a fixed kind per column, so reruns of a seed repeat every row.
  explicit RandomRows(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  enum Kind { INTEGER, TIMESTAMP, BOOLEAN, UUID, ENUMERATION, STRING, FLOAT, EPOCH, NESTED, KIND_COUNT };

  struct Column {
    Kind kind;
    int null_percent;
    // Percent of values replaced by a near miss that its encoder must reject.
    int miss_percent;  // near misses
    std::string zone;
    int fraction_digits;
  };

  Column column() {
    // 30% of columns hold 20% nulls, and 25% hold 10% near misses.
    Column c{static_cast<Kind>(below(KIND_COUNT)), chance(30) ? 20 : 0, chance(25) ? 10 : 0, "", 0};
    static const std::vector<std::string> zones = {"Z", "", "+05:30", "-08:00", "+00:00"};
    // Zone and fraction length are fixed per column so that well-formed timestamps agree. The
    // empty zone and "+00:00" are kept distinct from "Z".
    c.zone = zones[below(zones.size())];
    c.fraction_digits = static_cast<int>(below(8));
    return c;
  }

  std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + below(10)));
    return s;
  }

  // Pads to two digits, so 7 gives "07".
  std::string two(size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  std::string hex_digits(size_t n, bool mixed_case) {
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    std::string s;
    // With mixed_case each digit is upper case 30% of the time, which the UUID encoder rejects.
    for (size_t i = 0; i < n; ++i) s.push_back((mixed_case && chance(30) ? upper : lower)[below(16)]);
    return s;
  }

  std::string value(const Column& c, size_t row) {
    // The null check comes first, so a null value uses no near-miss draw.
    if (chance(c.null_percent)) return "null";
    const bool miss = chance(c.miss_percent);
    switch (c.kind) {
      case INTEGER: {
        if (miss) {
          static const std::vector<std::string> misses = {"007", "-0", "1.0", "1e5", "9223372036854775808",
                                                          "-9223372036854775809", "+3", "00"};
          return misses[below(misses.size())];
        }
        // One in twenty values sits at an int64 limit, where the deltas wrap.
        if (chance(5)) return chance(50) ? "9223372036854775807" : "-9223372036854775808";
        return std::to_string(static_cast<int64_t>(rng_() % 200000) - 100000);
      }
      case TIMESTAMP: {
        // Days run only to 28, so every generated date exists in every month. Years run from 1970
        // to 2099.
        std::string text = std::to_string(1970 + below(130)) + "-" + two(1 + below(12)) + "-" + two(1 + below(28)) +
                           "T" + two(below(24)) + ":" + two(below(60)) + ":" + two(below(60));
        int fraction = c.fraction_digits;
        std::string zone = c.zone;
        if (miss) {
          switch (below(5)) {
            // Fraction 7 draws one to nine digits per value, so fraction lengths vary within the
            // column.
            case 0: fraction = 7; break;
            case 1: zone = "-00:00"; break;
            case 2:
              // Rewrites the month and day to February 30, which does not exist.
              text.replace(5, 2, "02");
              text.replace(8, 2, "30");
              break;
            case 3: zone = "+01:00"; break;
            default: text.replace(0, 4, "1969"); break;
          }
        }
        if (fraction > 0) text += "." + digits(static_cast<size_t>(fraction == 7 ? 1 + below(9) : fraction));
        return "\"" + text + zone + "\"";
      }
      case BOOLEAN: return miss ? "True" : chance(50) ? "true" : "false";
      case UUID:
        return "\"" + hex_digits(8, miss) + "-" + hex_digits(4, miss) + "-" + hex_digits(4, miss) + "-" +
               hex_digits(4, miss) + "-" + hex_digits(12, miss) + "\"";
      case ENUMERATION: {
        // The pool includes an escaped quote, the empty string and a non-ASCII character. "[1]" is
        // the unquoted near miss.
        static const std::vector<std::string> pool = {"\"GET\"", "\"POST\"", "\"PUT\"", "\"a\\\"b\"", "\"\"", "\"é\""};
        return miss ? "[1]" : pool[below(pool.size())];
      }
      // The row number makes values distinct, and some carry escaped newline and quote.
      case STRING: return "\"s" + std::to_string(row) + (chance(10) ? "\\n\\\"" : "") + digits(below(6)) + "\"";
      // The near miss is an exponent beyond double range.
      case FLOAT: return miss ? "1e400" : digits(1 + below(3)) + "." + digits(1 + below(3));
      // A near miss is scaled by 1000 to milliseconds.
      case EPOCH: return std::to_string(946684800 + below(100000) * (miss ? 1000 : 1));
      case NESTED:
        // Every row gets an object of the same shape with id, at and ok.
        return "{\"id\":" + std::to_string(below(1000)) + ",\"at\":\"2024-01-0" + std::to_string(1 + below(9)) +
               "T00:00:00Z\",\"ok\":" + (chance(50) ? "true" : "false") + "}";
      default: return "0";
    }
  }

  std::vector<std::string> rows() {
    std::vector<Column> columns;
    for (size_t n = 1 + below(6); n > 0; --n) columns.push_back(column());
    std::vector<std::string> out;
    // One to 120 rows with keys k0, k1, ... in column order.
    for (size_t r = 0, count = 1 + below(120); r < count; ++r) {
      std::string row = "{";
      for (size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) row += ",";
        row += "\"k" + std::to_string(c) + "\":" + value(columns[c], r);
      }
      out.push_back(row + "}");
    }
    return out;
  }

  Bytes ndjson() {
    std::string text;
    for (const std::string& row : rows()) text += row + "\n";
    return bytes_of(text);
  }

  Bytes json_array() {
    std::string text = "[";
    const std::vector<std::string> rs = rows();
    // Rows are separated by ",\n  " and the array closes with "\n]".
    for (size_t i = 0; i < rs.size(); ++i) text += (i > 0 ? ",\n  " : "\n  ") + rs[i];
    return bytes_of(text + "\n]");
  }

  Bytes mutate(Bytes bytes) {
    // Applies one to four edits. Unlike RandomJson::mutate it can insert at any position.
    for (size_t n = below(4) + 1; n > 0; --n) {
      switch (below(4)) {
        case 0:
          if (!bytes.empty()) bytes[below(bytes.size())] = static_cast<uint8_t>(rng_());
          break;
        case 1: bytes.resize(below(bytes.size() + 1)); break;
        case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(below(bytes.size() + 1)), static_cast<uint8_t>(rng_())); break;
        default:
          if (!bytes.empty()) bytes[below(bytes.size())] ^= static_cast<uint8_t>(1u << below(8));
      }
    }
    return bytes;
  }

 private:
  std::mt19937_64 rng_;
};

std::string chain_name(const TransformRecords& records) {
  std::string name = "[";
  // A size above 1 means a kind was already added and needs a separator, so output looks like "[2,
  // 14]".
  for (const TransformRecord& r : records) name += (name.size() > 1 ? ", " : "") + std::to_string(r.kind);
  return name + "]";
}

// Forward chain, records through their wire form, inverse walk.
TransformRecords expect_fast_round_trip(const Bytes& input, Format format) {
  // Fast mode with the default transforms. The input size is the decode budget, and the records
  // are returned even when the round trip fails.
  TransformedData applied = apply_transforms(input, format, MODE_FAST);
  Result<Bytes> back = test::undo_through_wire(applied, input.size());
  EXPECT_TRUE(back.ok());
  if (back.ok()) {
    EXPECT_EQ(*back, input) << std::string(input.begin(), input.end());
  }
  return applied.records;
}

TEST(TypedProperties, UniformRowsRoundTripInModeFast) {
  RandomRows random(0x7E9ED);
  std::map<std::string, int> chains;
  for (int i = 0; i < 1500; ++i) {
    const bool ndjson = i % 2 == 0;
    const Bytes input = ndjson ? random.ndjson() : random.json_array();
    SCOPED_TRACE((ndjson ? "ndjson " : "json ") + std::to_string(i));
    // Even rounds are NDJSON and odd rounds JSON arrays. Chains are tallied by name.
    ++chains[chain_name(expect_fast_round_trip(input, ndjson ? FORMAT_NDJSON : FORMAT_JSON))];
    // Stops at the first failure so a single bug does not repeat 1500 times.
    if (HasFailure()) return;
  }
  // Each listed chain must appear at least once, which shows that the random rows reach every
  // typed combination.
  for (const char* chain : {"[2, 14]", "[2, 14, 13]", "[7, 14]", "[7, 14, 13]", "[7, 15, 14]", "[7, 15, 14, 13]"}) {
    EXPECT_GT(chains[chain], 0) << chain;
  }
}

Bytes random_column_data(RandomRows& random) {
  // One to five columns that share one row count. Each column draws its own kind, so column data
  // mixes types.
  std::vector<std::vector<std::string>> columns(1 + random.below(5));
  const size_t rows = 1 + random.below(80);
  for (std::vector<std::string>& column : columns) {
    const RandomRows::Column kind = random.column();
    for (size_t r = 0; r < rows; ++r) column.push_back(random.value(kind, r));
  }
  return column_data_of(columns);
}

TEST(TypedProperties, ColumnDataRoundTripsThroughTheTypedStream) {
  RandomRows random(0xC0DA7A);
  int applied = 0;
  std::map<uint8_t, int> encodings, nullable_inner;
  for (int i = 0; i < 2000; ++i) {
    Bytes data = random_column_data(random);
    // Every fourth input is mutated, so typed_encode also sees arbitrary bytes.
    if (i % 4 == 3) data = random.mutate(std::move(data));  // any bytes are column data
    std::optional<TransformOutput> typed = typed_encode(data);
    if (!typed) continue;
    ++applied;
    for (const Block& b : blocks_of(typed->data)) {
      ++encodings[b.encoding];
      // Records which inner encodings the nullable blocks used.
      if (b.encoding == ENCODING_NULLABLE) ++nullable_inner[b.payload[0]];
    }
    // Applied output must be strictly smaller than the column data.
    ASSERT_LT(typed->data.size(), data.size());
    // The budget is exactly the original size.
    Result<Bytes> back = typed_decode(typed->data, data.size());
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(*back, data);
  }
  EXPECT_GT(applied, 500);
  // Every id from ENCODING_RAW through ENCODING_UUID must occur at least once.
  for (uint8_t id = ENCODING_RAW; id <= ENCODING_UUID; ++id) EXPECT_GT(encodings[id], 0) << int{id};
  for (uint8_t id : {ENCODING_INT_DELTA, ENCODING_BOOL_BITMAP, ENCODING_TIMESTAMP, ENCODING_ENUM, ENCODING_STRING,
                     ENCODING_UUID}) {
    EXPECT_GT(nullable_inner[id], 0) << int{id};
  }
}

TEST(TypedProperties, DecoderSurvivesRandomAndMutatedStreams) {
  RandomRows random(0xBADC0DE);
  const uint64_t budget = 1 << 15;
  for (int i = 0; i < 4000; ++i) {
    Bytes stream;
    // A quarter of rounds use random bytes, half of them drawn from 0..11 so small ids and counts
    // come up often. The rest use mutated real streams.
    if (i % 4 == 0) {
      stream.resize(random.below(200));
      for (uint8_t& b : stream) b = static_cast<uint8_t>(random.below(256) < 128 ? random.below(12) : random.below(256));
    } else {
      std::optional<TransformOutput> typed = typed_encode(random_column_data(random));
      if (!typed) continue;
      stream = random.mutate(std::move(typed->data));
    }
    Result<Bytes> out = typed_decode(stream, budget);
    if (out.ok()) {
      // Any success must fit 32,768 bytes, and any failure must be InvalidData.
      ASSERT_LE(out->size(), budget);
    } else {
      ASSERT_EQ(out.error().kind, ErrorKind::InvalidData);
    }
  }
}

// Data plus every record's metadata, the size the size tables print.
size_t coded_size(const TransformedData& t) {
  size_t size = t.data.size();
  for (const TransformRecord& r : t.records) size += r.metadata.size();
  return size;
}

// Every file round-trips in mode fast. The files whose chain holds kind 14
// are listed with the size of their transformed data and metadata without
// and with the typed encodings.
void expect_typed_round_trips(const std::vector<std::filesystem::path>& files) {
  ASSERT_FALSE(files.empty());
  TransformFunctions untyped = default_transform_functions();
  untyped.typed_encode = [](ByteSpan) { return std::optional<TransformOutput>(); };
  int typed_files = 0;
  for (const std::filesystem::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    const Bytes input = test::read_file(path);
    // Any extension other than .json is read as NDJSON.
    const Format format = path.extension() == ".json" ? FORMAT_JSON : FORMAT_NDJSON;
    const TransformRecords records = expect_fast_round_trip(input, format);
    bool typed = false;
    for (const TransformRecord& r : records) typed = typed || r.kind == TRANSFORM_TYPED_ENCODING;
    if (!typed) continue;
    ++typed_files;
    const size_t with_typed = coded_size(apply_transforms(input, format, MODE_FAST));
    const TransformedData without = apply_transforms_with(input, format, MODE_FAST, untyped);
    std::cout << "[ typed    ] " << path.filename().string() << " " << input.size() << " bytes, "
              << chain_name(without.records) << " " << coded_size(without) << " -> " << chain_name(records) << " "
              << with_typed << "\n";
  }
  // At least one file must have used typed encoding.
  EXPECT_GT(typed_files, 0);
}

TEST(TypedProperties, FixtureFilesRoundTripInModeFast) {
  expect_typed_round_trips(test::json_files_in(test::fixture_dir()));
}

TEST(TypedProperties, CorpusFilesRoundTripInModeFast) {
  const test::Corpus corpus = test::find_corpus();
  // Skips, with the reason, when no corpus directory is found.
  if (!corpus.found()) GTEST_SKIP() << corpus.skip_reason;
  expect_typed_round_trips(test::json_files_in(corpus.dir));
}

}  // namespace
}  // namespace qlv
