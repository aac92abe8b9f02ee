#include "format/nested_flatten.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

ColumnDescriptor descriptor(uint16_t index, std::vector<std::string> keys, std::vector<std::string> pieces,
                            Bytes bitmap) {
  ColumnDescriptor d;
  d.column_index = index;
  for (const std::string& k : keys) d.keys.push_back(bytes_of(k));
  for (const std::string& p : pieces) d.pieces.push_back(bytes_of(p));
  d.bitmap = std::move(bitmap);
  return d;
}

struct ListCase {
  std::string name;
  ColumnDescriptors descriptors;
  std::string wire;  // hex
};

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

}  // namespace
}  // namespace qlv
