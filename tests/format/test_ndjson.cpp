/*
 * Tests the NDJSON columnar transform: `ndjson_columnar_encode` turns lines of JSON objects into
 * column data plus metadata, and `ndjson_columnar_decode` rebuilds the lines from them under an
 * output budget. Two worked inputs are checked byte for byte, then a table of inputs fixes when
 * the encoder picks the uniform form, the grouped form or declines. Decoder tables cover inputs
 * that rebuild rows and malformed metadata that hands the data back unchanged. Further tests cover
 * the nested-column flattening suffix, million-level nesting, randomly generated and mutated
 * documents, and fixture and corpus files sent through the whole pipeline.
 */
#include "format/ndjson.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/container.h"
#include "format/json_scan.h"
#include "format/nested_flatten.h"
#include "format/pipeline.h"
#include "test_files.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

// Budget passed when a test does not exercise the output limit, so no decode can exceed it.
constexpr uint64_t NO_LIMIT = UINT64_MAX;
// Last metadata byte of a uniform encoding when no column was flattened; the tests compare
// `metadata.back()` with it to tell whether flattening took place.
constexpr uint8_t NO_NESTED_COLUMNS_BYTE = 0x00;

// Decodes and reports any error through gtest, then returns empty bytes on failure, so the
// caller's equality check against the input also fails rather than crashing on an error result.
Bytes decode_ok(ByteSpan data, ByteSpan metadata, uint64_t budget = NO_LIMIT) {
  Result<Bytes> got = ndjson_columnar_decode(data, metadata, budget);
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message);
  return got.ok() ? *got : Bytes{};
}

// The input through the transform chain and back, the records serialised
// and parsed on the way as a container carries them. Gives the kinds that
// applied, or nothing when the bytes do not come back.
std::optional<std::vector<uint8_t>> pipeline_round_trip(const Bytes& input, Mode mode) {
  // Transforms are chosen by the pipeline for the given mode, so the returned kinds may be empty
  // when nothing applies, as in MODE_FAST for the empty-line case.
  TransformedData applied = apply_transforms(input, FORMAT_NDJSON, mode);
  // The records go through the wire serialisation before being undone, so a transform whose
  // metadata does not survive being written and parsed fails here too.
  Result<Bytes> back = test::undo_through_wire(applied, input.size());
  // Both a decoding error and a successful decode with different bytes count as failure.
  if (!back.ok() || *back != input) return std::nullopt;
  std::vector<uint8_t> kinds;
  for (const TransformRecord& r : applied.records) kinds.push_back(r.kind);
  return kinds;
}

// Appends `end` after every line, the last included, so the result always ends with the terminator
// unless `lines` is empty.
std::string join_lines(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const std::string& l : lines) out += l + end;
  return out;
}

// Column data of columns of text values.
Bytes column_data_of(const std::vector<std::vector<std::string>>& columns) {
  // Each `start_column` opens a new column and the values added after it belong to that column, in
  // order.
  ColumnDataWriter writer;
  for (const std::vector<std::string>& column : columns) {
    writer.start_column();
    for (const std::string& value : column) writer.add_value(as_span(value));
  }
  return writer.take();
}

// The three-line example: every line shares one template.
const std::string THREE_LINES = join_lines({
    R"({"id":1,"name":"alpha","ok":true})",
    R"({"id":2,"name":"beta","ok":false})",
    R"({"id":3,"name":"gamma","ok":true})",
});

// Expected column data for THREE_LINES: 44 bytes, against 102 bytes of input.
const char* THREE_LINES_DATA =
    "31 01 32 01 33 00 22 61 6C 70 68 61 22 01 22 62 65 74 61 22 01 22 67 61 6D 6D 61 22 "
    "00 74 72 75 65 01 66 61 6C 73 65 01 74 72 75 65";
// Expected uniform metadata for THREE_LINES, 40 bytes; with the 44 data bytes the encoding totals
// 84 of the 102 input bytes.
const char* THREE_LINES_METADATA =
    "01 03 00 00 00 03 00 01 04 00 06 00 7B 22 69 64 22 3A 08 00 2C 22 6E 61 6D 65 22 3A "
    "06 00 2C 22 6F 6B 22 3A 01 00 7D 00";

// Lines that differ only in the number after "/a/", so all share one template; each is 57 bytes,
// 58 with its LF.
std::string log_line(int i) {
  return R"({"level":"info","message":"request served","path":"/a/)" + std::to_string(i) + R"("})";
}

// Six lines, line 3 no JSON: one group of five rows and one residual line.
const std::string SIX_LINES =
    join_lines({log_line(0), log_line(1), log_line(2), "not json", log_line(3), log_line(4)});

// Metadata of the single group in SIX_LINES, embedded whole in six_lines_metadata.
const char* SIX_LINES_GROUP_HEADER =
    "01 05 00 00 00 03 00 00 04 00 "
    "09 00 7B 22 6C 65 76 65 6C 22 3A "
    "0B 00 2C 22 6D 65 73 73 61 67 65 22 3A "
    "08 00 2C 22 70 61 74 68 22 3A "
    "01 00 7D";

std::string six_lines_metadata() {
  return std::string("02 01 06 00 00 00 01 00 ") + "05 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 04 00 00 00 "
         "05 00 00 00 2F 00 00 00 " + SIX_LINES_GROUP_HEADER + " 01 00 00 00 03 00 00 00";
}

TEST(NdjsonColumnarEncode, ThreeLinesGiveTheUniformForm) {
  const Bytes input = bytes_of(THREE_LINES);
  // Three lines of 33 bytes plus LF each: 3 × 34 = 102.
  ASSERT_EQ(input.size(), 102u);
  std::optional<TransformOutput> got = ndjson_columnar_encode(input);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(to_hex(got->data), THREE_LINES_DATA);
  EXPECT_EQ(got->data.size(), 44u);
  EXPECT_EQ(to_hex(got->metadata), THREE_LINES_METADATA);
  EXPECT_EQ(got->metadata.size(), 40u);
  EXPECT_EQ(decode_ok(got->data, got->metadata), input);
}

