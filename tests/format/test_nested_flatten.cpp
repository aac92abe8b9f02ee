/*
 * Tests nested-column flattening. A column whose rows are JSON objects or `null` is split into one
 * column per key. A descriptor records the keys, the raw text pieces between values and, when some
 * rows lack keys, an absence bitmap. Each test builds column data with ColumnDataWriter, flattens
 * it, checks the bytes and descriptors, and passes the result back through
 * unflatten_nested_columns, whose output must match the input exactly. Other tests cover the
 * descriptor list's wire form and parser, how cut_object splits members and pieces, the shape and
 * size limits, and unflattening of odd shapes within an output budget.
 */
#include "format/nested_flatten.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "format/json_scan.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

// Column data from text rows: columns[c][r].
Bytes column_data(const std::vector<std::vector<std::string>>& columns) {
  // In the expected hex of the tests below, values inside a column are separated by 0x01 and
  // columns by 0x00. Each start_column opens the next column, so columns[c] must list its row
  // values in row order.
  ColumnDataWriter writer;
  for (const auto& column : columns) {
    writer.start_column();
    for (const std::string& v : column) writer.add_value(bytes_of(v));
  }
  return writer.take();
}

// The rebuild that every caller runs before it keeps a flattening.
bool rebuilds(const FlattenedColumns& flat, ByteSpan original, uint32_t rows) {
  // Segments are counted on the flattened data itself. The input's own length is passed as the
  // output budget, so a rebuild that would come out larger than the input fails instead of being
  // compared.
  Result<Bytes> back = unflatten_nested_columns(flat.data, flat.descriptors, rows,
                                                count_segments(flat.data, COLUMN_SEPARATOR), original.size());
  // Only an exact byte match counts, and an error from the unflatten counts as not rebuilding.
  return back.ok() && *back == Bytes(original.begin(), original.end());
}

// Converts to strings so that EXPECT_EQ compares, and prints, keys and pieces as text.
std::vector<std::string> strings_of(const std::vector<Bytes>& list) {
  std::vector<std::string> out;
  for (const Bytes& b : list) out.emplace_back(b.begin(), b.end());
  return out;
}

// An empty pieces list or an empty bitmap is how the cases ask for a descriptor without template
// pieces or without absence bits.
ColumnDescriptor descriptor(uint16_t index, std::vector<std::string> keys, std::vector<std::string> pieces,
                            Bytes bitmap) {
  ColumnDescriptor d;
  d.column_index = index;
  for (const std::string& k : keys) d.keys.push_back(bytes_of(k));
  for (const std::string& p : pieces) d.pieces.push_back(bytes_of(p));
  d.bitmap = std::move(bitmap);
  return d;
}

// The wire field is the whole expected serialized list, written as hex.
struct ListCase {
  std::string name;
  ColumnDescriptors descriptors;
  std::string wire;  // hex
};

// The first serialized byte is the list kind: 1 when no descriptor has pieces or a bitmap, 2 when
// one has pieces, 3 when one has a bitmap. One kind governs every entry, so in the pieces case the
// second descriptor still writes a zero piece count even though it has no pieces.
TEST(ColumnDescriptorList, KindFollowsTheRichestDescriptor) {
  const std::vector<ListCase> cases = {
      {"keys only", {descriptor(2, {"a"}, {}, {})}, "01 01 02 00 01 00 01 00 61"},
      {"pieces", {descriptor(0, {"a"}, {"{\"a\":", "}"}, {}), descriptor(3, {}, {}, {})},
       "02 02 00 00 01 00 01 00 61 02 00 05 00 7B 22 61 22 3A 01 00 7D 03 00 00 00 00 00"},
      {"bitmap", {descriptor(1, {"a", "b"}, {}, hex("08"))},
       "03 01 01 00 02 00 01 00 61 01 00 62 00 00 01 00 00 00 08"},
      {"empty list", {}, "01 00"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = serialize_column_descriptors(c.descriptors);
    EXPECT_EQ(to_hex(wire), to_hex(hex(c.wire)));
    Bytes with_trailing = wire;
    // A stray byte after the list checks that the parser stops at the list's own end. bytes_read
    // must equal exactly the length the writer produced, leaving what follows to the caller.
    with_trailing.push_back(0xEE);
    std::optional<ParsedColumnDescriptors> parsed = parse_column_descriptors(with_trailing);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->bytes_read, wire.size());
    ASSERT_EQ(parsed->descriptors.size(), c.descriptors.size());
    for (size_t i = 0; i < c.descriptors.size(); ++i) {
      EXPECT_EQ(parsed->descriptors[i].column_index, c.descriptors[i].column_index);
      EXPECT_EQ(parsed->descriptors[i].keys, c.descriptors[i].keys);
      EXPECT_EQ(parsed->descriptors[i].pieces, c.descriptors[i].pieces);
      EXPECT_EQ(parsed->descriptors[i].bitmap, c.descriptors[i].bitmap);
    }
  }
}

