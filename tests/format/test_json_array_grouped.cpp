// The grouped form of the JSON-array transform: objects grouped by
// template, residual objects kept as text, nested objects of a group
// flattened when that is shorter and exact, and the decoder's tolerance of
// metadata of any shape.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/container.h"
#include "format/json_array.h"
#include "format/json_scan.h"
#include "format/nested_flatten.h"
#include "format/pipeline.h"
#include "test_support.h"
#include "util/reader.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

// Little-endian fields written in the order a test lists them.
class Fields {
 public:
  // Each builder call appends to the same buffer and returns the builder, so a test can chain
  // fields in wire order and end the chain with take().
  Fields& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Fields& u16(uint16_t v) {
    put_u16(bytes_, v);
    return *this;
  }
  Fields& u32(uint32_t v) {
    put_u32(bytes_, v);
    return *this;
  }
  Fields& raw(ByteSpan b) {
    append(bytes_, b);
    return *this;
  }
  Fields& text(std::string_view t) { return raw(bytes_of(t)); }
  // The length prefix is the text size cast to 16 bits, so text of 65536 bytes or more would get a
  // wrong prefix. text32 and bytes32 work the same way with a 32-bit prefix.
  Fields& text16(std::string_view t) { return u16(static_cast<uint16_t>(t.size())).text(t); }
  Fields& text32(std::string_view t) { return u32(static_cast<uint32_t>(t.size())).text(t); }
  Fields& bytes32(ByteSpan b) { return u32(static_cast<uint32_t>(b.size())).raw(b); }
  // Writes the list the way the grouped metadata stores index lists: a u32 count, then each index
  // as a u32. An empty list writes only the four count bytes.
  Fields& indices(const std::vector<uint32_t>& list) {
    u32(static_cast<uint32_t>(list.size()));
    for (uint32_t i : list) u32(i);
    return *this;
  }
  // Moves the buffer out, so each builder is meant to be taken once, at the end of its chain.
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// Group metadata: 1, rows, columns, piece count and pieces.
Bytes group_metadata(uint32_t rows, const std::vector<std::string>& pieces) {
  // Fields in order: the byte 1, the row count as u32, the column count as u16 (one fewer than the
  // pieces), the piece count as u16, and then each piece with a u16 length. For example, rows 3
  // and PIECES_A write 01, 03 00 00 00, 02 00, 03 00 and then the three pieces.
  Fields f;
  f.u8(1).u32(rows).u16(static_cast<uint16_t>(pieces.size() - 1)).u16(static_cast<uint16_t>(pieces.size()));
  for (const std::string& p : pieces) f.text16(p);
  return f.take();
}

// The nested flag of every group of well-formed grouped metadata.
std::vector<uint8_t> nested_flags(ByteSpan metadata) {
  // Skips the form byte, then the u32-prefixed prefix text, the u32-prefixed suffix text and the
  // u16-prefixed shared separator. Every read is dereferenced without a check, so the metadata
  // must be well formed.
  Reader meta(metadata.subspan(1));
  meta.take(*meta.read_u32());
  meta.take(*meta.read_u32());
  meta.take(*meta.read_u16());
  // Only the listed form carries a u32 count of u16-prefixed separators after the form byte. The
  // shared form goes straight to the group count.
  if (*meta.read_u8() != SEPARATORS_SHARED) {
    for (uint32_t n = *meta.read_u32(); n > 0; --n) meta.take(*meta.read_u16());
  }
  std::vector<uint8_t> flags;
  // Each group holds a u32 index count and its indices, its u32-prefixed group metadata, a
  // one-byte nested flag, and a u32-prefixed nested block only when that flag is 1. The residual
  // part after the groups is never read.
  for (uint16_t g = *meta.read_u16(); g > 0; --g) {
    // The count is widened to 64 bits before it is multiplied by 4, so a large index count cannot
    // wrap around.
    meta.take(uint64_t{*meta.read_u32()} * 4);
    meta.take(*meta.read_u32());
    flags.push_back(*meta.read_u8());
    if (flags.back() == 1) meta.take(*meta.read_u32());
  }
  return flags;
}

// apply_transforms, the record list on the wire and back, and the inverse walk.
Bytes round_trip(const Bytes& input, Mode mode, TransformedData* applied_out = nullptr) {
  // Encodes the input as JSON in the given mode, then sends the records through the wire format
  // and undoes them, with the input size as the expected length.
  TransformedData applied = apply_transforms(input, FORMAT_JSON, mode);
  Result<Bytes> back = test::undo_through_wire(applied, input.size());
  EXPECT_TRUE(back.ok());
  if (applied_out) *applied_out = std::move(applied);
  // On failure it returns empty bytes as well as recording the EXPECT failure. The caller's
  // equality check with the input then fails too, unless the input was empty.
  return back.ok() ? *back : Bytes{};
}

// True only for a result with exactly one record, that record being the JSON-array transform, and
// its metadata starting with the grouped form byte.
bool is_grouped(const TransformedData& applied) {
  return applied.records.size() == 1 && applied.records[0].kind == TRANSFORM_JSON_ARRAY &&
         applied.records[0].metadata[0] == COLUMNAR_GROUPED;
}

std::string joined(const std::vector<std::string>& items, const std::string& separator = ",") {
  std::string out;
  // The separator goes before every item except the first, so {"x","y"} gives "x,y" and an empty
  // list gives "".
  for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

// A key long enough that a group of three objects pays for its template.
const std::string LONG_KEY = "identifier_of_this_record_" + std::string(80, 'k');

// Long keys make a shared template pay for itself after three objects.
std::string object_a(int n) {
  // For example, object_a(0) is {"identifier_of_this_record":0,"description_of_this_record":"r0"}.
  // PIECES_A is the text around its two values, so the group's two columns receive 0 and "r0".
  return R"({"identifier_of_this_record":)" + std::to_string(n) + R"(,"description_of_this_record":"r)" +
         std::to_string(n) + "\"}";
}
const std::vector<std::string> PIECES_A = {R"({"identifier_of_this_record":)", R"(,"description_of_this_record":)",
                                           "}"};

// Three objects share template A. The two {"b":…} objects and the one {"c":…,"d":…} object end up
// as residual text, because no group forms for them.
TEST(JsonArrayGroupedEncode, SixObjectsAAABBC) {
  const std::string b3 = R"({"b":3})";
  const std::string b4 = R"({"b":4})";
  const std::string c5 = R"({"c":5,"d":6})";
  const Bytes input = bytes_of("[" + joined({object_a(0), object_a(1), object_a(2), b3, b4, c5}) + "]");
  std::optional<TransformOutput> out = json_array_encode(input);
  ASSERT_TRUE(out.has_value());

  // The group's column data: column 0 holds the values 0, 1 and 2 separated by 0x01, then
  // COLUMN_SEPARATOR ends the column, then column 1 holds the three quoted strings.
  Bytes columns = bytes_of("0\x01" "1\x01" "2");
  columns.push_back(COLUMN_SEPARATOR);
  append(columns, bytes_of("\"r0\"\x01\"r1\"\x01\"r2\""));
  // Residual objects are stored as their own text, joined by 0x00, in array order.
  Bytes residual = bytes_of(b3);
  residual.push_back(0x00);
  append(residual, bytes_of(b4));
  residual.push_back(0x00);
  append(residual, bytes_of(c5));
  // The data is the length-prefixed column block followed by the residual text without a length.
  // The residual length travels at the end of the metadata instead.
  const Bytes expected_data = Fields().bytes32(columns).raw(residual).take();
  // Metadata order: form byte, prefix, suffix, shared separator, separator form, group count, then
  // for each group its indices, group metadata and nested flag, and finally the residual indices
  // and residual length.
  const Bytes expected_metadata = Fields()
                                      .u8(COLUMNAR_GROUPED)
                                      .text32("[")
                                      .text32("]")
                                      .text16(",")
                                      .u8(SEPARATORS_SHARED)
                                      .u16(1)
                                      .indices({0, 1, 2})
                                      .bytes32(group_metadata(3, PIECES_A))
                                      .u8(0)
                                      .indices({3, 4, 5})
                                      .u32(static_cast<uint32_t>(residual.size()))
                                      .take();
  EXPECT_EQ(to_hex(out->data), to_hex(expected_data));
  EXPECT_EQ(to_hex(out->metadata), to_hex(expected_metadata));
  // The grouped form is expected only when it is smaller than the input it replaces.
  EXPECT_LT(out->data.size() + out->metadata.size(), input.size());

  // The decode budget of 1 << 20 bytes is far above this output, so it cannot be the reason for a
  // failure.
  Result<Bytes> back = json_array_decode(out->data, out->metadata, 1 << 20);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, input);
}