// Grouped form: the data holds a length prefix, the group's column data, then the residual text.
TEST(NdjsonColumnarEncode, SixLinesWithOneTextLineGiveTheGroupedForm) {
  const Bytes input = bytes_of(SIX_LINES);
  // Five log lines of 58 bytes plus "not json\n" of 9 bytes: 290 + 9 = 299.
  ASSERT_EQ(input.size(), 299u);
  std::optional<TransformOutput> got = ndjson_columnar_encode(input);
  ASSERT_TRUE(got.has_value());

  // 4 bytes of length, 154 of column data and 8 of "not json": 4 + 154 + 8 = 166.
  ASSERT_EQ(got->data.size(), 166u);
  EXPECT_EQ(to_hex(ByteSpan(got->data).first(4)), "9A 00 00 00");  // 154 bytes of column data
  // The three columns are the values of level, message and path, which vary only in path.
  std::vector<std::vector<std::string>> columns(3);
  for (int i = 0; i < 5; ++i) {
    columns[0].push_back(R"("info")");
    columns[1].push_back(R"("request served")");
    columns[2].push_back("\"/a/" + std::to_string(i) + "\"");
  }
  // Bytes 4 up to 158 are exactly the 154 announced by the prefix.
  EXPECT_EQ(Bytes(got->data.begin() + 4, got->data.begin() + 158), column_data_of(columns));
  // The residual text takes the final 8 bytes, 158 up to 166, with no trailing LF.
  EXPECT_EQ(Bytes(got->data.begin() + 158, got->data.end()), bytes_of("not json"));

  EXPECT_EQ(to_hex(got->metadata), to_hex(hex(six_lines_metadata())));
  // 166 data bytes plus 91 metadata bytes make 257, below the 299 bytes of input.
  EXPECT_EQ(got->metadata.size(), 91u);
  EXPECT_EQ(decode_ok(got->data, got->metadata), input);
}

// Expected outcome of an encode case: no output, or metadata whose first byte names the uniform or
// grouped form.
enum class Form { DECLINES, UNIFORM, GROUPED };

struct EncodeCase {
  std::string name;
  std::string input;
  Form form;
};

TEST(NdjsonColumnarEncode, FormByInput) {
  // Long keys make each line big enough for a column encoding to come out smaller; the short
  // `{"a":1}` cases decline for size.
  const std::string row = R"({"identifier_of_the_record":"abc","description_of_the_record":12345})";
  const std::string other = R"({"name_of_the_record":"abc","title_of_the_record":12345})";
  // The table fixes the rules that can be read off its cases: any empty line declines, at least
  // two lines are needed for the uniform form, the grouped form needs a template shared by at
  // least five lines, and lines outside a kept group become residual text.
  const std::vector<EncodeCase> cases = {
      {"empty input", "", Form::DECLINES},
      {"one line", row + "\n", Form::DECLINES},
      {"two identical short lines", "{\"a\":1}\n{\"a\":1}\n", Form::DECLINES},
      {"two long lines", row + "\n" + row + "\n", Form::UNIFORM},
      {"no final LF", row + "\n" + row, Form::UNIFORM},
      {"CRLF on every line", row + "\r\n" + row + "\r\n" + row + "\r\n", Form::UNIFORM},
      {"starts with LF", "\n" + row + "\n" + row + "\n", Form::DECLINES},
      {"empty line inside", row + "\n\n" + row + "\n" + row + "\n", Form::DECLINES},
      {"empty line at the end", row + "\n" + row + "\n\n", Form::DECLINES},
      {"empty line among groupable lines", join_lines({row, row, row, row, row, "x", ""}), Form::DECLINES},
      {"a lone LF", "\n", Form::DECLINES},
      {"four lines failing the uniform form", join_lines({row, row, row, "x"}), Form::DECLINES},
      {"five lines each another template",
       join_lines({R"({"a":1111111})", R"({"b":1111111})", R"({"c":1111111})", R"({"d":1111111})",
                   R"({"e":1111111})"}),
       Form::DECLINES},
      {"five rows and one text line", join_lines({row, row, "x", row, row, row}), Form::GROUPED},
      {"two templates of five rows", join_lines({row, other, row, other, row, other, row, other, row, other}),
       Form::GROUPED},
      {"four rows of a template go back to text", join_lines({row, row, row, row, row, other, other, other, other}),
       Form::GROUPED},
      {"CRLF on some lines only", join_lines({row, row, row, row + "\r", row, row}), Form::GROUPED},
      {"no group of five", join_lines({row, row, row, row, other, other, other, other}), Form::DECLINES},
      {"no line is an object", join_lines({"[1,2,3]", "[1,2,3]", "[1,2,3]", "[1,2,3]", "[1,2,3]"}),
       Form::DECLINES},
      {"grouped form does not pay", join_lines({"{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "{\"a\":1}", "x"}),
       Form::DECLINES},
  };
  // Every accepted case must both shrink the input and decode back to it exactly.
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = bytes_of(c.input);
    std::optional<TransformOutput> got = ndjson_columnar_encode(input);
    if (c.form == Form::DECLINES) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The first metadata byte distinguishes the forms; COLUMNAR_UNIFORM and COLUMNAR_GROUPED are
    // also what the decoder reads there.
    EXPECT_EQ(got->metadata[0], c.form == Form::UNIFORM ? COLUMNAR_UNIFORM : COLUMNAR_GROUPED);
    // The size test leaves out the nested suffix byte of the uniform form.
    EXPECT_LT(got->data.size() + got->metadata.size() - (c.form == Form::UNIFORM), input.size());
    EXPECT_EQ(decode_ok(got->data, got->metadata), input);
  }
}

// The final-LF flag is at metadata byte 7 in the uniform form and byte 1 in the grouped form, and
// must match whether the input ends with LF.
TEST(NdjsonColumnarEncode, EndsWithNewlineFlag) {
  const std::string row = R"({"identifier_of_the_record":"abc","description_of_the_record":12345})";
  for (const std::string& end : {std::string(""), std::string("\n")}) {
    SCOPED_TRACE(end.empty() ? "no final LF" : "final LF");
    const Bytes uniform = bytes_of(row + "\n" + row + end);
    std::optional<TransformOutput> v1 = ndjson_columnar_encode(uniform);
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(v1->metadata[7], end.empty() ? 0 : 1);
    EXPECT_EQ(decode_ok(v1->data, v1->metadata), uniform);

    // Five rows plus "x" with or without LF gives the grouped form, so both forms are checked with
    // both endings.
    const Bytes grouped = bytes_of(join_lines({row, row, row, row, row}) + "x" + end);
    std::optional<TransformOutput> v2 = ndjson_columnar_encode(grouped);
    ASSERT_TRUE(v2.has_value());
    ASSERT_EQ(v2->metadata[0], COLUMNAR_GROUPED);
    EXPECT_EQ(v2->metadata[1], end.empty() ? 0 : 1);
    EXPECT_EQ(decode_ok(v2->data, v2->metadata), grouped);
  }
}

