/*
 * Checks the JSON scanning helpers against byte-exact expectations. scan_json_value finds where
 * one value starts and ends from a given offset. split_object_template cuts a top-level object
 * into literal pieces and whole member values. The column layout stores values with 01 between the
 * values of a column and 00 between columns. Most inputs are spaced hex strings turned into bytes
 * by hex. split_object_template refuses values that hold raw 00 or 01, the same bytes the layout
 * uses as separators.
 */
#include "format/json_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

struct ScanCase {
  std::string name;
  std::string input;  // hex
  size_t start;
  std::optional<std::string> value;  // hex; nothing when no value is found
  // Offset just past the found value. For example, "32" starting at offset 4 gives 5. It is not
  // checked when value is nothing.
  size_t end;
};

// The first non-whitespace byte picks how the value is delimited. A quote runs to the first
// unescaped quote. A bracket or brace counts only its own kind, and only outside strings. Any
// other byte starts a scalar, which ends at a brace, at whitespace or at the end of the input. A
// comma, a closing bracket, whitespace alone, or an unclosed string or container gives nothing.
TEST(ScanJsonValue, DelimitsValuesByTheirFirstByte) {
  const std::vector<ScanCase> cases = {
      {"string with escaped quote", "20 22 61 5C 22 62 22 2C", 0, "22 61 5C 22 62 22", 7},
      {"bracket inside string not counted", "5B 22 5D 22 2C 31 5D", 0, "5B 22 5D 22 2C 31 5D", 7},
      {"object ignores square brackets", "7B 22 61 22 3A 5B 7D", 0, "7B 22 61 22 3A 5B 7D", 7},
      {"scalar stops at brace", "74 72 75 65 7D", 0, "74 72 75 65", 4},
      {"scalar runs to the end", "2D 31 2E 35", 0, "2D 31 2E 35", 4},
      {"scalar stops at whitespace", "61 62 09 63", 0, "61 62", 2},
      {"start after whitespace", "31 2C 20 20 32 5D", 2, "32", 5},
      {"nested arrays", "5B 5B 31 5D 2C 5B 5D 5D 20", 0, "5B 5B 31 5D 2C 5B 5D 5D", 8},
      {"escaped backslash closes", "22 5C 5C 22 31", 0, "22 5C 5C 22", 4},
      {"comma is no value", "2C 31", 0, std::nullopt, 0},
      {"closing bracket is no value", "5D", 0, std::nullopt, 0},
      {"only whitespace", "20 20 20", 0, std::nullopt, 0},
      {"start past the end", "31", 1, std::nullopt, 0},
      {"unclosed string", "22 61 5C 22", 0, std::nullopt, 0},
      {"lone quote", "22", 0, std::nullopt, 0},
      {"backslash as last byte", "22 61 5C", 0, std::nullopt, 0},
      {"unclosed array", "5B 31 2C 32", 0, std::nullopt, 0},
      {"array with open string", "5B 22 5D", 0, std::nullopt, 0},
      {"lone open brace", "7B", 0, std::nullopt, 0},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = hex(c.input);
    std::optional<ScannedValue> got = scan_json_value(input, c.start);
    // Presence must match first, because a case that expects nothing has no value or end to
    // compare.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (!got) continue;
    EXPECT_EQ(to_hex(got->value), to_hex(hex(*c.value)));
    EXPECT_EQ(got->end, c.end);
  }
}

// A million nesting levels must scan to the end without running out of stack, which one call per
// level could exhaust.
TEST(ScanJsonValue, DeepNestingCostsNoStack) {
  const size_t depth = 1'000'000;
  Bytes text(depth, '[');
  text.insert(text.end(), depth, ']');
  std::optional<ScannedValue> got = scan_json_value(text, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->end, text.size());
  // Dropping the final ']' leaves the outermost array unclosed, so no value may be found.
  text.pop_back();
  EXPECT_FALSE(scan_json_value(text, 0).has_value());
}

struct TemplateCase {
  std::string name;
  std::string input;  // hex
  // Pieces hold every byte between values, from leading whitespace through the bytes after the
  // closing brace; values hold each member value whole, nested containers included.
  std::vector<std::string> pieces;
  std::vector<std::string> values;
};

// In "two members" the first piece runs through the space after the colon, and 1 is the first
// value. The next piece holds the comma, key and colon of b. A trailing comma before the brace
// stays inside the last piece.
TEST(SplitObjectTemplate, CutsPiecesAndValues) {
  const std::vector<TemplateCase> cases = {
      {"two members",
       "7B 22 61 22 3A 20 31 2C 22 62 22 3A 22 78 22 7D",
       {"7B 22 61 22 3A 20", "2C 22 62 22 3A", "7D"},
       {"31", "22 78 22"}},
      {"leading space and trailing CR", "20 7B 22 61 22 3A 31 20 7D 0D", {"20 7B 22 61 22 3A", "20 7D 0D"}, {"31"}},
      {"trailing comma", "7B 22 61 22 3A 31 2C 7D", {"7B 22 61 22 3A", "2C 7D"}, {"31"}},
      {"nested value kept whole",
       "7B 22 61 22 3A 7B 22 62 22 3A 5B 31 5D 7D 7D",
       {"7B 22 61 22 3A", "7D"},
       {"7B 22 62 22 3A 5B 31 5D 7D"}},
      {"repeated key and spaces around comma",
       "7B 22 61 22 3A 31 20 2C 20 22 61 22 20 3A 32 7D",
       {"7B 22 61 22 3A", "20 2C 20 22 61 22 20 3A", "7D"},
       {"31", "32"}},
  };
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = hex(c.input);
    std::optional<ObjectTemplate> got = split_object_template(input);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->pieces.size(), c.pieces.size());
    ASSERT_EQ(got->values.size(), c.values.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(to_hex(got->pieces[i]), to_hex(hex(c.pieces[i])));
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(to_hex(got->values[i]), to_hex(hex(c.values[i])));
  }
}