// Every case must give nullopt rather than a partial list. The lists end early inside some field,
// use kinds 0 or 4 outside the three that are written, announce a bitmap longer than the bytes
// left, or announce a second descriptor that never comes.
TEST(ColumnDescriptorList, MalformedListsParseToNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"one byte", "02"},
      {"kind 4", "04 00"},
      {"kind 0", "00 00"},
      {"ends inside a key", "01 01 00 00 01 00 05 00 61 62"},
      {"no room for index and key count", "01 01 00 00 01"},
      {"piece count missing", "02 01 00 00 00 00"},
      {"bitmap longer than the list", "03 01 00 00 00 00 00 00 FF FF FF FF 00"},
      {"second descriptor missing", "01 02 00 00 00 00"},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_column_descriptors(hex(wire)).has_value());
  }
}


// An empty pairs list marks a text that cut_object must refuse.
struct PairsCase {
  std::string name;
  std::string text;
  std::vector<std::string> pairs;   // key=value; empty means nothing
  std::vector<std::string> pieces;  // template pieces when the text is read
};

// The nested columns read their objects with cut_object and json_value_end.
TEST(ObjectPairs, KeysValuesAndPiecesOfTheObjectGrammar) {
  // There is one more piece than there are members. The first piece runs from the start of the
  // text through the first colon, each middle piece runs from the end of a value through the next
  // colon, and the last runs from the final value to the end of the input. Spacing and trailing
  // bytes are included. Keys stay escaped as written, and a repeated key is listed twice. An
  // object with no members, such as "{}", gives nullopt, just like text that is not an object.
  const std::vector<PairsCase> cases = {
      {"flat", R"({"a":1,"b":"x"})", {"a=1", "b=\"x\""}, {R"({"a":)", R"(,"b":)", "}"}},
      {"spacing kept in pieces", " { \"a\" : 1 , \"b\":[2] } ", {"a=1", "b=[2]"}, {" { \"a\" : ", " , \"b\":", " } "}},
      {"escaped key", R"({"a\"b":{"c":1}})", {R"(a\"b={"c":1})"}, {R"({"a\"b":)", "}"}},
      {"trailing comma", R"({"a":1,})", {"a=1"}, {R"({"a":)", ",}"}},
      {"repeated key", R"({"a":1,"a":2})", {"a=1", "a=2"}, {R"({"a":)", R"(,"a":)", "}"}},
      {"bytes after the brace", R"({"a":1}xyz)", {"a=1"}, {R"({"a":)", "}xyz"}},
      {"empty object", "{}", {}, {}},
      {"empty with space", "{ }", {}, {}},
      {"not an object", "[1]", {}, {}},
      {"key without colon", R"({"a"})", {}, {}},
      {"unterminated key", R"({"a)", {}, {}},
      {"no value", R"({"a":})", {}, {}},
      {"two values", R"({"a":1 2})", {}, {}},
      {"open at the end", R"({"a":1)", {}, {}},
      {"comma first", R"({,"a":1})", {}, {}},
  };
  for (const PairsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ObjectCut> object = cut_object(as_span(c.text), json_value_end);
    // Presence is checked before members are read, because the refused cases have no object to
    // inspect.
    ASSERT_EQ(object.has_value(), !c.pairs.empty());
    if (c.pairs.empty()) continue;
    std::vector<std::string> got;
    for (const ObjectMember& p : object->members) {
      got.push_back(std::string(p.key.begin(), p.key.end()) + "=" + std::string(p.value.begin(), p.value.end()));
    }
    EXPECT_EQ(got, c.pairs);
    std::vector<std::string> pieces;
    for (ByteSpan p : object->pieces) pieces.emplace_back(p.begin(), p.end());
    EXPECT_EQ(pieces, c.pieces);
  }
}

