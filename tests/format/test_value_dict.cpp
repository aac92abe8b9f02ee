/*
 * Checks the value-dictionary transform, which replaces repeated values within each column with
 * one-byte codes and stores each column's distinct values in the metadata. Inputs are built from
 * strings: values are joined by VALUE_SEPARATOR and columns by COLUMN_SEPARATOR. Every encoding
 * that is produced is also decoded and compared with its input. The encode tests pin the exact
 * bytes, the per-column and whole-input payoff rules, and the limits on entries and columns. The
 * decode tests cover damaged input, which yields output rather than an error, and the output
 * budget, which is the one way decoding fails here.
 */
#include "format/value_dict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "format/json_scan.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

// The largest budget, so decoding in decode_ok is never stopped for size.
constexpr uint64_t NO_LIMIT = UINT64_MAX;

// An empty list gives empty bytes, and one value gives no separator.
Bytes column_of(const std::vector<std::string>& values) {
  Bytes out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(VALUE_SEPARATOR);
    append(out, bytes_of(values[i]));
  }
  return out;
}

Bytes repeated(const std::string& value, size_t times) { return column_of(std::vector<std::string>(times, value)); }

Bytes columns_of(const std::vector<Bytes>& columns) {
  Bytes out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.push_back(COLUMN_SEPARATOR);
    append(out, columns[i]);
  }
  return out;
}

// A failed decode is recorded as a test failure and returns empty bytes, so the caller's
// comparison fails too.
Bytes decode_ok(ByteSpan data, ByteSpan metadata) {
  Result<Bytes> got = value_dictionary_decode(data, metadata, NO_LIMIT);
  EXPECT_TRUE(got.ok());
  return got.ok() ? *got : Bytes{};
}

TEST(ValueDictionaryEncode, RepeatedAlphaColumn) {
  const Bytes input = repeated("alpha", 10);
  ASSERT_EQ(input.size(), 59u);
  std::optional<TransformOutput> got = value_dictionary_encode(input);
  ASSERT_TRUE(got.has_value());
  // Code 02 names the only entry and 01 separates the values: 10 codes and 9 separators make 19
  // bytes, down from 59.
  EXPECT_EQ(to_hex(got->data), "02 01 02 01 02 01 02 01 02 01 02 01 02 01 02 01 02 01 02");
  // The metadata starts with byte 01 and a little-endian u16 column count of 1. Then comes the
  // entry count 1, then a u32 length of 5, then the bytes of "alpha".
  EXPECT_EQ(to_hex(got->metadata), "01 01 00 01 05 00 00 00 61 6C 70 68 61");
  EXPECT_EQ(decode_ok(got->data, got->metadata), input);
}

struct ColumnCase {
  std::string name;
  Bytes second_column;
  bool coded;
};

TEST(ValueDictionaryEncode, PayoffTestPerColumn) {
  // Nine "ab" values: 26 bytes against 9 + 8 + 6 + 1 + 2 = 26, no dictionary;
  // ten: 29 against 28, a dictionary. The alpha column makes the whole pay.
  const std::vector<ColumnCase> cases = {
      {"equality means no dictionary", repeated("ab", 9), false},
      {"one byte more pays", repeated("ab", 10), true},
      {"all distinct", column_of({"a1", "a2", "a3", "a4", "a5", "a6"}), false},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = columns_of({repeated("alpha", 10), c.second_column});
    std::optional<TransformOutput> got = value_dictionary_encode(input);
    ASSERT_TRUE(got.has_value());
    // The alpha column's metadata takes offsets 3 to 12, so offset 13 is the second column's entry
    // count, or VALUE_DICT_NONE.
    const size_t second_entry = 13;
    ASSERT_GT(got->metadata.size(), second_entry);
    EXPECT_EQ(got->metadata[second_entry] != VALUE_DICT_NONE, c.coded);
    if (!c.coded) {
      EXPECT_EQ(got->metadata.size(), second_entry + 1);
      // 19 coded alpha bytes plus one column separator put the raw second column at offset 20.
      EXPECT_EQ(Bytes(got->data.begin() + 20, got->data.end()), c.second_column);
    }
    EXPECT_EQ(decode_ok(got->data, got->metadata), input);
  }
}

TEST(ValueDictionaryEncode, DeclinesWhenNothingPays) {
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty input", {}},
      {"only equality columns", repeated("ab", 9)},
      {"column that pays but no overall gain", repeated("ab", 10)},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(value_dictionary_encode(input).has_value());
  }
}

Bytes distinct_values_column(int distinct, int rounds) {
  std::vector<std::string> values;
  for (int r = 0; r < rounds; ++r) {
    for (int v = 0; v < distinct; ++v) {
      char text[16];
      std::snprintf(text, sizeof text, "val%05d", v);
      values.push_back(text);
    }
  }
  return column_of(values);
}

TEST(ValueDictionaryEncode, AtMost253Entries) {
  const Bytes fits = distinct_values_column(253, 4);
  std::optional<TransformOutput> got = value_dictionary_encode(fits);
  ASSERT_TRUE(got.has_value());
  // Metadata offset 3 holds the first column's entry count.
  EXPECT_EQ(got->metadata[3], 253);
  // Equal counts: codes in order of first appearance, the last one 254.
  EXPECT_EQ(got->data[0], 2);
  // Each value takes a code byte and a separator, so value 252 sits at offset 504 and gets code 2
  // + 252.
  EXPECT_EQ(got->data[2 * 252], 254);
  EXPECT_EQ(decode_ok(got->data, got->metadata), fits);

  // One more distinct value is over the limit, so encoding declines.
  EXPECT_FALSE(value_dictionary_encode(distinct_values_column(254, 4)).has_value());
}

