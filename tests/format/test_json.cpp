/*
 * Tests the JSON key dictionary transform. key_dictionary_encode replaces quoted keys that recur
 * with a zero byte and an index into a key table kept in the metadata. It escapes literal zero
 * bytes and declines when no key repeats or the data would not shrink. key_dictionary_decode
 * expands the tokens back under an output budget: it drops what damaged data or metadata cannot
 * resolve, and it returns InvalidData once the output would pass the budget. Every successful
 * encode here is also decoded and must equal its input.
 */
#include "format/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

// Used as the decode budget where size is not under test.
constexpr uint64_t NO_LIMIT = UINT64_MAX;

// A failed decode is recorded by EXPECT and turned into empty bytes, so the caller's comparison
// fails as well instead of the test aborting.
Bytes decode_ok(ByteSpan data, ByteSpan metadata) {
  Result<Bytes> got = key_dictionary_decode(data, metadata, NO_LIMIT);
  EXPECT_TRUE(got.ok());
  return got.ok() ? *got : Bytes{};
}

// Only a string followed by a colon counts as a key, so the array of "a" strings has none. One
// key, or two different keys, gives no repeat. The unclosed string ends the scan before the second
// "a" can count.
TEST(KeyDictionaryEncode, DeclinesWithoutARepeatedKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty input", ""},
      {"single occurrence", "7B 22 61 22 3A 31 7D"},
      {"strings that are no keys", "5B 22 61 22 2C 22 61 22 2C 22 61 22 7D 22 61 22"},
      {"two different keys", "7B 22 61 22 3A 31 2C 22 62 22 3A 32 7D"},
      {"unclosed string ends the scan", "7B 22 61 22 3A 31 7D 22 61 5C 22 3A"},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(key_dictionary_encode(hex(input)).has_value());
  }
}

// Each "a" key shrinks from three bytes to the two-byte token 00 00, with index 0. The metadata is
// a leading byte, a u16 key count, then each key as a u16 length and its bytes.
TEST(KeyDictionaryEncode, ArrayOfTwoObjects) {
  const Bytes input = hex("5B 7B 22 61 22 3A 31 7D 2C 7B 22 61 22 3A 32 7D 5D");
  ASSERT_EQ(input.size(), 17u);
  std::optional<TransformOutput> got = key_dictionary_encode(input);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(to_hex(got->data), "5B 7B 00 00 3A 31 7D 2C 7B 00 00 3A 32 7D 5D");
  EXPECT_EQ(to_hex(got->metadata), "01 01 00 01 00 61");
  EXPECT_EQ(decode_ok(got->data, got->metadata), input);
}

struct EncodeCase {
  std::string name;
  Bytes input;
  std::string data;      // hex
  std::string metadata;  // hex
};

// The key stays exactly as written, escapes included, and whitespace before the colon stays in the
// data. Indexes go by count descending, then bytes ascending: c appears five times and gets 0,
// while a and b appear three times each and get 1 and 2. A key that is a prefix sorts before the
// longer key. Every zero byte becomes 00 FE, even inside a key seen once that stays literal.
TEST(KeyDictionaryEncode, KeysTokensAndEscapes) {
  const std::vector<EncodeCase> cases = {
      {"whitespace before the colon stays in the data",
       hex("7B 22 61 22 20 3A 31 2C 22 61 22 09 3A 32 7D"),
       "7B 00 00 20 3A 31 2C 00 00 09 3A 32 7D",
       "01 01 00 01 00 61"},
      {"escaped quote inside a key",
       bytes_of(R"({"a\"b":1,"a\"b":2})"),
       "7B 00 00 3A 31 2C 00 00 3A 32 7D",
       "01 01 00 04 00 61 5C 22 62"},
      {"count descending then bytes ascending",
       bytes_of(R"({"b":1,"c":1,"a":1,"c":2,"b":2,"c":3,"a":2,"c":4,"a":3,"b":3,"c":5})"),
       "7B 00 02 3A 31 2C 00 00 3A 31 2C 00 01 3A 31 2C 00 00 3A 32 2C 00 02 3A 32 2C 00 00 3A 33 2C 00 01 "
       "3A 32 2C 00 00 3A 34 2C 00 01 3A 33 2C 00 02 3A 33 2C 00 00 3A 35 7D",
       "01 03 00 01 00 63 01 00 61 01 00 62"},
      {"prefix key sorts first",
       bytes_of(R"({"ab":1,"a":2,"ab":3,"a":4})"),
       "7B 00 01 3A 31 2C 00 00 3A 32 2C 00 01 3A 33 2C 00 00 3A 34 7D",
       "01 02 00 01 00 61 02 00 61 62"},
      {"zero bytes escaped, also inside a literal key",
       hex("00 7B 22 61 22 3A 31 2C 22 61 22 3A 32 2C 22 7A 00 22 3A 30 2C 22 61 22 3A 33 7D"),
       "00 FE 7B 00 00 3A 31 2C 00 00 3A 32 2C 22 7A 00 FE 22 3A 30 2C 00 00 3A 33 7D",
       "01 01 00 01 00 61"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TransformOutput> got = key_dictionary_encode(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(to_hex(got->data), to_hex(hex(c.data)));
    EXPECT_EQ(to_hex(got->metadata), to_hex(hex(c.metadata)));
    EXPECT_EQ(decode_ok(got->data, got->metadata), c.input);
  }
}

// All 254 counted keys tie, so index k goes to key k in byte order. "end" appears once, stays
// literal and is not in the table.
TEST(KeyDictionaryEncode, ShortAndWideTokenForms) {
  // 254 keys, each twice: equal counts, so the index order is the byte order.
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 254; ++k) {
      char key[16];
      std::snprintf(key, sizeof key, "\"k%03d\":1,", k);
      text += key;
    }
  }
  text += "\"end\":0}";
  const Bytes input = bytes_of(text);
  std::optional<TransformOutput> got = key_dictionary_encode(input);
  ASSERT_TRUE(got.has_value());
  // The first round's tokens follow the opening brace, each then ":1,".
  const Bytes& data = got->data;
  // After the opening brace each first-round token and its ":1," take five bytes, so key 252's
  // token starts at 1 + 252 × 5. It still has the two-byte form 00 FC. Key 253, five bytes later,
  // takes the wide form: 00 FD, then 253 as a little-endian u16.
  const size_t short_at = 1 + 252 * 5;
  EXPECT_EQ(to_hex(ByteSpan(data).subspan(short_at, 2)), "00 FC");
  EXPECT_EQ(to_hex(ByteSpan(data).subspan(short_at + 5, 4)), "00 FD FD 00");
  EXPECT_EQ(load_u16(got->metadata.data() + 1), 254);
  EXPECT_EQ(decode_ok(got->data, got->metadata), input);
}