// flattened is the whole data after flattening, including plain columns. bitmap is empty when no
// bit is needed. list_kind is the expected first byte of the serialized descriptor list.
struct FlattenCase {
  std::string name;
  std::vector<std::vector<std::string>> columns;
  std::string flattened;  // hex
  std::vector<std::string> keys;
  std::vector<std::string> pieces;
  std::string bitmap;  // hex
  uint8_t list_kind;
};

// The bitmap has one bit per key and row, at index key × rows + row, set where that row lacks the
// key. With 2 rows, key b missing in row 1 sets bit 1 × 2 + 1 = 3, giving 08. With 3 rows, the
// null row 1 sets bits 1 and 4, and b missing in row 2 sets bit 5, giving 32. Absent values are
// written as `null` in their column. Pieces follow the first object, so a key it lacks gets no
// piece.
TEST(NestedFlattening, ExamplesFlattenAndRebuild) {
  const std::vector<FlattenCase> cases = {
      {"same keys: template form",
       {{R"({"a":1,"b":2})", R"({"a":3,"b":4})"}},
       "31 01 33 00 32 01 34",
       {"a", "b"},
       {R"({"a":)", R"(,"b":)", "}"},
       "",
       DESCRIPTORS_TEMPLATE},
      {"absent key: bitmap, compact row",
       {{R"({"a":1,"b":2})", R"({"a":3})"}},
       "31 01 33 00 32 01 6E 75 6C 6C",
       {"a", "b"},
       {R"({"a":)", R"(,"b":)", "}"},
       "08",
       DESCRIPTORS_BITMAP},
      {"null row, space after the colon",
       {{R"({"a": 1})", "null"}},
       "31 01 6E 75 6C 6C",
       {"a"},
       {R"({"a": )", "}"},
       "",
       DESCRIPTORS_TEMPLATE},
      // With a bitmap the null row is marked as well (bits 1 and 4 of keys
      // a and b), so that it is rebuilt as `null` and not as an object.
      {"null row beside an absent key",
       {{R"({"a":1,"b":2})", "null", R"({"a":3})"}},
       "31 01 6E 75 6C 6C 01 33 00 32 01 6E 75 6C 6C 01 6E 75 6C 6C",
       {"a", "b"},
       {R"({"a":)", R"(,"b":)", "}"},
       "32",
       DESCRIPTORS_BITMAP},
      {"first object lacks a compact key",
       {{R"({"a":1})", R"({"a":2,"b":3})"}},
       "31 01 32 00 6E 75 6C 6C 01 33",
       {"a", "b"},
       {R"({"a":)", "}"},
       "04",
       DESCRIPTORS_BITMAP},
      {"plain columns around the nested one",
       {{"1", "2"}, {R"({"x":"p"})", R"({"x":"q"})"}, {"", "z"}},
       "31 01 32 00 22 70 22 01 22 71 22 00 01 7A",
       {"x"},
       {R"({"x":)", "}"},
       "",
       DESCRIPTORS_TEMPLATE},
  };
  for (const FlattenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = column_data(c.columns);
    // The row count is read from the first column; every column in a case has that many rows.
    const auto rows = static_cast<uint32_t>(c.columns[0].size());
    std::optional<FlattenedColumns> flat = flatten_nested_columns(input, rows);
    ASSERT_TRUE(flat.has_value());
    EXPECT_EQ(to_hex(flat->data), to_hex(hex(c.flattened)));
    ASSERT_EQ(flat->descriptors.size(), 1u);
    const ColumnDescriptor& d = flat->descriptors[0];
    EXPECT_EQ(strings_of(d.keys), c.keys);
    EXPECT_EQ(strings_of(d.pieces), c.pieces);
    EXPECT_EQ(to_hex(d.bitmap), to_hex(hex(c.bitmap)));
    // Only the kind byte is compared here; ColumnDescriptorList tests the full layout.
    EXPECT_EQ(serialize_column_descriptors(flat->descriptors)[0], c.list_kind);
    EXPECT_TRUE(rebuilds(*flat, input, rows));
  }
}