struct EncodeCase {
  std::string name;
  std::string input;
  bool grouped;  // otherwise the whole transform declines
};

TEST(JsonArrayGroupedEncode, WhenTheGroupedFormApplies) {
  std::vector<std::string> distinct;
  // Five objects whose keys k0 to k4 all differ, so no two of them share a template.
  for (int i = 0; i < 5; ++i) distinct.push_back("{\"k" + std::to_string(i) + "\":\"" + std::string(40, 'x') + "\"}");
  const std::string a = object_a(7);
  const std::vector<EncodeCase> cases = {
      {"five templates, no group", "[" + joined(distinct) + "]", false},
      {"two objects per template", "[" + joined({a, a, distinct[0], distinct[0], distinct[1]}) + "]", false},
      {"three objects form a group", "[" + joined({a, a, a, distinct[0], distinct[1]}) + "]", true},
      {"the group does not pay", R"([{"a":1},{"a":2},{"a":3},{"b":1},{"c":2}])", false},
      {"uniform but too small, no gain grouped either", R"([{"a":0},{"a":1},{"a":2},{"a":3},{"a":4}])", false},
      {"an empty object among them", "[" + joined({a, "{}", a, a, a}) + "]", true},
      {"four objects only", "[" + joined({a, a, a, a}) + "]", false},
      {"an object holds 0x01", "[" + joined({a, a, a, a, "{\"x\":\"\x01\"}"}) + "]", false},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = bytes_of(c.input);
    std::optional<TransformOutput> out = json_array_encode(input);
    // For every case, the encoder either gives the grouped form or gives nothing. No case here
    // expects another form. The 0x01 case contains the byte that separates values in the column
    // data, and the encoder is expected to decline it.
    ASSERT_EQ(out.has_value(), c.grouped);
    if (!out) continue;
    EXPECT_EQ(out->metadata[0], COLUMNAR_GROUPED);
    EXPECT_LT(out->data.size() + out->metadata.size(), input.size());
    Result<Bytes> back = json_array_decode(out->data, out->metadata, 1 << 20);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, input);
  }
}

TEST(JsonArrayGroupedEncode, GroupsAreOrderedByTheirFirstObject) {
  // X, A, X', A, B, B, A, B: group A starts at 1, group B at 4.
  auto b = [](int n) { return R"({"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb":)" + std::to_string(n) + "}"; };
  // Object positions: 0 {"x"}, 1 A, 2 {"y"}, 3 A, 4 B, 5 B, 6 A, 7 B. Group A comes first because
  // its first object, at 1, comes before B's first object, at 4.
  const Bytes input = bytes_of("[" + joined({R"({"x":0})", object_a(1), R"({"y":2})", object_a(3), b(4), b(5),
                                             object_a(6), b(7)}) +
                               "]");
  std::optional<TransformOutput> out = json_array_encode(input);
  ASSERT_TRUE(out.has_value());
  Reader meta(out->metadata);
  // 1 form byte, 4+1 for "[", 4+1 for "]", 2+1 for ",", and 1 for the shared form byte, which
  // makes 15 bytes.
  meta.take(1 + 4 + 1 + 4 + 1 + 2 + 1 + 1);  // version, "[", "]", ",", shared form
  EXPECT_EQ(meta.read_u16(), 2);
  EXPECT_EQ(meta.read_u32(), 3u);
  EXPECT_EQ(to_hex(*meta.take(12)), "01 00 00 00 03 00 00 00 06 00 00 00");
  // Reads the group metadata length and skips that many bytes plus one more. The extra byte is the
  // nested flag, and the skip is right only because that flag is 0 and no nested block follows.
  meta.take(*meta.read_u32() + 1);
  EXPECT_EQ(meta.read_u32(), 3u);
  EXPECT_EQ(to_hex(*meta.take(12)), "04 00 00 00 05 00 00 00 07 00 00 00");
  meta.take(*meta.read_u32() + 1);
  EXPECT_EQ(meta.read_u32(), 2u);  // residual: 0 and 2
  EXPECT_EQ(to_hex(*meta.take(8)), "00 00 00 00 02 00 00 00");
  EXPECT_EQ(json_array_decode(out->data, out->metadata, 1 << 20).value(), input);
}

