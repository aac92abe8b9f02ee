// Schema inference: the class of each value, the column type that the
// classes of a column decide, and the schema header on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/json_scan.h"
#include "format/schema.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

// Wraps text in double quotes so that classify_value sees a JSON string literal. The ISO and UUID
// cases only classify when quoted: the bare "2024-01-02T03:04:05" case is String.
std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// The table pins the class boundaries. EpochSeconds covers 946684800 through 4102444800 inclusive,
// and EpochMillis covers 946684800000 through 4102444800000. One past either end, or any negative
// value, stays Integer. Anything outside int64 is String. A leading '+' makes String for "+5" but
// Float for "+1.5".
TEST(Schema, ClassifyValue) {
  using enum ValueClass;
  struct Case {
    std::string value;
    ValueClass expected;
    // Expected parse result. It is only compared for Integer and the two epoch classes.
    int64_t parsed = 0;
  };
  const std::vector<Case> cases = {
      {"", String},
      {"null", Null},
      {"nul", String},
      {"Null", String},
      {"true", Boolean},
      {"false", Boolean},
      {"True", String},
      {"-0", Integer, 0},
      {"007", Integer, 7},
      {"42", Integer, 42},
      {"946684799", Integer, 946'684'799},
      {"946684800", EpochSeconds, 946'684'800},
      {"4102444800", EpochSeconds, 4'102'444'800},
      {"4102444801", Integer, 4'102'444'801},
      {"946684800000", EpochMillis, 946'684'800'000},
      {"4102444800000", EpochMillis, 4'102'444'800'000},
      {"4102444800001", Integer, 4'102'444'800'001},
      {"-946684800", Integer, -946'684'800},
      {"9223372036854775807", Integer, INT64_MAX},
      {"-9223372036854775808", Integer, INT64_MIN},
      {"9223372036854775808", String},
      {"-9223372036854775809", String},
      {"-", String},
      {"1.5", Float},
      {"1e5", Float},
      {"-2.5E-3", Float},
      {".5", Float},
      {"5.", Float},
      {"1.0", Float},
      {"+1.5", Float},
      {"9223372036854775808.0", Float},
      {"+5", String},
      {"inf", String},
      {"NaN", String},
      {"1.2.3", String},
      {"1e", String},
      {"e5", String},
      {".", String},
      {"1e5.0", String},
      {"\"\"", String},
      {"\"abc\"", String},
      {"[1]", String},
      {"{\"a\":1}", String},
      {in_quotes("2024-01-02T03:04:05"), IsoTimestamp},
      {in_quotes("2024-01-02T03:04:05.123"), IsoTimestamp},
      {in_quotes("2024-01-02T03:04:05Z"), IsoTimestamp},
      {in_quotes("2024-01-02T03:04:05.5Z"), IsoTimestamp},
      {in_quotes("2024-01-02T03:04:05+05:30"), IsoTimestamp},
      {in_quotes("2024-01-02T03:04:05.123456-08:00"), IsoTimestamp},
      {in_quotes("2024-13-45T99:99:99"), IsoTimestamp},
      {in_quotes("2024-01-02T03:04:05."), String},
      {in_quotes("2024-01-02T03:04:05.Z"), String},
      {in_quotes("2024-01-02T03:04:05z"), String},
      {in_quotes("2024-01-02T03:04:05+0530"), String},
      {in_quotes("2024-01-02T03:04:05 "), String},
      {in_quotes("2024-01-02 03:04:05Z"), String},
      {"2024-01-02T03:04:05", String},
      {in_quotes("123e4567-e89b-12d3-a456-426614174000"), Uuid},
      {in_quotes("123E4567-E89B-12D3-A456-426614174000"), Uuid},
      {in_quotes("123e4567e-89b-12d3-a456-426614174000"), String},
      {in_quotes("123e4567-e89b-12d3-a456-42661417400"), String},
      {in_quotes("123g4567-e89b-12d3-a456-426614174000"), String},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ClassifiedValue got = classify_value(bytes_of(c.value));
    EXPECT_EQ(got.value_class, c.expected);
    // For the other classes got.value is left unchecked, so their parsed stays 0 and means
    // nothing.
    if (c.expected == Integer || c.expected == EpochSeconds || c.expected == EpochMillis) {
      EXPECT_EQ(got.value, c.parsed);
    }
  }
}

// parse_i64 accepts one leading sign of either kind and leading zeros. It gives nullopt for empty
// or sign-only text, spaces, trailing characters, a doubled sign, or any value past the int64
// range.
TEST(Schema, ParseI64) {
  struct Case {
    std::string text;
    std::optional<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},   {"+5", 5},  {"-5", -5}, {"00012", 12}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", {}}, {"99999999999999999999", {}},
      {"", {}},   {"-", {}},  {"+", {}},  {"1a", {}},    {" 1", {}}, {"--1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_i64(bytes_of(c.text)), c.expected);
  }
}

// Expected Integer schema; min and max are the smallest and largest parsed values, inclusive.
ColumnSchema integer(int64_t min, int64_t max, bool nullable = false) {
  ColumnSchema s;
  s.type = ColumnType::Integer;
  s.min = min;
  s.max = max;
  s.nullable = nullable;
  return s;
}

// Fields other than type and nullable keep their ColumnSchema defaults. The equality checks below
// therefore expect inference to leave them at those defaults too.
ColumnSchema of_type(ColumnType type, bool nullable = false) {
  ColumnSchema s;
  s.type = type;
  s.nullable = nullable;
  return s;
}

ColumnSchema timestamp(TimestampFormat format, bool nullable = false) {
  ColumnSchema s = of_type(ColumnType::Timestamp, nullable);
  s.timestamp_format = format;
  return s;
}

// distinct_count is uint16_t. Inference keeps Enum up to 256 distinct values and switches to
// String at 257.
ColumnSchema enumeration(uint16_t distinct, bool nullable = false) {
  ColumnSchema s = of_type(ColumnType::Enum, nullable);
  s.distinct_count = distinct;
  return s;
}

// One start_column followed by every value gives infer_schema exactly one column, as the size
// check in InferColumnTypes expects.
Bytes column_of(const std::vector<std::string>& values) {
  ColumnDataWriter writer;
  writer.start_column();
  for (const std::string& v : values) writer.add_value(bytes_of(v));
  return writer.take();
}

// Yields n different quoted strings, "s0", "s1" and so on, so the distinct count equals n.
std::vector<std::string> distinct_strings(int n) {
  std::vector<std::string> values;
  for (int i = 0; i < n; ++i) values.push_back(in_quotes(std::string("s").append(std::to_string(i))));
  return values;
}

// Each case shows how classes combine. Null sets nullable. Integer with Float gives Float, seconds
// with millis gives millis, and epoch values mixed with plain integers give Integer with their
// range. Any other mix gives String, and all-null gives Null. In "strings", the empty value is a
// String class and counts as a distinct value, so "a", "b", "a" and the empty value make 3.
TEST(Schema, InferColumnTypes) {
  const std::string ts = in_quotes("2024-01-02T03:04:05Z");
  const std::string uuid = in_quotes("123e4567-e89b-12d3-a456-426614174000");
  struct Case {
    std::string name;
    std::vector<std::string> values;
    ColumnSchema expected;
  };
  std::vector<std::string> enum_256 = distinct_strings(256);
  // null adds nullable but not a distinct value, so the column stays an enumeration of 256.
  enum_256.push_back("null");
  const std::vector<Case> cases = {
      {"integers with null", {"1", "2", "null"}, integer(1, 2, true)},
      {"integers", {"-7", "007", "3"}, integer(-7, 7)},
      {"integer and float", {"1", "2.5"}, of_type(ColumnType::Float)},
      {"floats", {"1e5", "2.5"}, of_type(ColumnType::Float)},
      {"booleans", {"true", "false", "null"}, of_type(ColumnType::Boolean, true)},
      {"seconds", {"946684800", "4102444800"}, timestamp(TimestampFormat::EpochSeconds)},
      {"millis", {"946684800000"}, timestamp(TimestampFormat::EpochMillis)},
      {"seconds and millis", {"946684800", "4102444800000"}, timestamp(TimestampFormat::EpochMillis)},
      {"integer and seconds", {"5", "946684800"}, integer(5, 946'684'800)},
      {"integer and millis", {"-1", "946684800000", "null"}, integer(-1, 946'684'800'000, true)},
      {"iso", {ts, "null", ts}, timestamp(TimestampFormat::Iso8601, true)},
      {"uuid", {uuid}, of_type(ColumnType::Uuid)},
      {"boolean and integer", {"true", "1"}, of_type(ColumnType::String)},
      {"nulls", {"null", "null"}, of_type(ColumnType::Null)},
      {"strings", {"\"a\"", "\"b\"", "\"a\"", ""}, enumeration(3)},
      {"256 distinct and null", enum_256, enumeration(256, true)},
      {"257 distinct", distinct_strings(257), of_type(ColumnType::String)},
      {"uuid and string", {uuid, "\"x\""}, of_type(ColumnType::String)},
      {"big integer", {"9223372036854775808", "1"}, of_type(ColumnType::String)},
      {"iso and uuid", {ts, uuid}, of_type(ColumnType::String)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ColumnSchema> got = infer_schema(column_of(c.values));
    // A single column's values must come back as one schema, never split.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.expected);
  }
}

TEST(Schema, InferOverColumns) {
  // Empty input has no columns at all, unlike the single separator byte below.
  EXPECT_TRUE(infer_schema({}).empty());
  // The single byte 00: two columns of one empty value each.
  const std::vector<ColumnSchema> two = infer_schema(hex("00"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], enumeration(1));
  EXPECT_EQ(two[1], enumeration(1));

  // Byte 01 separates values inside a column and byte 00 separates columns. The explicit length 13
  // is needed because the embedded 00 would end a plain C string. The literal is split after
  // "\x01" so that the following '2' is not read as another hex digit of that escape.
  const std::vector<ColumnSchema> mixed = infer_schema(bytes_of(std::string_view("1\x01" "2\x00true\x01null", 13)));
  ASSERT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed[0], integer(1, 2));
  EXPECT_EQ(mixed[1], of_type(ColumnType::Boolean, true));
}

TEST(Schema, HeaderWireFormat) {
  const std::vector<ColumnSchema> schemas = {integer(-1, 5, true), timestamp(TimestampFormat::EpochSeconds),
                                             enumeration(3, true), of_type(ColumnType::Null)};
  const Bytes header = serialize_schema(schemas);
  // The count 04 00 is a little-endian u16. Each entry starts with a code byte and a flag byte
  // whose bit 0 is nullable. The integer adds min (FF x8 = -1) and max (5) as 8-byte little-endian
  // values. The enum adds 03 00 as its count, and the timestamp and null entries are two bytes
  // each.
  EXPECT_EQ(to_hex(header), to_hex(hex("04 00 01 01 FF FF FF FF FF FF FF FF 05 00 00 00 00 00 00 00 05 00 "
                                       "08 01 03 00 00 00")));
  EXPECT_EQ(parse_schema(header), schemas);

  // Every type survives the header.
  const std::vector<ColumnSchema> all = {
      of_type(ColumnType::Float, true), of_type(ColumnType::Boolean), timestamp(TimestampFormat::Iso8601, true),
      timestamp(TimestampFormat::EpochMillis), of_type(ColumnType::Uuid, true), of_type(ColumnType::String),
      integer(INT64_MIN, INT64_MAX), enumeration(256)};
  // The integer extremes and an enum of 256 check that the full ranges survive the header.
  EXPECT_EQ(parse_schema(serialize_schema(all)), all);
}

// parse_schema never fails. It returns the entries fully read before the bytes run out, so a cut
// integer drops everything and a cut enum count keeps the Boolean before it. It stops at the
// announced count even with bytes left. Codes 09 and 0C read as String and keep flag bit 0. The
// Null code discards its flag, and FE leaves a Float non-nullable because only bit 0 counts.
TEST(Schema, ParseDamagedHeaders) {
  struct Case {
    std::string name;
    Bytes header;
    std::vector<ColumnSchema> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one byte", hex("01"), {}},
      {"integer payload cut short", hex("01 00 01 00 05 00 00 00 00 00 00 00"), {}},
      {"unknown codes are strings", hex("02 00 09 03 0C 00"),
       {of_type(ColumnType::String, true), of_type(ColumnType::String)}},
      {"null ignores its flag", hex("01 00 00 01"), {of_type(ColumnType::Null)}},
      {"flag bit 0 only", hex("01 00 02 FE"), {of_type(ColumnType::Float)}},
      {"enum count cut short", hex("02 00 03 00 08 00 01"), {of_type(ColumnType::Boolean)}},
      {"count larger than entries", hex("FF FF 07 00"), {of_type(ColumnType::Uuid)}},
      {"bytes after the last entry", hex("01 00 07 00 07 00"), {of_type(ColumnType::Uuid)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each expected list is compared whole, so extra or missing entries fail as well as wrong
    // ones.
    EXPECT_EQ(parse_schema(c.header), c.expected);
  }
}

}  // namespace
}  // namespace qlv