// Each row must be either an object that cut_object reads, which excludes {}, or exactly `null`,
// and not every row may be null. An empty value, an array, a scalar or `Null` leaves the column
// unflattened. With no other column to flatten, the whole result is nullopt.
TEST(NestedFlattening, ColumnsThatAreNotNestedGiveNothing) {
  const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> cases = {
      {"null and an empty object", {{"null", "{}"}}},
      {"only null", {{"null", "null"}}},
      {"an empty value", {{R"({"a":1})", ""}}},
      {"an array beside objects", {{R"({"a":1})", "[1]"}}},
      {"Null is not null", {{R"({"a":1})", "Null"}}},
      {"an object that does not parse", {{R"({"a":1})", R"({"a" 1})"}}},
      {"scalars", {{"1", "2"}}},
  };
  for (const auto& [name, columns] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(flatten_nested_columns(column_data(columns), 2).has_value());
  }
  // A column that cannot be read stays as it is while its neighbour is flattened.
  const Bytes mixed = column_data({{"null", "{}"}, {R"({"a":1})", R"({"a":2})"}});
  std::optional<FlattenedColumns> flat = flatten_nested_columns(mixed, 2);
  ASSERT_TRUE(flat.has_value());
  // The unreadable first column is copied with its separators as it was. The descriptor's
  // column_index of 1 names the flattened column by its position in the input.
  EXPECT_EQ(to_hex(flat->data), "6E 75 6C 6C 01 7B 7D 00 31 01 32");
  EXPECT_EQ(flat->descriptors[0].column_index, 1);
}

// A shape mismatch refuses the whole data, not just one column. That covers a row count other than
// the real one, zero rows, or a later column with fewer values than the first.
TEST(NestedFlattening, ShapeAndLimitsRefuseTheWholeData) {
  const Bytes two_rows = column_data({{R"({"a":1})", R"({"a":2})"}, {"1", "2"}});
  EXPECT_FALSE(flatten_nested_columns(two_rows, 3).has_value());
  EXPECT_FALSE(flatten_nested_columns(two_rows, 0).has_value());
  const Bytes second_short = column_data({{R"({"a":1})", R"({"a":2})"}, {"1"}});
  EXPECT_FALSE(flatten_nested_columns(second_short, 2).has_value());

  // 255 nested columns still flatten, but adding a 256th refuses everything.
  std::vector<std::vector<std::string>> columns(255, {R"({"a":1})", R"({"a":2})"});
  ASSERT_TRUE(flatten_nested_columns(column_data(columns), 2).has_value());
  columns.push_back({R"({"a":1})", R"({"a":2})"});
  EXPECT_FALSE(flatten_nested_columns(column_data(columns), 2).has_value());

  // A single key of 65536 bytes, or one object with 65536 keys, refuses the data as well.
  const std::string long_key(65536, 'k');
  EXPECT_FALSE(flatten_nested_columns(column_data({{"{\"" + long_key + "\":1}"}}), 1).has_value());
  std::string wide = "{";
  for (int k = 0; k < 65536; ++k) wide += (k ? ",\"" : "\"") + std::to_string(k) + "\":1";
  wide += "}";
  EXPECT_FALSE(flatten_nested_columns(column_data({{wide}}), 1).has_value());
}

TEST(NestedFlattening, SparseWideObjectsAreNotBlownUp) {
  // Every row has a key of its own: R keys of R rows each, almost all `null`.
  auto sparse = [](int rows) {
    std::vector<std::string> column;
    for (int r = 0; r < rows; ++r) column.push_back("{\"k" + std::to_string(r) + "\":1}");
    return column_data({column});
  };
  const Bytes small = sparse(100);  // 100 x 100 cells stay below 1 MiB
  std::optional<FlattenedColumns> flat = flatten_nested_columns(small, 100);
  ASSERT_TRUE(flat.has_value());
  // The flattened data may be no larger than max_flattened_size of the input. The 100-row case
  // fits and must still rebuild exactly, while the 2000-row case is refused.
  EXPECT_LE(flat->data.size(), max_flattened_size(small.size()));
  EXPECT_TRUE(rebuilds(*flat, small, 100));

  const Bytes large = sparse(2000);  // 2000 x 2000 cells of `null`: about 10 MB from 20 kB
  EXPECT_FALSE(flatten_nested_columns(large, 2000).has_value());
}