TEST(JsonArrayGroupedEncode, ListedSeparatorsKeepTheFirstAsShared) {
  // The separators between objects are ", ", ",", ",\n  " and ",". They differ, so the listed form
  // is needed.
  const Bytes input =
      bytes_of("[" + object_a(0) + ", " + object_a(1) + "," + object_a(2) + ",\n  " + R"({"q":1})" + "," +
               R"({"r":2})" + "]");
  std::optional<TransformOutput> out = json_array_encode(input);
  ASSERT_TRUE(out.has_value());
  // Even in the listed form, the shared-separator field holds the first separator, ", ". All four
  // separators then follow the count of 4, and the group count of 1 comes after them.
  const Bytes opening = Fields()
                            .u8(COLUMNAR_GROUPED)
                            .text32("[")
                            .text32("]")
                            .text16(", ")
                            .u8(SEPARATORS_LISTED)
                            .u32(4)
                            .text16(", ")
                            .text16(",")
                            .text16(",\n  ")
                            .text16(",")
                            .u16(1)
                            .take();
  ASSERT_GE(out->metadata.size(), opening.size());
  // Only this opening is checked byte for byte. The group and residual bytes after it are left to
  // the round-trip check on the next line.
  EXPECT_EQ(to_hex(ByteSpan(out->metadata).first(opening.size())), to_hex(opening));
  EXPECT_EQ(json_array_decode(out->data, out->metadata, 1 << 20).value(), input);
}

TEST(JsonArrayGroupedEncode, GroupCountFitsSixteenBits) {
  // Three objects for each of n templates, each group paying for itself.
  auto array = [](uint32_t templates) {
    std::string out = "[";
    for (uint32_t g = 0; g < templates; ++g) {
      // Each key is the template number padded with underscores to 60 characters. That makes every
      // template distinct and long enough that its group of three pays for itself.
      std::string key = std::to_string(g);
      key.resize(60, '_');
      // The comma goes before every object except the first, which is detected by out still
      // holding only "[".
      for (int copy = 0; copy < 3; ++copy) out += (out.size() > 1 ? ",{\"" : "{\"") + key + "\":1}";
    }
    return out + "]";
  };
  // 65535 templates of three objects each, which is 196605 objects and exactly the most that the
  // u16 group count can hold.
  const Bytes most = bytes_of(array(65535));
  std::optional<TransformOutput> out = json_array_encode(most);
  ASSERT_TRUE(out.has_value());
  // nested_flags returns one entry for each group, so its size is the group count read from the
  // metadata.
  EXPECT_EQ(nested_flags(out->metadata).size(), 65535u);
  EXPECT_EQ(json_array_decode(out->data, out->metadata, UINT32_MAX).value(), most);
  // One more template would need 65536 groups, which the u16 count cannot express, so the encoder
  // declines the whole array.
  EXPECT_FALSE(json_array_encode(bytes_of(array(65536))).has_value());
}

// ---- Group flattening ----

TEST(GroupFlattening, SparseNestedColumnIsRebuiltCompactly) {
  // The three objects {"id":1,"p":{"x":1}}, {"id":2,"p":null} and
  // {"id":3,"p":{"x":2,"y":3}} as group column data.
  const Bytes columns = bytes_of("1\x01" "2\x01" "3" + std::string(1, '\0') + R"({"x":1})" "\x01" "null\x01" +
                                 R"({"x":2,"y":3})");
  // 5 bytes for the ids, 1 column separator, then 7 + 1 + 4 + 1 + 13 bytes for the three p values,
  // which makes 32.
  ASSERT_EQ(columns.size(), 32u);
  std::optional<FlattenedColumns> flat = flatten_group_columns(columns, 3);
  ASSERT_TRUE(flat.has_value());
  // Column 0 stays 1, 2, 3. Column p becomes sub-column x (1, null, 2) and sub-column y (0x02,
  // null, 3). The null row is null in every sub-column, and the key y that row 0 lacks becomes the
  // absent marker.
  EXPECT_EQ(to_hex(flat->data), "31 01 32 01 33 00 31 01 6E 75 6C 6C 01 32 00 02 01 6E 75 6C 6C 01 33");
  ASSERT_EQ(flat->descriptors.size(), 1u);
  const ColumnDescriptor& d = flat->descriptors[0];
  // Column index 1 names p, the second column of the group. The keys are listed in the order they
  // are first seen.
  EXPECT_EQ(d.column_index, 1);
  EXPECT_EQ(d.keys, (std::vector<Bytes>{bytes_of("x"), bytes_of("y")}));
  EXPECT_EQ(d.pieces, (std::vector<Bytes>{bytes_of(R"({"x":)"), bytes_of("}")}));
  EXPECT_TRUE(d.bitmap.empty());
  // Serialization starts with DESCRIPTORS_TEMPLATE. Its other forms are not exercised here.
  EXPECT_EQ(serialize_column_descriptors(flat->descriptors)[0], DESCRIPTORS_TEMPLATE);
  // Arguments are the flat data, the descriptors, 3 rows, 3 segments (id, x and y) and a budget of
  // 1000. The result must equal the original columns byte for byte.
  Result<Bytes> back = unflatten_group_columns(flat->data, flat->descriptors, 3, 3, 1000);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, columns);

  // In an array, a group of these objects, ten times over, is stored
  // flattened with the same descriptor.
  std::vector<std::string> objects;
  std::vector<uint32_t> indices;
  // Ten copies of the three-object pattern, with ids 0 to 29, make one group of 30 rows. Two
  // objects with unique keys follow as residual text.
  for (uint32_t i = 0; i < 30; i += 3) {
    objects.push_back("{\"id\":" + std::to_string(i) + R"(,"p":{"x":1}})");
    objects.push_back("{\"id\":" + std::to_string(i + 1) + R"(,"p":null})");
    objects.push_back("{\"id\":" + std::to_string(i + 2) + R"(,"p":{"x":2,"y":3}})");
    indices.insert(indices.end(), {i, i + 1, i + 2});
  }
  objects.push_back(R"({"other":true})");
  objects.push_back(R"({"z":0})");
  // The array sits inside an object under "rows", so the prefix and suffix carry the surrounding
  // text.
  const Bytes input = bytes_of(R"({"rows":[)" + joined(objects) + "]}");
  std::optional<TransformOutput> out = json_array_encode(input);
  ASSERT_TRUE(out.has_value());
  // The nested block is a u32 row count, a u16 segment count and then the same serialized
  // descriptors that flatten_group_columns produced above.
  const Bytes nested_block = Fields().u32(30).u16(3).raw(serialize_column_descriptors(flat->descriptors)).take();
  const Bytes group = Fields()
                          .indices(indices)
                          .bytes32(group_metadata(30, {R"({"id":)", R"(,"p":)", "}"}))
                          .u8(1)
                          .bytes32(nested_block)
                          .take();
  // Searches for the whole group, with nested flag 1 and its block, anywhere in the metadata, so
  // the test does not depend on the offsets of the fields before it.
  EXPECT_NE(std::search(out->metadata.begin(), out->metadata.end(), group.begin(), group.end()),
            out->metadata.end());
  EXPECT_EQ(json_array_decode(out->data, out->metadata, 1 << 20).value(), input);
}

