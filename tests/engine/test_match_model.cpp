#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "model/match_model.h"
#include "util/bytes.h"

namespace qlv {
namespace {

CmConfig match_config(uint64_t history_bytes, uint64_t hash_entries) {
  CmConfig config = CM_CONFIG_MAX;
  config.match_history_bytes = history_bytes;
  config.match_hash_entries = hash_entries;
  return config;
}

// What the model showed while one byte was coded.
struct ByteTrace {
  std::array<uint32_t, 8> p;
  uint32_t bucket;          // match_length_bucket after the lookup
  uint64_t length_after;    // match length after the eighth bit
  int64_t pointer_after;    // match pointer after the eighth bit
};

// Drives the model the way the engine loop does: lookup and prediction, then
// the update with the history from before the bit.
std::vector<ByteTrace> run_match(MatchModel& model, const Bytes& data) {
  std::vector<ByteTrace> trace;
  ByteHistory h;
  for (uint8_t b : data) {
    ByteTrace t{};
    for (uint32_t bp = 0; bp < 8; ++bp) {
      t.p[bp] = model.predict(h);
      if (bp == 0) t.bucket = model.length_bucket();
      const int y = (b >> (7 - bp)) & 1;
      model.update(y, h);
      if (h.push_bit(y)) h.shift_byte(b);
      model.prefetch(h);
    }
    t.length_after = model.match_length();
    t.pointer_after = model.match_pointer();
    trace.push_back(t);
  }
  return trace;
}

MatchModel make_model(uint64_t history_bytes, uint64_t hash_entries) {
  auto model = MatchModel::create(match_config(history_bytes, hash_entries));
  EXPECT_TRUE(model.ok());
  return std::move(*model);
}

constexpr std::array<uint32_t, 8> kNeutral = {2048, 2048, 2048, 2048, 2048, 2048, 2048, 2048};

TEST(MatchModel, FirstThreeBytesAreNeutral) {
  MatchModel model = make_model(1 << 16, 1 << 12);
  const auto trace = run_match(model, Bytes(6, 0xFF));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(trace[i].p, kNeutral) << "byte " << i;
    EXPECT_EQ(trace[i].bucket, 0u) << "byte " << i;
  }
  EXPECT_EQ(trace[3].p[0], 1808u);
}

// Ring bytes are 0x80 | (b >> 1) while lookups compare completed bytes, so
// 7-bit data never verifies however often it repeats.
TEST(MatchModel, SevenBitDataNeverVerifies) {
  MatchModel model = make_model(1 << 16, 1 << 12);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "{\"id\":1,\"name\":\"the cat sat on the mat\"}\n";
  const Bytes data(text.begin(), text.end());
  for (const ByteTrace& t : run_match(model, data)) {
    ASSERT_EQ(t.p, kNeutral);
    ASSERT_EQ(t.bucket, 0u);
  }
}

// In a run of 0xFF the newest occurrence is followed by the write position,
// which is still 0 before the ring wraps: a length-3 match expecting a 0 bit,
// dropped at the first bit.
TEST(MatchModel, FfRunPredictsUnwrittenSlotAndDrops) {
  MatchModel model = make_model(1 << 16, 1 << 12);
  const auto trace = run_match(model, Bytes(50, 0xFF));
  for (size_t i = 3; i < trace.size(); ++i) {
    const std::array<uint32_t, 8> expected = {1808, 2048, 2048, 2048, 2048, 2048, 2048, 2048};
    ASSERT_EQ(trace[i].p, expected) << "byte " << i;
    ASSERT_EQ(trace[i].bucket, 1u) << "byte " << i;
    ASSERT_EQ(trace[i].pointer_after, -1) << "byte " << i;
  }
}

// FF FF FF C0 FF FF FF C0: the order-3 entry keeps its first position (2),
// whose next slot holds 0x80 | (0xC0 >> 1) = 0xE0. The match predicts its
// bits with c = 240 and, followed to the end, grows to length 4.
TEST(MatchModel, LengthThreeMatchFollowsWholeByte) {
  MatchModel model = make_model(1 << 16, 1 << 12);
  const Bytes data = {0xFF, 0xFF, 0xFF, 0xC0, 0xFF, 0xFF, 0xFF, 0xE0};
  const auto trace = run_match(model, data);
  const std::array<uint32_t, 8> expected = {2288, 2288, 2288, 1808, 1808, 1808, 1808, 1808};
  EXPECT_EQ(trace[7].p, expected);
  EXPECT_EQ(trace[7].bucket, 1u);
  EXPECT_EQ(trace[7].length_after, 4u);
  EXPECT_EQ(trace[7].pointer_after, 4);
}

TEST(MatchModel, MismatchDropsMatchForRestOfByte) {
  MatchModel model = make_model(1 << 16, 1 << 12);
  const Bytes data = {0xFF, 0xFF, 0xFF, 0xC0, 0xFF, 0xFF, 0xFF, 0xA0};
  const auto trace = run_match(model, data);
  const std::array<uint32_t, 8> expected = {2288, 2288, 2048, 2048, 2048, 2048, 2048, 2048};
  EXPECT_EQ(trace[7].p, expected);
  EXPECT_EQ(trace[7].pointer_after, -1);
  EXPECT_EQ(trace[7].length_after, 0u);
}

// A 16-byte ring full of 0xFF: the extension stops at the write position,
// the order-3 entry keeps slot 3 (the last one stored while fewer than four
// bytes were written), and an empty entry (position 0) now verifies too.
TEST(MatchModel, RingWrapOnSmallHistory) {
  MatchModel model = make_model(16, 1 << 12);
  const auto trace = run_match(model, Bytes(21, 0xFF));
  for (size_t i = 3; i < 16; ++i) ASSERT_EQ(trace[i].p[0], 1808u) << "byte " << i;
  struct Case {
    size_t byte;
    uint32_t p;
    uint32_t bucket;
    uint64_t length_after;  // found length + 1 after following 0xFF
  };
  const std::vector<Case> cases = {
      {16, 4095, 2, 19},  // empty entry: start 1, 15 bytes up to the write position
      {17, 4095, 2, 17},  // slot 3: start 4, 13 bytes
      {18, 4095, 2, 18},
      {19, 4095, 2, 19},
      {20, 2888, 1, 7},  // start 4 is the write position; position 0 gives 3 bytes
  };
  for (const Case& c : cases) {
    const ByteTrace& t = trace[c.byte];
    for (uint32_t bp = 0; bp < 8; ++bp) EXPECT_EQ(t.p[bp], c.p) << "byte " << c.byte << " bit " << bp;
    EXPECT_EQ(t.bucket, c.bucket) << "byte " << c.byte;
    EXPECT_EQ(t.length_after, c.length_after) << "byte " << c.byte;
  }
}

// Once the ring has wrapped, a run extends as far as the limit allows.
TEST(MatchModel, LengthStopsAt131) {
  MatchModel model = make_model(256, 1 << 12);
  uint64_t longest = 0;
  ByteHistory h;
  for (int i = 0; i < 2000; ++i) {
    for (int bp = 0; bp < 8; ++bp) {
      model.predict(h);
      if (bp == 0) longest = std::max(longest, model.match_length());
      model.update(1, h);
      if (h.push_bit(1)) h.shift_byte(0xFF);
    }
  }
  EXPECT_EQ(longest, 131u);
}

// Every index is masked, down to a one-byte ring and a one-entry table
// (run this under the sanitizers).
TEST(MatchModel, TinyTablesStayInBounds) {
  uint32_t seed = 12345;
  Bytes data(3000);
  for (uint8_t& b : data) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = seed >> 16;
    b = (r & 3) != 0 ? static_cast<uint8_t>(0xFE | (r >> 8 & 1)) : static_cast<uint8_t>(r >> 4);
  }
  for (uint64_t history : {1, 2, 4, 16}) {
    for (uint64_t entries : {1, 2, 8}) {
      MatchModel model = make_model(history, entries);
      for (const ByteTrace& t : run_match(model, data)) {
        for (uint32_t p : t.p) {
          ASSERT_GE(p, 1u);
          ASSERT_LE(p, 4095u);
        }
      }
    }
  }
}