TEST(ValueDictionaryEncode, EqualCountsKeepFirstAppearance) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"b first", {"bbbbbbbb", "aaaaaaaa"}},
      {"a first", {"aaaaaaaa", "bbbbbbbb"}},
  };
  for (const auto& [name, pair] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> values;
    for (int i = 0; i < 10; ++i) values.insert(values.end(), pair.begin(), pair.end());
    std::optional<TransformOutput> got = value_dictionary_encode(column_of(values));
    ASSERT_TRUE(got.has_value());
    // Offsets 8 to 15 hold the first entry's 8 value bytes, after the 3-byte header, the count and
    // the u32 length.
    EXPECT_EQ(Bytes(got->metadata.begin() + 8, got->metadata.begin() + 16), bytes_of(pair[0]));
    EXPECT_EQ(got->data[0], 2);
    EXPECT_EQ(got->data[2], 3);
  }
}

TEST(ValueDictionaryEncode, ColumnLimit) {
  const Bytes alpha = repeated("alpha", 10);
  auto many_columns = [&](size_t count) {
    Bytes out;
    out.reserve(count * (alpha.size() + 1));
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out.push_back(COLUMN_SEPARATOR);
      append(out, alpha);
    }
    return out;
  };
  const Bytes most = many_columns(VALUE_DICT_MAX_COLUMNS);
  std::optional<TransformOutput> got = value_dictionary_encode(most);
  ASSERT_TRUE(got.has_value());
  // The u16 column count at metadata offset 1 reaches its maximum.
  EXPECT_EQ(load_u16(got->metadata.data() + 1), 65535);
  EXPECT_EQ(decode_ok(got->data, got->metadata), most);
  EXPECT_FALSE(value_dictionary_encode(many_columns(VALUE_DICT_MAX_COLUMNS + 1)).has_value());
}

struct DecodeCase {
  std::string name;
  std::string data;      // hex
  std::string metadata;  // hex
  std::string expected;  // hex
};

TEST(ValueDictionaryDecode, IsLenientWithDamagedInput) {
  const std::string z_dictionary = "01 01 00 01 01 00 00 00 7A";
  const std::vector<DecodeCase> cases = {
      {"column count zero gives empty output", "41 00 42", "01 00 00", ""},
      {"two-byte metadata leaves the data", "02 01 02", "01 01", "02 01 02"},
      {"entry cut short leaves the data", "02 01 02", "01 01 00 01 05 00 00 00 61", "02 01 02"},
      {"missing entry byte leaves the data", "02 00 41", "01 02 00 FF", "02 00 41"},
      {"huge entry length leaves the data", "02", "01 01 00 01 FF FF FF FF 61", "02"},
      {"extra data columns dropped", "02 00 41 00 42", z_dictionary, "7A"},
      {"fewer data columns than entries", "02", "01 02 00 01 01 00 00 00 7A FF", "7A 00"},
      {"codes without entries write nothing", "02 01 03 01 41 01 41 42", z_dictionary, "7A 01 01 01 41 42"},
      {"empty value stays empty", "02 01 01 02", z_dictionary, "7A 01 01 7A"},
      {"empty dictionary", "02 01 05", "01 01 00 00", "01"},
      {"column without dictionary copied", "02 01 03", "01 01 00 FF", "02 01 03"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(decode_ok(hex(c.data), hex(c.metadata))), to_hex(hex(c.expected)));
  }

  // A stored entry count of 254 is read as such, so code 0xFF names entry 253.
  Bytes metadata = hex("01 01 00 FE");
  for (int e = 0; e < 254; ++e) {
    put_u32(metadata, 1);
    metadata.push_back(static_cast<uint8_t>(e));
  }
  EXPECT_EQ(to_hex(decode_ok(hex("FF 01 02"), metadata)), "FD 01 00");
}

TEST(ValueDictionaryDecode, StopsAtTheOutputBudget) {
  // One 1 MiB entry named by 1,000 codes would expand 2 KB into 1 GB.
  Bytes metadata = hex("01 01 00 01");
  put_u32(metadata, 1 << 20);
  metadata.resize(metadata.size() + (1 << 20), 'v');
  Bytes data;
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) data.push_back(VALUE_SEPARATOR);
    data.push_back(VALUE_DICT_CODE_BASE);
  }
  // 1000 copies of the 1 MiB entry far exceed the 8 MiB budget, so decoding fails with
  // InvalidData.
  Result<Bytes> refused = value_dictionary_decode(data, metadata, 8u << 20);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);

  // Two entries and one separator come to exactly 2 MiB + 1, which a budget of that size allows
  // and one byte less refuses.
  Result<Bytes> fits = value_dictionary_decode(hex("02 01 02"), metadata, (2u << 20) + 1);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), (2u << 20) + 1);
  EXPECT_FALSE(value_dictionary_decode(hex("02 01 02"), metadata, 2u << 20).ok());
  // The one-byte metadata leaves the data as it is, but its 2 bytes exceed a budget of 1.
  EXPECT_FALSE(value_dictionary_decode(hex("41 42"), hex("01"), 1).ok());
}

}  // namespace
}  // namespace qlv