// Refused inputs include objects with no member, non-objects, members that lack a string key or
// colon, and two values in a row. Also refused are text ending before the closing brace and values
// holding raw 00 or 01 bytes.
TEST(SplitObjectTemplate, RefusesTextsWithoutATemplate) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty object", "7B 7D"},
      {"empty object with space", "7B 20 7D"},
      {"array", "5B 31 5D"},
      {"key without colon", "7B 22 61 22 7D"},
      {"no closing brace", "7B 22 61 22 3A 31"},
      {"two scalars in a row", "7B 22 61 22 3A 31 20 32 7D"},
      {"raw 0x01 in a value", "7B 22 61 22 3A 22 01 22 7D"},
      {"raw 0x00 in a value", "7B 22 61 22 3A 22 00 22 7D"},
      {"empty text", ""},
      {"only whitespace", "20 0A"},
      {"open brace last", "20 7B"},
      {"comma as last byte", "7B 22 61 22 3A 31 2C"},
      {"member not a key", "7B 31 3A 32 7D"},
      {"key quote last", "7B 22 61 22"},
      {"colon then end", "7B 22 61 22 3A 20"},
      {"value then whitespace to end", "7B 22 61 22 3A 31 20"},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(split_object_template(hex(input)).has_value());
  }
}

TEST(SplitObjectTemplate, PiecesAndValuesJoinBackToTheText) {
  const std::vector<std::string> texts = {
      R"({"a":1,"b":"x"})",
      R"(  { "id" : 17 , "tags":["a","]"], "o":{"k":"}"} ,}  )",
      R"({"s":"esc\"aped\\","n":null,"t":true}  )",
      "{\"a\":-1.5e3}\r",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::optional<ObjectTemplate> got = split_object_template(bytes_of(text));
    ASSERT_TRUE(got.has_value());
    // Each template has one more piece than values, so the interleave below starts and ends with a
    // piece.
    ASSERT_EQ(got->pieces.size(), got->values.size() + 1);
    Bytes joined = got->pieces[0];
    for (size_t i = 0; i < got->values.size(); ++i) {
      append(joined, got->values[i]);
      append(joined, got->pieces[i + 1]);
    }
    // The join must give back every byte, including whitespace, the trailing comma and the CR.
    EXPECT_EQ(joined, bytes_of(text));
  }
}

TEST(ColumnData, WritesAndSplitsTheLayout) {
  ColumnDataWriter writer;
  const std::vector<Bytes> column0 = {hex("31"), hex("32")};
  const std::vector<Bytes> column1 = {hex("22 78 22"), hex("22 79 22")};
  writer.add_column(collect_slices(column0));
  writer.add_column(collect_slices(column1));
  const Bytes data = writer.take();
  // No separator follows the last value of a column or the last column.
  EXPECT_EQ(to_hex(data), "31 01 32 00 22 78 22 01 22 79 22");

  // Element [1][1] is value 1 of column 1. Counts that do not match the layout's two columns of
  // two values make reading fail.
  std::optional<ColumnValues> read = read_column_data(data, 2, 2);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(to_hex((*read)[1][1]), "22 79 22");
  EXPECT_FALSE(read_column_data(data, 2, 3).has_value());
  EXPECT_FALSE(read_column_data(data, 3, 2).has_value());

  ColumnDataWriter single;
  single.add_column(std::vector<ByteSpan>{ByteSpan{}});
  // One column holding one empty value writes nothing, the same bytes as an empty buffer.
  EXPECT_TRUE(single.take().empty());
}

TEST(ColumnData, SplitsAlwaysGiveOneMoreSegmentThanSeparators) {
  struct SplitCase {
    std::string name;
    std::string input;
    size_t columns;
    size_t last_length;
  };
  const std::vector<SplitCase> cases = {
      {"empty buffer", "", 1, 0},
      {"separator at the end", "31 00", 2, 0},
      {"two separators", "00 00", 3, 0},
      {"no separator", "31 32", 1, 2},
  };
  // Splitting yields one segment more than there are separators. So an empty buffer is one empty
  // segment, and a trailing separator leaves an empty last segment.
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = hex(c.input);
    const std::vector<ByteSpan> columns = collect_columns(input);
    ASSERT_EQ(columns.size(), c.columns);
    EXPECT_EQ(columns.back().size(), c.last_length);
    EXPECT_EQ(count_segments(input, COLUMN_SEPARATOR), c.columns);
  }
  const std::vector<ByteSpan> values = collect_values(ByteSpan{});
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].empty());
  // The trailing newline adds an empty third line.
  EXPECT_EQ(collect_lines(bytes_of("a\nb\n")).size(), 3u);
}

}  // namespace
}  // namespace qlv