TEST(MatchModel, ProbabilityByLength) {
  struct Case {
    uint64_t length;
    uint32_t if_one;
    uint32_t if_zero;
  };
  const std::vector<Case> cases = {
      {0, 2048, 2048},  {1, 2048, 2048},   {2, 2208, 1888}, {3, 2288, 1808}, {4, 2488, 1608},
      {8, 3288, 808},   {9, 3408, 688},    {14, 4008, 88},  {15, 4095, 1},   {32, 4095, 1},
      {33, 4095, 1},    {131, 4095, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_probability(1, c.length), c.if_one) << "length " << c.length;
    EXPECT_EQ(match_probability(0, c.length), c.if_zero) << "length " << c.length;
  }
}

TEST(MatchModel, RejectsSizesThatAreNotPowersOfTwo) {
  EXPECT_FALSE(MatchModel::create(match_config(3000, 1 << 10)).ok());
  EXPECT_FALSE(MatchModel::create(match_config(1 << 10, 1000)).ok());
  EXPECT_FALSE(MatchModel::create(match_config(0, 1 << 10)).ok());
}

TEST(MatchModel, BothConfigSetsBuild) {
  EXPECT_TRUE(MatchModel::create(CM_CONFIG_MAX).ok());
  EXPECT_TRUE(MatchModel::create(CM_CONFIG_BALANCED).ok());
}

}  // namespace
}  // namespace qlv