TEST(KeyDictionaryEncode, DeclinesWithoutGain) {
  // Two one-byte keys shrink from 3 bytes to 2 each, but a zero byte grows
  // by one for each: no net gain.
  EXPECT_FALSE(key_dictionary_encode(hex("22 61 22 3A 22 61 22 3A 00 00")).has_value());
  // One zero byte leaves a net saving of one data byte, and the encode applies, even though the
  // six metadata bytes make the total larger.
  EXPECT_TRUE(key_dictionary_encode(hex("22 61 22 3A 22 61 22 3A 00")).has_value());
}

struct DecodeCase {
  std::string name;
  std::string data;      // hex
  std::string metadata;  // hex
  std::string expected;  // hex
};

// None of these fail, and nothing is written for what cannot be resolved: a short index without a
// key, a wide index past the table, a wide token missing bytes, a lone trailing 00. The truncated
// table keeps "a" and drops "b", whose five-byte entry runs past the end.
TEST(KeyDictionaryDecode, IsLenientWithDamagedInput) {
  const std::string keys_a_bc = "01 02 00 01 00 61 02 00 62 63";
  const std::vector<DecodeCase> cases = {
      {"short tokens", "00 00 2C 00 01", keys_a_bc, "22 61 22 2C 22 62 63 22"},
      {"wide token", "00 FD 01 00", keys_a_bc, "22 62 63 22"},
      {"wide index without key", "00 FD 05 00 41", keys_a_bc, "41"},
      {"wide token cut short", "41 00 FD 42", keys_a_bc, "41 42"},
      {"wide tag at the end", "00 FD", keys_a_bc, ""},
      {"escaped zero", "00 FE", keys_a_bc, "00"},
      {"tag 0xFF writes nothing", "00 FF 41", keys_a_bc, "41"},
      {"short index without key", "00 02 41", keys_a_bc, "41"},
      {"lone trailing mark dropped", "41 00", keys_a_bc, "41"},
      {"two-byte metadata drops keys, keeps literals", "41 00 00 00 FE 42", "01 05", "41 00 42"},
      {"empty metadata", "00 00 00 FE", "", "00"},
      {"truncated table keeps the keys that fit", "00 00 00 01", "01 03 00 01 00 61 05 00 62", "22 61 22"},
      {"count without entries", "00 00 41", "01 01 00", "41"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(decode_ok(hex(c.data), hex(c.metadata))), to_hex(hex(c.expected)));
  }
}

// The budget counts output bytes, limit included.
TEST(KeyDictionaryDecode, StopsAtTheOutputBudget) {
  // One 65,535-byte key named by 1,000 two-byte tokens would expand 2 KB of
  // data into 65 MB.
  Bytes metadata = hex("01 01 00 FF FF");
  // The key's 65,535 bytes follow its u16 length FF FF.
  metadata.resize(metadata.size() + 65535, 'k');
  Bytes data;
  for (int i = 0; i < 1000; ++i) append(data, hex("00 00"));

  Result<Bytes> refused = key_dictionary_decode(data, metadata, 1 << 20);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);

  // One token writes the key plus its two quotes, 65,537 bytes, which passes at that budget and
  // fails one below. Literal bytes count too: two bytes fail against a budget of one even with
  // empty metadata.
  Result<Bytes> one = key_dictionary_decode(hex("00 00"), metadata, 65537);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 65537u);
  EXPECT_FALSE(key_dictionary_decode(hex("00 00"), metadata, 65536).ok());
  EXPECT_FALSE(key_dictionary_decode(hex("41 42"), {}, 1).ok());
}

}  // namespace
}  // namespace qlv