struct VerifyCase {
  std::string name;
  std::vector<std::string> rows;
};

// The flattening is made, but its rebuild differs, so callers drop it.
TEST(NestedFlattening, RebuildCatchesWhatTheDescriptorsCannotHold) {
  // One set of pieces and one key order serve every row. Rows that differ in key order or spacing,
  // that repeat keys, or that hold only null values with no bitmap therefore come back different.
  // A row of only null values is rebuilt as `null`, as the null-row cases show. Flattening still
  // succeeds here, so only the rebuild comparison can turn these down.
  const std::vector<VerifyCase> cases = {
      {"key order", {R"({"a":1,"b":2})", R"({"b":3,"a":4})"}},
      {"spacing", {R"({"a":1,"b":2})", R"({"a":3, "b":4})"}},
      {"first object lacks a key, spaced objects", {R"({"a": 1})", R"({"a": 2, "b": 3})"}},
      {"all values null without a bitmap", {R"({"a":null})", R"({"a":1})"}},
      {"duplicate keys", {R"({"a":1,"a":2})", R"({"a":3,"a":4})"}},
      {"absent key in a spaced object", {R"({"a": 1, "b": 2})", R"({"a": 3})"}},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = column_data({c.rows});
    const auto rows = static_cast<uint32_t>(c.rows.size());
    std::optional<FlattenedColumns> flat = flatten_nested_columns(input, rows);
    ASSERT_TRUE(flat.has_value());
    EXPECT_FALSE(rebuilds(*flat, input, rows));
  }
}

struct UnflattenCase {
  std::string name;
  std::string data;  // hex
  ColumnDescriptors descriptors;
  uint32_t rows;
  uint64_t segments;
  std::string expected;  // hex
};

// The number of output columns is segments + descriptors − total keys. Each nested column's keys
// take that many segments, and a keyless descriptor still stands for one column. When the given
// segment or row count does not match the data, or keys outnumber segments, the data is returned
// unchanged rather than as an error.
TEST(NestedFlattening, UnflattenOfOddShapes) {
  const std::string keys_ab = "31 00 32";  // one row, sub-values 1 and 2
  // With no pieces, a row is rebuilt in compact form with keys quoted and values joined by commas,
  // and a descriptor whose index lies past the last column goes unused. When a column runs out of
  // segments, the template form writes the missing value as empty text between its pieces, while
  // the compact form leaves the key out. A set bit drops its key; if every key's bit is set, the
  // row becomes `null`. A keyless descriptor makes every row of its column `null`.
  const std::vector<UnflattenCase> cases = {
      {"segment count differs", keys_ab, {descriptor(0, {"a", "b"}, {}, {})}, 1, 3, keys_ab},
      {"row count differs", keys_ab, {descriptor(0, {"a", "b"}, {}, {})}, 2, 2, keys_ab},
      {"keys outnumber segments", keys_ab, {descriptor(0, {"a", "b", "c", "d"}, {}, {})}, 1, 2, keys_ab},
      {"compact without pieces", keys_ab, {descriptor(0, {"a", "b"}, {}, {})}, 1, 2,
       "7B 22 61 22 3A 31 2C 22 62 22 3A 32 7D"},
      {"index past the columns is unused", keys_ab, {descriptor(5, {"a"}, {}, {})}, 1, 2, keys_ab},
      {"later descriptor claims the column", keys_ab,
       {descriptor(0, {"a", "b"}, {}, {}), descriptor(0, {"c", "d"}, {}, {})}, 1, 2,
       // C = 2 + 2 - 4 = 0 columns: nothing is written
       ""},
      // C = 1 + 2 - 2 = 1: column 0 wants two segments and finds one.
      {"segments run out", "31",
       {descriptor(0, {"a", "b"}, {"<", "|", ">"}, {}), descriptor(9, {}, {}, {})}, 1, 1, "3C 31 7C 3E"},
      {"segments run out, compact", "31", {descriptor(0, {"a", "b"}, {}, {}), descriptor(9, {}, {}, {})}, 1, 1,
       "7B 22 61 22 3A 31 7D"},
      {"short bitmap counts as clear", "6E 75 6C 6C 00 6E 75 6C 6C",
       {descriptor(0, {"a", "b"}, {}, hex("01"))}, 1, 2, "7B 22 62 22 3A 6E 75 6C 6C 7D"},
      {"all bits set reads null", "6E 75 6C 6C 00 6E 75 6C 6C",
       {descriptor(0, {"a", "b"}, {}, hex("03"))}, 1, 2, "6E 75 6C 6C"},
      {"empty data, one row", "", {descriptor(0, {"a"}, {"<", ">"}, {})}, 1, 1, "3C 3E"},
      {"no keys: every row null", "31 01 32", {descriptor(0, {}, {}, {})}, 2, 1, "6E 75 6C 6C 01 6E 75 6C 6C 00 31 01 32"},
  };
  for (const UnflattenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must succeed under the 1000-byte budget, so these shapes are tolerated, not
    // errors.
    Result<Bytes> got = unflatten_nested_columns(hex(c.data), c.descriptors, c.rows, c.segments, 1000);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(to_hex(*got), to_hex(hex(c.expected)));
  }
}