// A CR before each LF is kept as the end of the last template piece rather than stripped, so the
// lines come back with their CRLF.
TEST(NdjsonColumnarEncode, CrlfStaysInTheLastPiece) {
  const std::string row = R"({"identifier_of_the_record":"abc","description_of_the_record":12345})";
  const Bytes input = bytes_of(row + "\r\n" + row + "\r\n");
  std::optional<TransformOutput> got = ndjson_columnar_encode(input);
  ASSERT_TRUE(got.has_value());
  // The last piece is "}" and CR: length 2, then 7D 0D, then the suffix byte.
  const std::string metadata = to_hex(got->metadata);
  // Five bytes in hex with single spaces take 5 × 3 − 1 = 14 characters, so the substring is
  // exactly the last five metadata bytes.
  EXPECT_EQ(metadata.substr(metadata.size() - 14), "02 00 7D 0D 00");
}

// Thirteen lines: b at 0, 3, 5, 9 and 11 and a at 1, 4, 7, 10 and 12 give two groups of five; c at
// 2 and 8 and "text" at 6 are residual.
TEST(NdjsonColumnarEncode, GroupsAreOrderedByFirstLineAndResidualLinesAscending) {
  const std::string a = R"({"a key long enough to pay for its group":"first kind"})";
  const std::string b = R"({"b key long enough to pay for its group":"second kind"})";
  const std::string c = R"({"c key long enough to pay for its group":"third kind"})";
  // b appears first; c forms a group too small to keep, its lines become residual.
  const Bytes input = bytes_of(join_lines({b, a, c, b, a, b, "text", a, c, b, a, b, a}));
  // Groups are expected in order of their first line, so b, whose first line is 0, precedes a,
  // whose first line is 1.
  std::optional<TransformOutput> got = ndjson_columnar_encode(input);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->metadata[0], COLUMNAR_GROUPED);
  // Metadata prefix for the grouped form up to and including the first group's index list,
  // compared as given.
  Bytes expected_groups = hex("02 01 0D 00 00 00 02 00");
  // Group b first: lines 0, 3, 5, 9, 11.
  append(expected_groups, hex("05 00 00 00 00 00 00 00 03 00 00 00 05 00 00 00 09 00 00 00 0B 00 00 00"));
  EXPECT_EQ(to_hex(ByteSpan(got->metadata).first(expected_groups.size())), to_hex(expected_groups));
  // Residual lines 2, 6, 8 in ascending order, joined by LF after the groups' data.
  const std::string tail = to_hex(ByteSpan(got->metadata).last(16));
  EXPECT_EQ(tail, "03 00 00 00 02 00 00 00 06 00 00 00 08 00 00 00");
  // Residual lines are joined by LF in ascending line order, with no LF after the last one in the
  // data.
  const std::string residual = c + "\ntext\n" + c;
  EXPECT_EQ(Bytes(got->data.end() - static_cast<std::ptrdiff_t>(residual.size()), got->data.end()),
            bytes_of(residual));
  EXPECT_EQ(decode_ok(got->data, got->metadata), input);
}

// An empty line makes the columnar encoder decline, so the pipeline falls back to other
// transforms.
TEST(NdjsonColumnarEncode, InputWithAnEmptyLineIsLeftToTheKeyDictionary) {
  const std::string row = R"({"identifier_of_the_record":"abc","description_of_the_record":12345})";
  const Bytes input = bytes_of(join_lines({row, row, "", row, row, row}));
  std::optional<std::vector<uint8_t>> max = pipeline_round_trip(input, MODE_MAX);
  ASSERT_TRUE(max.has_value());
  // In MODE_MAX only the key dictionary applies to this input.
  EXPECT_EQ(*max, std::vector<uint8_t>{TRANSFORM_KEY_DICTIONARY});
  std::optional<std::vector<uint8_t>> fast = pipeline_round_trip(input, MODE_FAST);
  ASSERT_TRUE(fast.has_value());
  // In MODE_FAST no transform applies and the input goes through unchanged.
  EXPECT_EQ(*fast, std::vector<uint8_t>{});

  // Without the empty line the columnar form applies.
  std::optional<std::vector<uint8_t>> columnar = pipeline_round_trip(bytes_of(join_lines({row, row, row})), MODE_MAX);
  ASSERT_TRUE(columnar.has_value());
  ASSERT_FALSE(columnar->empty());
  // Only the first applied kind is checked; later transforms may follow it.
  EXPECT_EQ(columnar->front(), TRANSFORM_NDJSON_COLUMNAR);
}

// ---- Decoder ----

struct DecodeCase {
  // All three strings are hex text, turned into bytes by `hex` in the loop below.
  std::string name;
  std::string data;      // hex
  std::string metadata;  // hex
  std::string expected;  // hex
};

// A one-row, one-column table {"a":V}: pieces 7B 22 61 22 3A and 7D.
const char* ONE_CELL = "01 01 00 00 00 01 00 00 02 00 05 00 7B 22 61 22 3A 01 00 7D";

// Two rows {"u":V} and the descriptor list of a column {"a":_,"b":_} at index 0.
const char* TWO_NESTED_ROWS = "01 02 00 00 00 01 00 00 02 00 05 00 7B 22 75 22 3A 01 00 7D";
// Descriptor list for a nested column: the key names a and b plus the pieces that rebuild an
// object from two sub-columns.
const char* NESTED_AB_DESCRIPTORS =
    "02 01 00 00 02 00 01 00 61 01 00 62 03 00 05 00 7B 22 61 22 3A 05 00 2C 22 62 22 3A 01 00 7D";