struct RowCase {
  std::string name;
  std::vector<std::string> keys;
  std::vector<std::string> pieces;
  std::vector<std::string> sub_values;  // "\x02" marks an absent key
  std::string expected;
};

TEST(GroupFlattening, RowRebuildRules) {
  // A one-byte value equal to ABSENT_KEY_MARKER, standing for a key that the row does not have.
  const std::string absent(1, static_cast<char>(ABSENT_KEY_MARKER));
  const std::vector<std::string> abc = {"a", "b", "c"};
  const std::vector<std::string> compact = {R"({"a":)", R"(,"b":)", R"(,"c":)", "}"};
  const std::vector<std::string> spaced = {R"( { "a" : )", R"( , "b": )", R"(,  "c":)", " } "};
  // A row whose values are all null becomes null. When the pieces are one more than the keys, they
  // act as a template: an absent key drops its piece, the piece of the first key keeps only its
  // opening brace, and the next piece loses its comma. Other piece counts give a compact object
  // that leaves out null and absent values.
  const std::vector<RowCase> cases = {
      {"all null", abc, compact, {"null", "null", "null"}, "null"},
      {"template", abc, compact, {"1", "2", "3"}, R"({"a":1,"b":2,"c":3})"},
      {"template keeps null values", abc, compact, {"1", "null", "3"}, R"({"a":1,"b":null,"c":3})"},
      {"first key absent", abc, compact, {absent, "2", "3"}, R"({"b":2,"c":3})"},
      {"middle key absent", abc, compact, {"1", absent, "3"}, R"({"a":1,"c":3})"},
      {"last key absent", abc, compact, {"1", "2", absent}, R"({"a":1,"b":2})"},
      {"first key absent, spaced", abc, spaced, {absent, "2", "3"}, R"( { "b": 2,  "c":3 } )"},
      {"all keys absent", abc, compact, {absent, absent, absent}, "}"},
      {"no brace in piece 0", abc, {R"("a":)", R"(,"b":)", R"(,"c":)", "}"}, {absent, "2", "3"}, R"("b":2,"c":3})"},
      {"no comma in the piece", abc, {R"({"a":)", R"(;"b":)", R"(,"c":)", "}"}, {absent, "2", "3"},
       R"({;"b":2,"c":3})"},
      {"compact form without template", {"x", "y"}, {R"({"x":)", "}"}, {"1", "2"}, R"({"x":1,"y":2})"},
      {"compact form leaves out null and absent", abc, {"{"}, {"null", absent, "3"}, R"({"c":3})"},
      {"no pieces at all", {"x"}, {}, {"1"}, R"({"x":1})"},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnDescriptor d;
    for (const std::string& k : c.keys) d.keys.push_back(bytes_of(k));
    for (const std::string& p : c.pieces) d.pieces.push_back(bytes_of(p));
    Bytes data;
    for (size_t k = 0; k < c.sub_values.size(); ++k) {
      if (k > 0) data.push_back(COLUMN_SEPARATOR);
      append(data, bytes_of(c.sub_values[k]));
    }
    // One descriptor, one row, and one segment for each sub-value. The value 1000 is the output
    // budget.
    Result<Bytes> got = unflatten_group_columns(data, {d}, 1, c.sub_values.size(), 1000);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(got->begin(), got->end()), c.expected);
  }
}

struct UnflattenShapeCase {
  std::string name;
  std::string data;  // hex
  uint32_t rows;
  uint64_t segments;
  std::string expected;  // hex
};

TEST(GroupFlattening, UnflattenShapes) {
  ColumnDescriptor xy;
  xy.keys = {bytes_of("x"), bytes_of("y")};
  xy.pieces = {bytes_of(R"({"x":)"), bytes_of(R"(,"y":)"), bytes_of("}")};
  xy.column_index = 1;
  // When the segment count or the number of values per segment does not match the descriptor, the
  // data comes back unchanged and without error. The case whose keys take every column expects an
  // empty result.
  const std::vector<UnflattenShapeCase> cases = {
      {"rebuilt", "31 00 32 00 33", 1, 3, "31 00 7B 22 78 22 3A 32 2C 22 79 22 3A 33 7D"},
      {"segment count differs", "31 00 32 00 33", 1, 4, "31 00 32 00 33"},
      {"value count differs", "31 00 32 00 33", 2, 3, "31 00 32 00 33"},
      {"the keys take every column", "31", 1, 1, ""},
  };
  for (const UnflattenShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> got = unflatten_group_columns(hex(c.data), {xy}, c.rows, c.segments, 1000);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(to_hex(*got), to_hex(hex(c.expected)));
  }
  // A descriptor of no keys adds a column that no segment is left for.
  ColumnDescriptor no_keys;
  no_keys.column_index = 99;
  // With segments 2, the keyless descriptor offsets xy's extra sub-column in the count, so the
  // shape check passes. The expected output shows y rebuilt with an empty value.
  EXPECT_EQ(to_hex(unflatten_group_columns(hex("31 00 32"), {xy, no_keys}, 1, 2, 1000).value()),
            "31 00 7B 22 78 22 3A 32 2C 22 79 22 3A 7D");
  ColumnDescriptor wide = xy;
  wide.keys.resize(5, bytes_of("k"));
  // Five keys need more segments than the data has, so the data is returned as it is.
  EXPECT_EQ(unflatten_group_columns(hex("31 00 32"), {wide}, 1, 2, 1000).value(), hex("31 00 32"));
  // The rebuilt output is 15 bytes, more than the budget of 10, so the call fails instead of
  // returning the data.
  EXPECT_FALSE(unflatten_group_columns(hex("31 00 32 00 33"), {xy}, 1, 3, 10).ok());
}

