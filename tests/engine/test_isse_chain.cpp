/*
 * Checks the ISSE parts of the model. It tests isse_refine under the initial weight table and the
 * byte-class and separator tables. It also drives an IsseChain bit by bit through feed, which
 * requires every prediction in 1..4095, tracks the current word's length and keeps learnt weights
 * within ISSE_WEIGHT_LIMIT. Each test builds its chain with make_chain, so it starts from the
 * initial weights.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "model/isse_chain.h"
#include "state/bit_history.h"
#include "state/logistic.h"
#include "util/bytes.h"

namespace qlv {
namespace {

IsseChain make_chain() {
  auto chain = IsseChain::create();
  EXPECT_TRUE(chain.ok());
  return std::move(*chain);
}

// Codes bytes through the chain the way the engine loop does.
void feed(IsseChain& chain, const Bytes& data) {
  ByteHistory h;
  for (uint8_t b : data) {
    for (uint32_t bp = 0; bp < 8; ++bp) {
      // Bits go most significant first: 'a' = 0x61 yields 0,1,1,0,0,0,0,1.
      const int y = (b >> (7 - bp)) & 1;
      const uint32_t p = chain.predict(h);
      ASSERT_GE(p, 1u);
      ASSERT_LE(p, 4095u);
      // Order as in the engine: update sees the history from before bit y. Then the bit, and the
      // whole byte b once push_bit reports it finished, is added, and prefetch runs on the new
      // history.
      chain.update(y, h);
      if (h.push_bit(y)) h.shift_byte(b);
      chain.prefetch(h);
    }
  }
}

// Rounds toward minus infinity where / truncates toward zero. -5 gives (-5 - 3) / 4 = -2, not -1;
// -64 gives -16 and 63 gives 15, as checked below.
int32_t floor_div4(int32_t v) { return (v - ((v % 4 + 4) % 4)) / 4; }

TEST(Isse, StateZeroPassesItsInputThrough) {
  const IsseWeights& w = ISSE_INIT_WEIGHTS[0];
  EXPECT_EQ(w.w0, 65536);
  EXPECT_EQ(w.w1, 0);
  // With w0 = 65536 and w1 = 0 the input returns unchanged, up to both ends of ±8191.
  for (int32_t x : {-8191, -2047, -5, -1, 0, 1, 7, 1000, 8191}) EXPECT_EQ(isse_refine(x, w), x) << x;
}

TEST(Isse, FreshPairAddsQuarterStretchRoundedDown) {
  for (int s = 0; s < 256; ++s) {
    // A fresh pair must add this same bias to every input, so the initial weights act as a pure
    // offset.
    const int32_t bias = floor_div4(stretch(STATE_INIT_PROB[s]));
    for (int32_t x : {-8191, -3, 0, 5, 8191}) {
      ASSERT_EQ(isse_refine(x, ISSE_INIT_WEIGHTS[s]), x + bias) << "state " << s << " input " << x;
    }
  }
  // State 1 starts at p = 1365 (stretch -64), state 2 at 2730 (stretch 63).
  EXPECT_EQ(isse_refine(0, ISSE_INIT_WEIGHTS[1]), -16);
  EXPECT_EQ(isse_refine(0, ISSE_INIT_WEIGHTS[2]), 15);
}

TEST(Isse, FreshChainPredictsEven) {
  IsseChain chain = make_chain();
  EXPECT_EQ(chain.predict(1, 'a', 'b', 'c', 0), 2048u);
}

TEST(Isse, ByteClasses) {
  struct Case {
    uint8_t byte;
    uint32_t cls;
  };
  const std::vector<Case> cases = {
      {0x00, 0}, {0x0A, 0}, {0x1F, 0}, {0x20, 1}, {'0', 2}, {'9', 2}, {'A', 3}, {'Z', 3}, {'a', 4}, {'z', 4},
      {'!', 5},  {'/', 5},  {':', 5},  {'@', 5},  {'[', 5}, {'`', 5}, {'{', 5}, {'~', 5}, {0x7F, 7}, {0x80, 6},
      {0xBF, 6}, {0xC3, 6}, {0xFF, 6},
  };
  // Samples the edges of each range: control bytes 0, space 1, digits 2, capitals 3, small letters
  // 4, ASCII punctuation 5, DEL 7, and 0x80, 0xBF, 0xC3 and 0xFF in class 6.
  for (const Case& c : cases) EXPECT_EQ(isse_byte_class(c.byte), c.cls) << int(c.byte);
}

TEST(Isse, Separators) {
  const std::string separators = "\t\n\r !\"'(),./:;<=>?[]{}";
  int count = 0;
  for (int b = 0; b < 256; ++b) {
    const bool expected = separators.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(is_isse_separator(static_cast<uint8_t>(b)), expected) << b;
    count += expected;
  }
  // Tab, LF, CR, space and 18 punctuation marks. The loop covers all 256 byte values, and the
  // count confirms the string holds 22 distinct ones.
  EXPECT_EQ(count, 22);
}

TEST(Isse, WordLength) {
  struct Case {
    std::string name;
    std::string text;
    uint8_t length;
  };
  const std::vector<Case> cases = {
      {"letters", "abc", 3},
      {"space resets", "ab c", 1},
      {"punctuation outside the set counts", "x-y_z#*|", 8},
      {"utf-8 bytes count", "\xC3\xA9", 2},
      {"digits", "2026", 4},
      {"brace resets", "ab{", 0},
      {"backslash counts", "a\\n", 3},
      {"stops at 255", std::string(300, 'a'), 255},
      {"resets after 255", std::string(300, 'a') + ":", 0},
  };
  for (const Case& c : cases) {
    IsseChain chain = make_chain();
    feed(chain, Bytes(c.text.begin(), c.text.end()));
    // The length counts bytes since the last separator: "ab c" ends at 1 and "ab{" at 0. It holds
    // at 255 instead of wrapping.
    EXPECT_EQ(chain.word_length(), c.length) << c.name;
  }
}

// A long run of one byte drives some pairs to the clamp; no pair that has
// learnt leaves it. (Pairs of extreme states start with a bias beyond it and
// keep that until their first update.)
TEST(Isse, WeightsStayWithinLimits) {
  IsseChain chain = make_chain();
  feed(chain, Bytes(4000, 0xFF));
  bool reached = false;
  for (int s = 0; s < 256; ++s) {
    for (const IsseWeights* w : {&chain.stage2_weights(s), &chain.stage3_weights(s)}) {
      if (w->w0 == ISSE_INIT_WEIGHTS[s].w0 && w->w1 == ISSE_INIT_WEIGHTS[s].w1) continue;
      ASSERT_LE(std::abs(w->w0), ISSE_WEIGHT_LIMIT) << "state " << s;
      ASSERT_LE(std::abs(w->w1), ISSE_WEIGHT_LIMIT) << "state " << s;
      // The test also fails if 4000 bytes of 0xFF never put any weight on the clamp, so the bound
      // is really reached.
      reached |= std::abs(w->w0) == ISSE_WEIGHT_LIMIT || std::abs(w->w1) == ISSE_WEIGHT_LIMIT;
    }
  }
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace qlv