// Malformed or unrecognised metadata never raises an error here; the decoder returns the data
// unchanged, and only well-formed metadata rebuilds lines.
TEST(NdjsonColumnarDecode, CasesThatLeaveTheDataOrRebuildRows) {
  // Common start of grouped metadata with one line and one group, completed differently by each
  // group case.
  const std::string grouped_one_row_prefix = "02 00 01 00 00 00 01 00 ";
  const std::vector<DecodeCase> cases = {
      {"empty metadata", "41 42", "", "41 42"},
      {"unknown version", "41 42", "03 00 00 00", "41 42"},
      {"version 0", "41 42", "00", "41 42"},
      // Version 1.
      {"uniform header of 9 bytes", "31", "01 01 00 00 00 01 00 00 02", "31"},
      {"one cell", "31", ONE_CELL, "7B 22 61 22 3A 31 7D"},
      {"one cell with final LF", "31", "01 01 00 00 00 01 00 01 02 00 05 00 7B 22 61 22 3A 01 00 7D",
       "7B 22 61 22 3A 31 7D 0A"},
      {"suffix byte 00", "31", std::string(ONE_CELL) + " 00", "7B 22 61 22 3A 31 7D"},
      {"unknown suffix byte", "31", std::string(ONE_CELL) + " 07 01", "7B 22 61 22 3A 31 7D"},
      {"descriptor list that does not parse", "31", std::string(ONE_CELL) + " 02 01 00", "7B 22 61 22 3A 31 7D"},
      {"nested suffix: one object column of two rows flattened into keys a and b", "31 01 33 00 32 01 34",
       std::string(TWO_NESTED_ROWS) + " " + NESTED_AB_DESCRIPTORS,
       "7B 22 75 22 3A 7B 22 61 22 3A 31 2C 22 62 22 3A 32 7D 7D 0A 7B 22 75 22 3A 7B 22 61 22 3A 33 2C 22 62 22 3A "
       "34 7D 7D"},
      // The rows do not fit the rebuilt columns, which come back as they are.
      {"nested suffix, data with a column too many", "31 01 33 00 32 01 34 00 35 01 36",
       std::string(TWO_NESTED_ROWS) + " " + NESTED_AB_DESCRIPTORS,
       "7B 22 61 22 3A 31 2C 22 62 22 3A 32 7D 01 7B 22 61 22 3A 33 2C 22 62 22 3A 34 7D 00 35 01 36"},
      {"nested suffix, list cut short", "31 01 33 00 32 01 34",
       std::string(TWO_NESTED_ROWS) + " 02 01 00 00 02 00 01 00 61", "31 01 33 00 32 01 34"},
      {"piece count 0", "31", "01 01 00 00 00 01 00 00 00 00", "31"},
      {"piece runs past the end", "31", "01 01 00 00 00 01 00 00 02 00 05 00 7B 22 61 22 3A 02 00 7D", "31"},
      {"piece count not column count + 1", "31", "01 01 00 00 00 02 00 00 02 00 05 00 7B 22 61 22 3A 01 00 7D",
       "31"},
      {"row count 0", "31", "01 00 00 00 00 01 00 00 02 00 05 00 7B 22 61 22 3A 01 00 7D", "31"},
      {"column count 0", "31", "01 01 00 00 00 00 00 00 01 00 01 00 7D", "31"},
      {"more columns than announced", "31 00 32", ONE_CELL, "31 00 32"},
      {"more rows than announced", "31 01 32", ONE_CELL, "31 01 32"},
      {"two rows, the second empty", "31 01", "01 02 00 00 00 01 00 00 02 00 05 00 7B 22 61 22 3A 01 00 7D",
       "7B 22 61 22 3A 31 7D 0A 7B 22 61 22 3A 7D"},
      // Version 2.
      {"grouped metadata of 7 bytes", "41", "02 00 00 00 00 00 00", "41"},
      {"no lines, no groups, no residual lines", "41 42 43", "02 00 00 00 00 00 00 00 00 00 00 00", ""},
      {"residual line only", "41 42", "02 00 01 00 00 00 00 00 01 00 00 00 00 00 00 00", "41 42"},
      {"residual line with final LF", "41 42", "02 01 01 00 00 00 00 00 01 00 00 00 00 00 00 00", "41 42 0A"},
      {"residual lines out of order", "41 0A 42", "02 00 02 00 00 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00",
       "42 0A 41"},
      {"a slot left empty", "41", "02 00 02 00 00 00 00 00 01 00 00 00 00 00 00 00", "41"},
      {"line count beyond the stored indices", "41", "02 00 FF FF FF FF 00 00 01 00 00 00 00 00 00 00", "41"},
      {"index at or above the line count is ignored", "41 0A 42",
       "02 00 01 00 00 00 00 00 02 00 00 00 00 00 00 00 07 00 00 00", "41"},
      {"residual count runs past the metadata", "41", "02 00 01 00 00 00 00 00 02 00 00 00 00 00 00 00", "41"},
      {"residual count missing", "41", "02 00 00 00 00 00 00 00 01 00", "41"},
      {"residual line count differs", "41 0A 42", "02 00 01 00 00 00 00 00 01 00 00 00 00 00 00 00", "41 0A 42"},
      {"empty residual text", "", "02 00 01 00 00 00 00 00 01 00 00 00 00 00 00 00", ""},
      {"one group row", "01 00 00 00 31",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 14 00 00 00 " + ONE_CELL + " 00 00 00 00",
       "7B 22 61 22 3A 31 7D"},
      {"group flag and version bytes are not read", "01 00 00 00 31",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 14 00 00 00 " +
           "09 01 00 00 00 01 00 01 02 00 05 00 7B 22 61 22 3A 01 00 7D 00 00 00 00",
       "7B 22 61 22 3A 31 7D"},
      {"group data after the residual lines is not read", "01 00 00 00 31 41 42 43",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 14 00 00 00 " + ONE_CELL + " 00 00 00 00",
       "7B 22 61 22 3A 31 7D"},
      {"residual line replaces a group row", "01 00 00 00 31 41",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 14 00 00 00 " + ONE_CELL + " 01 00 00 00 00 00 00 00",
       "41"},
      {"group indices run past the metadata", "01 00 00 00 31", grouped_one_row_prefix + "02 00 00 00 00 00 00 00",
       "01 00 00 00 31"},
      {"group metadata runs past", "01 00 00 00 31",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 FF 00 00 00 " + ONE_CELL + " 00 00 00 00",
       "01 00 00 00 31"},
      {"group data length missing", "01 00 00",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 14 00 00 00 " + ONE_CELL + " 00 00 00 00", "01 00 00"},
      {"group data runs past", "02 00 00 00 31",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 14 00 00 00 " + ONE_CELL + " 00 00 00 00",
       "02 00 00 00 31"},
      {"group metadata of 9 bytes", "01 00 00 00 31",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 09 00 00 00 01 01 00 00 00 01 00 00 02 00 00 00 00",
       "01 00 00 00 31"},
      {"group row count differs from its index count", "01 00 00 00 31",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 14 00 00 00 " +
           "01 02 00 00 00 01 00 00 02 00 05 00 7B 22 61 22 3A 01 00 7D 00 00 00 00",
       "01 00 00 00 31"},
      {"group column data of another shape", "03 00 00 00 31 01 32",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 14 00 00 00 " + ONE_CELL + " 00 00 00 00",
       "03 00 00 00 31 01 32"},
      {"group with piece count 0", "01 00 00 00 31",
       grouped_one_row_prefix + "01 00 00 00 00 00 00 00 0A 00 00 00 01 01 00 00 00 01 00 00 00 00 00 00 00 00",
       "01 00 00 00 31"},
      {"two groups name one line, the later wins", "01 00 00 00 31 01 00 00 00 32",
       "02 00 01 00 00 00 02 00 01 00 00 00 00 00 00 00 14 00 00 00 " + std::string(ONE_CELL) +
           " 01 00 00 00 00 00 00 00 14 00 00 00 " + ONE_CELL + " 00 00 00 00",
       "7B 22 61 22 3A 32 7D"},
  };
  // Every case goes through decode_ok, so any error result fails the case as well as any byte
  // difference.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(decode_ok(hex(c.data), hex(c.metadata))), to_hex(hex(c.expected)));
  }
}