struct NotFlattenedCase {
  std::string name;
  std::vector<std::string> nested;  // the values of column p
  bool flattens;                    // flatten_group_columns gives a result
};

TEST(GroupFlattening, KeptOnlyWhenShorterAndExact) {
  // flattens reports only what flatten_group_columns alone gives. In every case the encoder still
  // stores the group with nested flag 0, because flattening would be longer or would not restore
  // the exact text.
  const std::vector<NotFlattenedCase> cases = {
      {"null rows make it longer", {R"({"a":1,"b":2,"c":3,"d":4})", "null", "null"}, true},
      {"key order differs", {R"({"xx":1111,"yy":2222})", R"({"yy":3333,"xx":4444})", R"({"xx":5555,"yy":6666})"},
       true},
      {"value is the marker byte", {"{\"xx\":\"aaaaaaaa\"}", "{\"xx\":\x02}", "{\"xx\":\"bbbbbbbbb\"}"}, true},
      {"an empty object", {R"({"xx":1})", "{}", R"({"xx":2})"}, false},
      {"an array beside objects", {R"({"xx":1})", "[1]", R"({"xx":2})"}, false},
  };
  for (const NotFlattenedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> objects;
    for (size_t i = 0; i < c.nested.size(); ++i) {
      // LONG_KEY lets the group of three pay for its template. The two objects added below stay
      // residual.
      objects.push_back("{\"" + LONG_KEY + "\":" + std::to_string(i) + R"(,"p":)" + c.nested[i] + "}");
    }
    objects.push_back(R"({"q":1})");
    objects.push_back(R"({"r":1})");
    const Bytes input = bytes_of("[" + joined(objects) + "]");
    std::optional<TransformOutput> out = json_array_encode(input);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->metadata[0], COLUMNAR_GROUPED);
    // Exactly one group, and it is not flattened.
    EXPECT_EQ(nested_flags(out->metadata), (std::vector<uint8_t>{0}));
    EXPECT_EQ(json_array_decode(out->data, out->metadata, 1 << 20).value(), input);

    std::string column;
    // The p values alone, separated by 0x01 like a single group column of 3 rows.
    for (size_t i = 0; i < c.nested.size(); ++i) column += (i ? "\x01" : "") + c.nested[i];
    EXPECT_EQ(flatten_group_columns(bytes_of(column), 3).has_value(), c.flattens);
  }
}

TEST(GroupFlattening, RespectsTheFlattenedSizeBound) {
  // Every row a key of its own: 20,000 x 20,000 cells would be 800 MB.
  const uint32_t rows = 20000;
  std::string column;
  // Each row has its own key k<r>, so flattening would need one sub-column per row, 20,000 wide.
  for (uint32_t r = 0; r < rows; ++r) column += (r ? "\x01{\"k" : "{\"k") + std::to_string(r) + "\":1}";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flatten_group_columns(bytes_of(column), rows).has_value());
  // The time limit checks that the refusal comes from the size bound, before any cells are built.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // refused before building
  // A row count that does not match the column gives nothing; so does 0.
  EXPECT_FALSE(flatten_group_columns(bytes_of(R"({"a":1})"), 2).has_value());
  EXPECT_FALSE(flatten_group_columns(bytes_of(R"({"a":1})"), 0).has_value());
  // 256 nested columns break the descriptor list.
  std::string many;
  // 256 one-row columns joined by the 0x00 column separator, each one holding an object that could
  // be flattened.
  for (int c = 0; c < 256; ++c) many += (c ? std::string(1, '\0') : "") + R"({"a":1})";
  EXPECT_FALSE(flatten_group_columns(bytes_of(many), 1).has_value());
}

// ---- Decoding ----

// [{"a":1},{},{"a":2},{"a":3}]: a group at indices 0, 2, 3 and the residual
// object {} at index 1.
const std::string GROUP_META = "13 00 00 00 01 03 00 00 00 01 00 02 00 05 00 7B 22 61 22 3A 01 00 7D";
// The form byte, then "[" with a u32 length of 1, "]" with a u32 length of 1, and "," with a u16
// length of 1.
const std::string FIXTURE_OPENING = "02 01 00 00 00 5B 01 00 00 00 5D 01 00 2C";
// A u32 index count of 3, the indices 0, 2 and 3, then GROUP_META, whose 0x13-byte group metadata
// gives 3 rows, 1 column and the pieces {"a": and }.
const std::string FIXTURE_GROUP = "03 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 " + GROUP_META;
// One residual index, 1, and a residual length of 2, the bytes of "{}".
const std::string FIXTURE_RESIDUAL = "01 00 00 00 01 00 00 00 02 00 00 00";
// Joins the opening, the shared form byte 01, a group count of 1 as u16, the group, its nested
// flag 00, and the residual part.
const std::string FIXTURE_META = FIXTURE_OPENING + " 01 01 00 " + FIXTURE_GROUP + " 00 " + FIXTURE_RESIDUAL;
// A column block of length 5 holding 1, 2 and 3 separated by 0x01, then the 2-byte residual text
// {}.
const std::string FIXTURE_DATA = "05 00 00 00 31 01 32 01 33 7B 7D";
// The text of [{"a":1},{},{"a":2},{"a":3}], 28 bytes long.
const std::string FIXTURE_OUTPUT =
    "5B 7B 22 61 22 3A 31 7D 2C 7B 7D 2C 7B 22 61 22 3A 32 7D 2C 7B 22 61 22 3A 33 7D 5D";