// The pieces are repeated for each row: 3 rows × (5000 + 1 + 1) bytes plus 2 value separators make
// 15008. A budget of 10000 therefore fails with InvalidData, while exactly 15008 succeeds, so the
// budget is inclusive.
TEST(NestedFlattening, UnflattenStaysWithinItsBudget) {
  const ColumnDescriptors wide_piece = {descriptor(0, {"a"}, {std::string(5000, 'p'), "}"}, {})};
  Result<Bytes> got = unflatten_nested_columns(hex("31 01 32 01 33"), wide_piece, 3, 1, 10000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  // A copy of data of the wrong shape is held to the budget as well.
  EXPECT_FALSE(unflatten_nested_columns(Bytes(100, 'x'), {}, 1, 2, 50).ok());
  EXPECT_TRUE(unflatten_nested_columns(hex("31 01 32 01 33"), wide_piece, 3, 1, 15008).ok());
}

// A fixed seed keeps every run the same. Each round overwrites one to four bytes of the serialized
// list, sometimes truncates it, and sometimes sets one data byte to 0, 1 or 2 so that separators
// move. Lists that still parse are unflattened with 0 to 4 rows and 0 to 5 segments. Errors are
// allowed, but any success must stay within the 200-byte budget.
TEST(NestedFlattening, RandomDescriptorsNeverBreakTheRebuild) {
  std::mt19937_64 rng(0xF1A7);
  // rng() % n needs n above zero; every call passes a constant or a size checked or known to be
  // nonzero at that point.
  auto below = [&](uint64_t n) { return rng() % n; };
  const Bytes input = column_data({{R"({"a":1,"b":2})", "null", R"({"a":3})"}, {"x", "y", "z"}});
  std::optional<FlattenedColumns> flat = flatten_nested_columns(input, 3);
  ASSERT_TRUE(flat.has_value());
  const Bytes list = serialize_column_descriptors(flat->descriptors);
  for (int i = 0; i < 20000; ++i) {
    Bytes mutated = list;
    for (uint64_t n = below(4) + 1; n > 0; --n) mutated[below(mutated.size())] = static_cast<uint8_t>(rng());
    // Truncation happens after the byte writes, so below never sees an empty list; the next round
    // starts from a fresh copy.
    if (below(4) == 0) mutated.resize(below(mutated.size() + 1));
    Bytes data = flat->data;
    if (below(3) == 0 && !data.empty()) data[below(data.size())] = static_cast<uint8_t>(below(3));
    std::optional<ParsedColumnDescriptors> parsed = parse_column_descriptors(mutated);
    if (!parsed) continue;
    const uint64_t budget = 200;
    Result<Bytes> got = unflatten_nested_columns(data, parsed->descriptors, static_cast<uint32_t>(below(5)),
                                                 below(6), budget);
    if (got.ok()) {
      EXPECT_LE(got->size(), budget);
    }
  }
}

}  // namespace
}  // namespace qlv