// A budget equal to the input size must succeed and one byte less must fail with the budget error,
// so the check happens on the exact output size.
TEST(NdjsonColumnarDecode, ExamplesStayWithinTheirBudget) {
  for (const std::string& text : {THREE_LINES, SIX_LINES}) {
    const Bytes input = bytes_of(text);
    std::optional<TransformOutput> coded = ndjson_columnar_encode(input);
    ASSERT_TRUE(coded.has_value());
    EXPECT_EQ(decode_ok(coded->data, coded->metadata, input.size()), input);
    // input.size() − 1: for THREE_LINES a budget of 101 against 102 output bytes.
    Result<Bytes> over = ndjson_columnar_decode(coded->data, coded->metadata, input.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(over.error().message, output_budget_exceeded().message);
  }
  // A data copy that is larger than the budget fails as well.
  Result<Bytes> copy = ndjson_columnar_decode(hex("41 42 43"), {}, 2);
  // With empty metadata the data is copied as is, and the copy is held to the budget too: 3 bytes
  // against 2.
  EXPECT_FALSE(copy.ok());
}

// Small inputs whose metadata would rebuild an enormous output must be cut off by the budget
// rather than fully expanded.
TEST(NdjsonColumnarDecode, HostileExpansionStopsAtTheBudget) {
  // One column of 200,000 empty values, each rebuilt with two pieces of 60,000 bytes.
  const uint32_t rows = 200000;
  // Uniform metadata built by hand: row count, one column, the final-LF flag and two pieces of
  // 60,000 bytes each.
  Bytes metadata = {COLUMNAR_UNIFORM};
  put_u32(metadata, rows);
  put_u16(metadata, 1);
  metadata.push_back(1);
  put_u16(metadata, 2);
  for (int i = 0; i < 2; ++i) {
    put_u16(metadata, 60000);
    metadata.resize(metadata.size() + 60000, '{');
  }
  // rows − 1 separators between empty values give exactly 200,000 rows of one column.
  const Bytes data(rows - 1, VALUE_SEPARATOR);
  // 1 MiB, 1,048,576 bytes: each row rebuilds to 120,000 bytes, so the ninth row already passes
  // the budget, far below the full 24,000,000,000 bytes.
  const uint64_t budget = 1 << 20;
  Result<Bytes> got = ndjson_columnar_decode(data, metadata, budget);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, output_budget_exceeded().message);

  // The grouped form: every row of the group repeats its pieces.
  Bytes grouped = {COLUMNAR_GROUPED, 0};
  // Grouped metadata built by hand: line count, one group whose index list names every line, the
  // uniform metadata above as the group's metadata, and a residual count of 0.
  put_u32(grouped, rows);
  put_u16(grouped, 1);
  put_u32(grouped, rows);
  for (uint32_t i = 0; i < rows; ++i) put_u32(grouped, i);
  put_u32(grouped, static_cast<uint32_t>(metadata.size()));
  append(grouped, metadata);
  put_u32(grouped, 0);
  Bytes grouped_data;
  // The grouped data starts with the length of the group's column data, as in SIX_LINES.
  put_u32(grouped_data, static_cast<uint32_t>(data.size()));
  append(grouped_data, data);
  // The same expansion reached through a group must hit the same budget error.
  got = ndjson_columnar_decode(grouped_data, grouped, budget);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, output_budget_exceeded().message);
}

// Each count is at its maximum or chosen so that multiplying by 4 wraps in 32 bits, and the
// metadata bytes present are too few to back it.
TEST(NdjsonColumnarDecode, StoredCountsNeverDriveAllocation) {
  // Counts at their maxima with nothing behind them: each is refused by the
  // bytes that are present (under the sanitizers a reservation from the
  // count would abort).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line count 2^32-1", "02 00 FF FF FF FF FF FF"},
      {"line count 2^32-1 with room for some indices", "02 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 00"},
      {"group row count 2^32-1", "02 00 01 00 00 00 01 00 FF FF FF FF 00 00 00 00"},
      {"group row count 2^30: 4n wraps in 32 bits", "02 00 01 00 00 00 01 00 00 00 00 40 00 00 00 00"},
      {"group metadata length 2^32-1", "02 00 00 00 00 00 01 00 00 00 00 00 FF FF FF FF"},
      {"residual count 2^30: 4k wraps in 32 bits", "02 00 01 00 00 00 00 00 00 00 00 40"},
      {"residual count 2^32-1", "02 00 01 00 00 00 00 00 FF FF FF FF 00 00 00 00"},
      {"uniform rows 2^32-1, piece count 2^16-1", "01 FF FF FF FF FE FF 00 FF FF"},
  };
  // Every case must fall back to returning the data unchanged, showing the count was rejected
  // against the bytes present.
  for (const auto& [name, metadata] : cases) {
    SCOPED_TRACE(name);
    const Bytes data = hex("FF FF FF FF 41");
    EXPECT_EQ(decode_ok(data, hex(metadata)), data);
  }
}