struct DecodeCase {
  std::string name;
  std::string data;      // hex
  std::string metadata;  // hex
  std::string expected;  // hex; the data itself when the metadata does not fit
};

TEST(JsonArrayGroupedDecode, Shapes) {
  const std::string d = FIXTURE_DATA;
  const std::string shared = FIXTURE_OPENING + " 01";
  const std::string one_group = shared + " 01 00 " + FIXTURE_GROUP;
  // Metadata that is cut short, overruns itself, or does not match the data makes the decoder
  // return the data unchanged with ok. The lenient cases below show the shapes it accepts anyway.
  const std::vector<DecodeCase> cases = {
      {"well formed", d, FIXTURE_META, FIXTURE_OUTPUT},
      {"bytes after the parts read", d + " FF", FIXTURE_META + " FF FF", FIXTURE_OUTPUT},
      {"one byte", d, "02", d},
      {"four bytes", d, "02 01 00 00", d},
      {"prefix runs past the end", d, "02 09 00 00 00 5B", d},
      {"suffix runs past the end", d, "02 01 00 00 00 5B 09 00 00 00 5D", d},
      {"shared separator runs past the end", d, "02 01 00 00 00 5B 01 00 00 00 5D 05 00 2C", d},
      {"no form byte", d, FIXTURE_OPENING, d},
      {"listed count beyond the metadata", d, FIXTURE_OPENING + " 00 FF FF FF FF 01 00 2C", d},
      {"listed separator runs past the end", d, FIXTURE_OPENING + " 00 01 00 00 00 05 00 2C", d},
      {"no group count", d, shared, d},
      {"no rows field", d, shared + " 01 00", d},
      {"indices run past the end", d, shared + " 01 00 FF FF FF 0F 00 00 00 00", d},
      {"group metadata runs past the end", d,
       shared + " 01 00 03 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 FF 00 00 00", d},
      {"no nested flag", d, one_group, d},
      {"nested block shorter than 6", d, one_group + " 01 05 00 00 00 03 00 00 00 01", d},
      {"nested block runs past the end", d, one_group + " 01 09 00 00 00 03 00 00 00 01 00", d},
      {"descriptor list that does not parse", d, one_group + " 01 08 00 00 00 03 00 00 00 01 00 04 00", d},
      {"no data length", "05 00 00", FIXTURE_META, "05 00 00"},
      {"data length past the data", "FF 00 00 00 31", FIXTURE_META, "FF 00 00 00 31"},
      {"group metadata of 8 bytes", d,
       shared + " 01 00 03 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 08 00 00 00 01 03 00 00 00 01 00 02 00 " +
           FIXTURE_RESIDUAL,
       d},
      {"piece count 0", d,
       shared + " 01 00 03 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 09 00 00 00 01 03 00 00 00 01 00 00 00 00 " +
           FIXTURE_RESIDUAL,
       d},
      {"rows 0 in the group metadata", d,
       shared + " 01 00 00 00 00 00 13 00 00 00 01 00 00 00 00 01 00 02 00 05 00 7B 22 61 22 3A 01 00 7D 00 " +
           FIXTURE_RESIDUAL,
       d},
      {"rows differ from the indices", d,
       shared + " 01 00 02 00 00 00 00 00 00 00 02 00 00 00 " + GROUP_META + " 00 " + FIXTURE_RESIDUAL, d},
      {"three columns announced, two in the data", "0B 00 00 00 31 01 32 01 33 00 34 01 35 01 36 7B 7D",
       shared +
           " 01 00 03 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 19 00 00 00 01 03 00 00 00 03 00 04 00 05 00 7B "
           "22 61 22 3A 01 00 2C 01 00 2C 01 00 7D 00 " +
           FIXTURE_RESIDUAL,
       "0B 00 00 00 31 01 32 01 33 00 34 01 35 01 36 7B 7D"},
      {"a value too few", "03 00 00 00 31 01 32 7B 7D", FIXTURE_META, "03 00 00 00 31 01 32 7B 7D"},
      {"no residual count", d, one_group + " 00", d},
      {"residual indices run past the end", d, one_group + " 00 02 00 00 00 01 00 00 00", d},
      {"no residual length", d, one_group + " 00 01 00 00 00 01 00 00 00", d},
      {"residual pieces differ from the count", d + " 00 7B 7D",
       one_group + " 00 01 00 00 00 01 00 00 00 05 00 00 00", d + " 00 7B 7D"},
      // Leniency: a residual length past the data is cut to it.
      {"residual length past the data", d, one_group + " 00 01 00 00 00 01 00 00 00 FF 00 00 00", FIXTURE_OUTPUT},
      {"residual count 0 leaves the text unread", d, one_group + " 00 00 00 00 00 02 00 00 00",
       "5B 7B 22 61 22 3A 31 7D 2C 7B 22 61 22 3A 32 7D 2C 7B 22 61 22 3A 33 7D 5D"},
      {"residual length 0 adds no object", d, one_group + " 00 01 00 00 00 01 00 00 00 00 00 00 00",
       "5B 7B 22 61 22 3A 31 7D 2C 7B 22 61 22 3A 32 7D 2C 7B 22 61 22 3A 33 7D 5D"},
      {"nested flag other than 1 means none", d, one_group + " 07 " + FIXTURE_RESIDUAL, FIXTURE_OUTPUT},
      {"form byte other than 1 reads as listed", d,
       FIXTURE_OPENING + " 05 03 00 00 00 01 00 3B 02 00 2C 20 00 00 01 00 " + FIXTURE_GROUP + " 00 " +
           FIXTURE_RESIDUAL,
       "5B 7B 22 61 22 3A 31 7D 3B 7B 7D 2C 20 7B 22 61 22 3A 32 7D 7B 22 61 22 3A 33 7D 5D"},
      {"missing listed separators are not written", d,
       FIXTURE_OPENING + " 00 01 00 00 00 01 00 3B 01 00 " + FIXTURE_GROUP + " 00 " + FIXTURE_RESIDUAL,
       "5B 7B 22 61 22 3A 31 7D 3B 7B 7D 7B 22 61 22 3A 32 7D 7B 22 61 22 3A 33 7D 5D"},
      {"repeated indices sort stably", d,
       shared + " 01 00 03 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 " + GROUP_META + " 00 " + FIXTURE_RESIDUAL,
       "5B 7B 22 61 22 3A 33 7D 2C 7B 22 61 22 3A 31 7D 2C 7B 22 61 22 3A 32 7D 2C 7B 7D 5D"},
      {"no groups and no residual", "", FIXTURE_OPENING + " 01 00 00 00 00 00 00 00 00 00 00", "5B 5D"},
      {"nested block with zero descriptors", d, one_group + " 01 08 00 00 00 03 00 00 00 01 00 02 00 " +
                                                    FIXTURE_RESIDUAL,
       FIXTURE_OUTPUT},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget of 1000 leaves room for every expected output here, so no case fails on size.
    Result<Bytes> got = json_array_decode(hex(c.data), hex(c.metadata), 1000);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(to_hex(*got), to_hex(hex(c.expected)));
  }
}

TEST(JsonArrayGroupedDecode, NestedBlockIsUndone) {
  // The fixture's group with its column a flattened into sub-column x:
  // values {"x":1}, {"x":2}, {"x":3} stored as 1, 2, 3.
  ColumnDescriptor d;
  d.keys = {bytes_of("x")};
  d.pieces = {bytes_of(R"({"x":)"), bytes_of("}")};
  // The block gives 3 rows and 1 segment, followed by one descriptor with key x and the pieces
  // {"x": and }.
  const Bytes block = Fields().u32(3).u16(1).raw(serialize_column_descriptors({d})).take();
  const Bytes metadata = Fields()
                             .raw(hex(FIXTURE_OPENING))
                             .u8(SEPARATORS_SHARED)
                             .u16(1)
                             .raw(hex(FIXTURE_GROUP))
                             .u8(1)
                             .bytes32(block)
                             .raw(hex(FIXTURE_RESIDUAL))
                             .take();
  // Each value 1, 2 and 3 of column a is rebuilt as {"x":n} before the group's template wraps it.
  const Bytes expected = bytes_of(R"([{"a":{"x":1}},{},{"a":{"x":2}},{"a":{"x":3}}])");
  Result<Bytes> got = json_array_decode(hex(FIXTURE_DATA), metadata, 1000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, expected);
  // The rebuilt groups count against the budget.
  EXPECT_FALSE(json_array_decode(hex(FIXTURE_DATA), metadata, 20).ok());
}

TEST(JsonArrayGroupedDecode, StaysWithinItsBudget) {
  // 60,000 single-row groups joined by a 60,000-byte shared separator would
  // grow 3.6 GB from a few hundred kilobytes.
  Fields meta;
  // Empty prefix and suffix, a separator of 60,000 spaces in the shared form, and a group count of
  // 60,000.
  meta.u8(COLUMNAR_GROUPED).text32("").text32("").text16(std::string(60000, ' ')).u8(SEPARATORS_SHARED).u16(60000);
  Fields data;
  for (uint32_t g = 0; g < 60000; ++g) {
    // Group g has the single index g, one row between the pieces "<" and ">", and nested flag 0.
    // Its column block in the data is the length-prefixed value "1".
    meta.indices({g}).bytes32(group_metadata(1, {"<", ">"})).u8(0);
    data.text32("1");
  }
  // No residual indices and a residual length of 0, so the output would be made only of groups
  // joined by the huge separator.
  meta.indices({}).u32(0);
  const Bytes metadata = meta.take();
  const Bytes bytes = data.take();
  // Going over the budget is an InvalidData error. A shape mismatch, by contrast, returns the data
  // unchanged.
  Result<Bytes> got = json_array_decode(bytes, metadata, 1 << 24);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  EXPECT_FALSE(json_array_decode(hex(FIXTURE_DATA), hex(FIXTURE_META), 10).ok());
  // FIXTURE_OUTPUT is 28 bytes, so a budget equal to the output size is enough and a budget of 10
  // is not.
  EXPECT_TRUE(json_array_decode(hex(FIXTURE_DATA), hex(FIXTURE_META), 28).ok());
}

// ---- Property and corpus tests ----

// Arrays whose objects follow several templates, with residual objects,
// nested objects, nulls, escapes, unicode and numbers of every spelling.
class MixedArrays {
 public:
  explicit MixedArrays(uint64_t seed) : rng_(seed) {}