// ---- Nested step ----

TEST(NdjsonColumnarNested, FlatteningStaysWhenItRebuildsTheColumns) {
  // Six uniform rows whose user column holds objects of one layout, the kind of column flattening
  // applies to.
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) {
    lines.push_back(R"({"id":)" + std::to_string(i) + R"(,"user":{"name":"person )" + std::to_string(i) +
                    R"(","age":)" + std::to_string(20 + i) + "}}");
  }
  const Bytes input = bytes_of(join_lines(lines));
  std::optional<TransformOutput> got = ndjson_columnar_encode(input);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->metadata[0], COLUMNAR_UNIFORM);

  // The unflattened columns, as the header describes them.
  std::vector<std::vector<std::string>> columns(2);
  for (int i = 0; i < 6; ++i) {
    columns[0].push_back(std::to_string(i));
    columns[1].push_back(R"({"name":"person )" + std::to_string(i) + R"(","age":)" + std::to_string(20 + i) + "}");
  }
  const Bytes column_data = column_data_of(columns);
  // The expected flattening is computed directly from the unflattened columns, then compared with
  // what the encoder produced.
  std::optional<FlattenedColumns> flat = flatten_nested_columns(column_data, 6);
  // A null result means flattening is unavailable, and the comparison has nothing to check.
  if (!flat) GTEST_SKIP() << "no nested column is flattened in this build";
  Bytes expected_metadata(got->metadata.begin(), got->metadata.end());
  const Bytes suffix = serialize_column_descriptors(flat->descriptors);
  ASSERT_GT(expected_metadata.size(), suffix.size());
  // When flattening applies the metadata ends with the serialised descriptor list, and the data is
  // the flattened column data.
  EXPECT_EQ(Bytes(got->metadata.end() - static_cast<std::ptrdiff_t>(suffix.size()), got->metadata.end()), suffix);
  EXPECT_EQ(got->data, flat->data);
  EXPECT_NE(suffix[0], 0);
  EXPECT_EQ(decode_ok(got->data, got->metadata), input);

  // Without its descriptor list the metadata rebuilds the rows from the
  // data as it stands, so the flattened data is not taken for columns.
  Bytes bare(got->metadata.begin(), got->metadata.end() - static_cast<std::ptrdiff_t>(suffix.size()));
  // A 0x00 suffix marks no nested columns, so the decoder treats the flattened data as the plain
  // columns described by the header.
  bare.push_back(0x00);
  // The rows rebuilt this way differ from the input, showing the descriptor list is needed to read
  // flattened data.
  EXPECT_NE(decode_ok(got->data, bare), input);
}

TEST(NdjsonColumnarNested, ColumnsThatDoNotRebuildStayUnflattened) {
  // Keys in another order in a later row: the rebuild would use the first
  // row's layout, so the columns go on unflattened.
  std::vector<std::string> lines;
  // Only row 3 lists age before name; every other row has name first.
  for (int i = 0; i < 6; ++i) {
    lines.push_back(i == 3 ? R"({"id":3,"user":{"age":23,"name":"person 3"}})"
                           : R"({"id":)" + std::to_string(i) + R"(,"user":{"name":"person )" + std::to_string(i) +
                                 R"(","age":)" + std::to_string(20 + i) + "}}");
  }
  const Bytes input = bytes_of(join_lines(lines));
  std::optional<TransformOutput> got = ndjson_columnar_encode(input);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->metadata[0], COLUMNAR_UNIFORM);
  // The suffix byte stays 0x00 when rebuilding from the first row's layout would not give back row
  // 3.
  EXPECT_EQ(got->metadata.back(), 0x00);
  // Two segments mean the id and user columns stay whole rather than split into sub-columns.
  EXPECT_EQ(count_segments(got->data, COLUMN_SEPARATOR), 2u);
  EXPECT_EQ(decode_ok(got->data, got->metadata), input);
}

// Flattening may grow the data, but only up to max_flattened_size, and decoding must then fit in
// reverse_output_budget of the input size.
TEST(NdjsonColumnarNested, FlatteningStaysWithinTheBoundTheInverseBudgetAssumes) {
  // Every row has a key of its own: R rows flatten into R sub-columns of R
  // values, mostly null, which grows quadratically.
  for (int rows : {100, 1000}) {
    // With R rows the flattened form would hold R sub-columns of R values: 10,000 values at 100
    // rows, 1,000,000 at 1000.
    SCOPED_TRACE(std::to_string(rows) + " rows");
    std::vector<std::string> lines;
    for (int i = 0; i < rows; ++i) {
      lines.push_back("{\"id\":" + std::to_string(i) + ",\"u\":{\"k" + std::to_string(i) + "\":1}}");
    }
    const Bytes input = bytes_of(join_lines(lines));
    std::optional<TransformOutput> got = ndjson_columnar_encode(input);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->metadata[0], COLUMNAR_UNIFORM);
    // Any suffix byte other than 0x00 means a descriptor list follows, so the column was
    // flattened.
    const bool flattened = got->metadata.back() != NO_NESTED_COLUMNS_BYTE;
    // The test expects the 100-row input flattened and the 1000-row input left unflattened.
    EXPECT_EQ(flattened, rows == 100);
    EXPECT_LE(got->data.size(), max_flattened_size(input.size()));
    EXPECT_EQ(decode_ok(got->data, got->metadata, reverse_output_budget(input.size())), input);
    // The same input must also survive the full pipeline, not only the direct encoder.
    EXPECT_TRUE(pipeline_round_trip(input, MODE_FAST).has_value());
  }
}

// ---- Deep nesting ----