  // Draws a value in [0, n) from the seeded generator, so the same seed always gives the same
  // documents.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string scalar() {
    // The values include numbers in every spelling, a 30-digit integer, escapes, multi-byte UTF-8,
    // strings holding JSON punctuation, a raw tab inside a string, and an array standing in as a
    // value.
    static const std::vector<std::string> values = {
        "1.0", "1e5", "-0", "0", "-12.5E-3", "true", "false", "null", "123456789012345678901234567890",
        R"("")", R"("plain")", R"("esc \" \\ \/ \n \u00e9")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
        R"("]}[{,:")", "\"tab\tin\"", R"([1, "a", {"b": null}])"};
    return values[below(values.size())];
  }

  std::string nested(const std::vector<std::string>& keys) {
    // One value in five is null. Otherwise each key is left out one time in six, and one value in
    // eight nests one more level under the key "deep".
    if (below(5) == 0) return "null";
    std::string out = "{";
    bool first = true;
    for (const std::string& k : keys) {
      if (below(6) == 0) continue;
      out += (first ? "\"" : ",\"") + k + "\":" + (below(8) == 0 ? nested({"deep"}) : scalar());
      first = false;
    }
    // When every key was skipped, the first key is written anyway, so a non-null result always has
    // at least one key.
    if (first) out += "\"" + keys[0] + "\":" + scalar();
    return out + "}";
  }

  std::string object(size_t template_id) {
    switch (template_id) {
      case 0: return "{\"id\":" + scalar() + ",\"name\":" + scalar() + "}";
      case 1: return "{\"id\": " + scalar() + ", \"geo\": " + nested({"lat", "lon", "tz"}) + "}";
      case 2: return "{\"event\":" + scalar() + ",\"user\":" + nested({"name", "id"}) + ",\"ok\":" + scalar() + "}";
      case 3: return "{}";
      case 4: return "{\"k" + std::to_string(below(50)) + "\":" + scalar() + "}";
      // Template ids reach 5 only when six templates are drawn. This default template ends with a
      // trailing comma before the brace, so the round trip also covers text that strict JSON would
      // reject.
      default: return "{\"id\":" + scalar() + ",\"name\":" + scalar() + ",}";
    }
  }

  std::string document() {
    // Each document has 5 to 44 objects drawn from 2 to 6 templates. One in three is wrapped in an
    // object under "data", and one separator in ten is ",\n " instead of ",".
    const size_t rows = 5 + below(40);
    const size_t templates = 2 + below(5);
    std::string out = below(3) == 0 ? "{\"data\": [" : "[";
    for (size_t r = 0; r < rows; ++r) {
      if (r > 0) out += below(10) == 0 ? ",\n " : ",";
      out += object(below(templates));
    }
    out += below(3) == 0 ? "], \"n\": 1}" : "]";
    // One document in twenty is cut at a random point shorter than its full length, so truncated
    // arrays are round-tripped too.
    if (below(20) == 0) out.resize(below(out.size()));  // cut anywhere
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(JsonArrayGroupedPipeline, MixedArraysRoundTripInEveryMode) {
  // The seed is fixed, so a failing document can be reproduced from its number in the trace.
  MixedArrays random(0x6E0);
  int grouped = 0;
  int nested = 0;
  for (int i = 0; i < 600; ++i) {
    const Bytes input = bytes_of(random.document());
    for (Mode mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
      SCOPED_TRACE("document " + std::to_string(i) + " mode " + std::to_string(mode));
      TransformedData applied;
      ASSERT_EQ(round_trip(input, mode, &applied), input);
      // Grouped records and flattened groups are counted in MODE_MAX only, so each document counts
      // once.
      if (mode == MODE_MAX && is_grouped(applied)) {
        ++grouped;
        const std::vector<uint8_t> flags = nested_flags(applied.records[0].metadata);
        nested += static_cast<int>(std::count(flags.begin(), flags.end(), 1));
      }
    }
  }
  // The thresholds make sure the generator actually reaches the grouped form and flattened groups,
  // rather than passing through other paths only.
  EXPECT_GT(grouped, 150);  // the documents do reach the grouped form
  EXPECT_GT(nested, 20);
}

TEST(JsonArrayGroupedPipeline, MutatedMetadataNeverBreaksTheDecoder) {
  MixedArrays random(0xBAD);
  std::mt19937_64 rng(0x5EED);
  const uint64_t budget = 8192;
  int decodes = 0;
  // Stops after 400 documents or 40,000 decodes, whichever comes first.
  for (int i = 0; i < 400 && decodes < 40000; ++i) {
    const Bytes input = bytes_of(random.document());
    std::optional<TransformOutput> out = json_array_encode(input);
    // Only grouped metadata is mutated, since this test is aimed at that decoder path.
    if (!out || out->metadata[0] != COLUMNAR_GROUPED) continue;
    for (int m = 0; m < 200; ++m) {
      Bytes metadata = out->metadata;
      for (uint64_t n = rng() % 4 + 1; n > 0; --n) {
        // Positions start at 1, so the form byte stays grouped unless truncation below removes it.
        // Each change is either a random byte or a single flipped bit.
        const size_t at = 1 + rng() % (metadata.size() - 1);
        metadata[at] = rng() % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(metadata[at] ^ (1u << rng() % 8));
      }
      // One time in five the metadata is truncated to any length from 0 up to its full size.
      if (rng() % 5 == 0) metadata.resize(rng() % (metadata.size() + 1));
      Bytes data = out->data;
      // Data bytes are set to 0, 1 or 2, the byte values the column data and the flattened data
      // give meaning to.
      if (!data.empty() && rng() % 3 == 0) data[rng() % data.size()] = static_cast<uint8_t>(rng() % 3);
      if (rng() % 8 == 0) data.resize(rng() % (data.size() + 1));
      // Whatever the damage, the decoder must either return output within the budget or fail with
      // InvalidData, and nothing else.
      Result<Bytes> got = json_array_decode(data, metadata, budget);
      ++decodes;
      if (got.ok()) {
        EXPECT_LE(got->size(), budget);
      } else {
        EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
      }
    }
  }
  EXPECT_GT(decodes, 10000);
}

TEST(JsonArrayGroupedPipeline, MillionLevelNestingInAGroup) {
  const size_t levels = 1000000;
  std::string deep_object;  // {"a":{"a": ... 1 ... }}
  std::string deep_array;   // [[[ ... ]]]
  // A million nested {"a": levels around the value 1, closed by a million braces.
  for (size_t i = 0; i < levels; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(levels, '}');
  deep_array = std::string(levels, '[') + std::string(levels, ']');
  // The LONG_KEY field lets three objects form a group. The deep value goes into p, and the two
  // short objects that follow stay residual.
  const std::string a = "{\"" + LONG_KEY + R"(":1,"p":)";
  const std::string in_array = "{\"a\":[" + deep_object + "]}";
  // The deep value appears as nested objects beside a null, as a deep array, and as an object
  // holding an array that holds the deep object. Each document needs its group to handle a
  // million-level column value.
  const std::vector<std::string> documents = {
      "[" + joined({a + deep_object + "}", a + "null}", a + deep_object + "}", R"({"q":1})", R"({"r":2})"}) + "]",
      "[" + joined({a + deep_array + "}", a + deep_array + "}", a + "2}", R"({"q":1})", R"({"r":2})"}) + "]",
      "[" + joined({a + in_array + "}", a + in_array + "}", a + in_array + "}", R"({"q":1})", R"({"r":2})"}) + "]",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text.substr(0, 40));
    const Bytes input = bytes_of(text);
    TransformedData applied;
    // MODE_FAST must still give the grouped form for these documents, and the round trip must
    // restore them exactly.
    EXPECT_EQ(round_trip(input, MODE_FAST, &applied), input);
    EXPECT_TRUE(is_grouped(applied));
  }
}

}  // namespace
}  // namespace qlv