// A value nested `depth` levels deep: objects {"a":...} or arrays [...].
std::string deep_value(size_t depth, bool objects) {
  // Builds the value by writing all openers, then "1", then all closers, so no recursion is used.
  std::string out;
  // Objects take 6 bytes per level, 5 for `{"a":` and 1 for `}`, arrays 2; depth × 6 + 8 covers
  // either form.
  out.reserve(depth * 6 + 8);
  for (size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
  out += "1";
  for (size_t i = 0; i < depth; ++i) out += objects ? "}" : "]";
  return out;
}

// Each input holds at least one value a million levels deep, inside a column, as a whole line, or
// with brackets left open.
TEST(NdjsonColumnarDeepNesting, MillionLevelLinesRoundTripThroughThePipeline) {
  // At this depth each deep string is about 6,000,000 bytes for objects and 2,000,000 for arrays.
  const size_t depth = 1000000;
  const std::string objects = deep_value(depth, true);
  const std::string arrays = deep_value(depth, false);
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"nested objects in a column",
       join_lines({"{\"id\":1,\"v\":" + objects + "}", "{\"id\":2,\"v\":" + objects + "}",
                   "{\"id\":3,\"v\":" + objects + "}"})},
      {"nested arrays in a column", join_lines({"{\"v\":" + arrays + "}", "{\"v\":" + arrays + "}"})},
      {"a line that is the deep object itself", join_lines({objects, objects})},
      {"brackets never closed", join_lines({"{\"v\":" + std::string(depth, '['), "{\"v\":" + std::string(depth, '{'),
                                            "{\"v\":1}", "{\"v\":1}", "{\"v\":1}", "{\"v\":1}", "{\"v\":1}"})},
  };
  for (const auto& [name, text] : inputs) {
    SCOPED_TRACE(name);
    const Bytes input = bytes_of(text);
    // Only MODE_FAST is run, and only the exact round trip is checked, not which transforms
    // applied.
    EXPECT_TRUE(pipeline_round_trip(input, MODE_FAST).has_value());
  }
}

// ---- Properties ----

class RandomNdjson {
 public:
  // A fixed seed gives the same sequence of documents on every run, so a failure can be reproduced
  // from its index.
  explicit RandomNdjson(uint64_t seed) : rng_(seed) {}

  // Precondition n > 0; every call below passes at least 1, through a constant or a size plus 1.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  // Numbers include forms that differ only in spelling, such as 0 and -0, and strings include
  // escapes and multibyte UTF-8, which the round trip must keep byte for byte.
  std::string scalar() {
    static const std::vector<std::string> numbers = {"0", "-0", "1.0", "1e5", "-1.5E-3", "123456789012345678901",
                                                     "0.1", "2", "-7", "1E+2"};
    static const std::vector<std::string> strings = {
        R"("alpha")", R"("")", R"("a \"quoted\" word")", R"("back\\slash")", R"("tab\tnew\nline")",
        R"("\u00e9t\u00e9")", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", R"("/a/b/c")", R"("x,y}z]")"};
    switch (below(4)) {
      case 0: return numbers[below(numbers.size())];
      case 1: return strings[below(strings.size())];
      // Half null, half true; the fourth branch adds plain integers below 100,000.
      case 2: return chance(50) ? "null" : "true";
      default: return std::to_string(below(100000));
    }
  }

  // Nesting is bounded: only values at depth 0 or 1 may become objects or two-element arrays, so a
  // top-level object holds at most two levels of nested objects.
  std::string value(int depth) {
    // The nested object uses a random template, unlike the top-level call in document, which may
    // fix one.
    if (depth < 2 && chance(20)) return object(depth + 1, below(4));
    if (depth < 2 && chance(10)) return std::string("[").append(scalar()).append(",").append(scalar()).append("]");
    return scalar();
  }

  // Keys always follow the template's order; only the values vary, so equal shapes give lines of
  // one template unless a value nests.
  std::string object(int depth, size_t shape) {
    static const std::vector<std::vector<std::string>> templates = {
        {"id", "name", "ok"}, {"level", "msg"}, {"a"}, {"user", "tags", "score", "when"}};
    // shape is taken modulo the four templates, so any size_t is a valid shape.
    const std::vector<std::string>& keys = templates[shape % templates.size()];
    std::string out = "{";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ",";
      out += "\"" + keys[i] + "\":" + value(depth);
    }
    return out + "}";
  }

  // A nested column whose objects share one layout, with null rows and
  // missing keys now and then.
  std::string nested_line(size_t i) {
    // About 10% of rows have a null user, and about 10% of the others lack the city key.
    std::string user = "null";
    if (!chance(10)) {
      user = R"({"name":)" + scalar() + R"(,"age":)" + std::to_string(below(90));
      if (!chance(10)) user += R"(,"city":)" + scalar();
      user += "}";
    }
    return "{\"id\":" + std::to_string(i) + ",\"user\":" + user + ",\"ok\":" + scalar() + "}";
  }

  // One to 40 lines of one of four kinds, with CR on every line in about 15% of documents and a
  // final LF in about 70%.
  Bytes document() {
    const size_t lines = below(40) + 1;
    // Kind 0 repeats one shape; 1 mixes two templates with about 10% plain text; 2 builds nested
    // lines; 3 mixes random shapes when shape is 0 and repeats one otherwise, with about 5% array
    // lines.
    const int kind = static_cast<int>(below(4));
    const size_t shape = below(4);
    const bool crlf = chance(15);
    std::string out;
    for (size_t i = 0; i < lines; ++i) {
      std::string line;
      switch (kind) {
        case 0: line = object(0, shape); break;                             // uniform
        case 1: line = chance(10) ? "plain text" : object(0, below(2)); break;  // mixed templates
        case 2: line = nested_line(i); break;                              // nested
        default: line = chance(5) ? "[1,2]" : object(0, shape == 0 ? below(4) : shape);
      }
      // CR goes on every line of a CRLF document, the last included, whether or not an LF follows
      // it.
      if (crlf) line.push_back('\r');
      out += line;
      // Every line but the last gets an LF; the last gets one about 70% of the time.
      if (i + 1 < lines || chance(70)) out += "\n";
    }
    // Now and then an LF anywhere, which may make an empty line.
    if (chance(3)) out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)), '\n');
    // The inserted LF can fall at the start, the end or beside another LF, producing empty lines
    // the encoder must decline.
    return bytes_of(out);
  }

  // One of five mutations per call: overwrite a byte, truncate, append a byte, set a 4-byte run to
  // all 0xFF or all 0x00, or flip one to four bits.
  Bytes mutate(Bytes bytes) {
    switch (below(5)) {
      case 0:
        if (!bytes.empty()) bytes[below(bytes.size())] = static_cast<uint8_t>(rng_());
        break;
      // The new size may be 0, which leaves an empty buffer.
      case 1: bytes.resize(below(bytes.size() + 1)); break;
      case 2: bytes.push_back(static_cast<uint8_t>(rng_())); break;
      case 3:
        // A 4-byte run of 0xFF or 0x00 turns any 32-bit count it covers into 2^32 − 1 or 0, the
        // extremes the decoder must reject without allocating from them.
        if (bytes.size() >= 4) {
          const size_t at = below(bytes.size() - 3);
          for (int i = 0; i < 4; ++i) bytes[at + i] = chance(50) ? 0xFF : 0x00;
        }
        break;
      default:
        // The loop stops early if the buffer is empty, since below(0) would divide by zero.
        for (size_t n = below(4) + 1; n > 0 && !bytes.empty(); --n) bytes[below(bytes.size())] ^= 1u << below(8);
    }
    return bytes;
  }

 private:
  // Seeded 64-bit Mersenne Twister; every random choice in the class draws from it.
  std::mt19937_64 rng_;
};

// Each document is encoded directly when the encoder accepts it, and always sent through the
// pipeline in all three modes.
TEST(NdjsonColumnarProperties, RandomNdjsonRoundTripsInEveryMode) {
  RandomNdjson random(0x9D150);
  int uniform = 0;
  int grouped = 0;
  int flattened = 0;
  for (int i = 0; i < 1500; ++i) {
    const Bytes input = random.document();
    std::optional<TransformOutput> direct = ndjson_columnar_encode(input);
    if (direct) {
      const bool is_uniform = direct->metadata[0] == COLUMNAR_UNIFORM;
      const bool is_flattened = is_uniform && direct->metadata.back() != 0;
      (is_uniform ? uniform : grouped)++;
      // A uniform result counts toward flattened only when its last metadata byte is non-zero.
      flattened += is_flattened;
      // The size test leaves out the nested suffix byte; a flattening may grow.
      if (!is_flattened) {
        ASSERT_LT(direct->data.size() + direct->metadata.size() - is_uniform, input.size());
      }
      ASSERT_EQ(decode_ok(direct->data, direct->metadata), input);
    }
    // The pipeline must round-trip every document, including those the direct encoder declines.
    for (Mode mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
      SCOPED_TRACE("document " + std::to_string(i) + " mode " + std::to_string(mode));
      ASSERT_TRUE(pipeline_round_trip(input, mode).has_value()) << to_hex(input);
    }
  }
  // Minimum counts make sure the generator actually reaches each form rather than passing by
  // declining everything.
  EXPECT_GT(uniform, 200);
  EXPECT_GT(grouped, 50);
  // Probes whether flattening works in this build with a two-row column of objects; the flattened
  // count is checked only if it does.
  if (flatten_nested_columns(bytes_of("{\"a\":1}\x01{\"a\":2}"), 2)) {
    EXPECT_GT(flattened, 20);
  }
}

// Mutated encodings must decode within the budget or fail only with the budget error, never with
// another error or an oversized result.
TEST(NdjsonColumnarProperties, InverseSurvivesMutatedMetadataAndData) {
  RandomNdjson random(0xBADC0DE);
  const uint64_t budget = 1 << 16;
  for (int i = 0; i < 4000; ++i) {
    const Bytes input = random.document();
    std::optional<TransformOutput> coded = ndjson_columnar_encode(input);
    if (!coded) continue;
    // The metadata is always mutated; the data is mutated too in about 30% of cases.
    const Bytes metadata = random.mutate(coded->metadata);
    const Bytes data = random.chance(30) ? random.mutate(coded->data) : coded->data;
    // 1 << 16 is 65,536 bytes, which caps any expansion a mutated count could cause.
    Result<Bytes> got = ndjson_columnar_decode(data, metadata, budget);
    if (got.ok()) {
      EXPECT_LE(got->size(), budget);
    } else {
      EXPECT_EQ(got.error().message, output_budget_exceeded().message);
    }
  }
}

// Every NDJSON file comes back through the pipeline in modes "max" and
// "fast", and some of them take the columnar form.
void expect_ndjson_files_round_trip(const std::vector<std::filesystem::path>& files) {
  // Only .ndjson files are tested; both counts must end above zero, so a directory with none
  // fails.
  int ndjson_files = 0;
  int columnar = 0;
  for (const std::filesystem::path& path : files) {
    if (path.extension() != ".ndjson") continue;
    const Bytes input = test::read_file(path);
    for (Mode mode : {MODE_MAX, MODE_FAST}) {
      SCOPED_TRACE(path.filename().string() + " mode " + std::to_string(mode));
      std::optional<std::vector<uint8_t>> kinds = pipeline_round_trip(input, mode);
      ASSERT_TRUE(kinds.has_value());
      // Columnar use is counted only in MODE_MAX and only when it is the first transform applied.
      if (mode == MODE_MAX && !kinds->empty() && kinds->front() == TRANSFORM_NDJSON_COLUMNAR) ++columnar;
    }
    ++ndjson_files;
  }
  EXPECT_GT(ndjson_files, 0);
  EXPECT_GT(columnar, 0);
}

TEST(NdjsonColumnarProperties, FixtureFilesRoundTripThroughThePipeline) {
  // The fixture directory is always expected to hold NDJSON files, and at least one must take the
  // columnar form.
  expect_ndjson_files_round_trip(test::json_files_in(test::fixture_dir()));
}

TEST(NdjsonColumnarProperties, CorpusFilesRoundTripThroughThePipeline) {
  const test::Corpus corpus = test::find_corpus();
  // When no corpus is found the test is skipped with the given reason instead of failing.
  if (!corpus.found()) GTEST_SKIP() << corpus.skip_reason;
  expect_ndjson_files_round_trip(test::json_files_in(corpus.dir));
}

}  // namespace
}  // namespace qlv
