// Arithmetic coder: stream layout, renormalisation corners and decoder input
// that is shorter or longer than the bits need.
#include <gtest/gtest.h>

#include <vector>

#include "engine/arithmetic_coder.h"

namespace qlv {
namespace {

// One coded bit: its value y and the prediction p that both encoder and decoder must be given, in
// the same order, for the bit to come back.
struct CodedBit {
  int y;
  uint32_t p;
};

// Codes the bits in order with a fresh encoder and returns the flushed stream, so each case starts
// from the same encoder state.
Bytes encode_bits(const std::vector<CodedBit>& bits) {
  ArithmeticEncoder encoder;
  for (const CodedBit& b : bits) encoder.encode(b.y, b.p);
  return encoder.flush();
}

TEST(ArithmeticCoder, EmptyStreamIsFourZeroBytes) { EXPECT_EQ(encode_bits({}), (Bytes{0, 0, 0, 0})); }

TEST(ArithmeticCoder, BitsRoundTripAndTheStreamIsReadToItsEnd) {
  struct Case {
    const char* name;
    std::vector<CodedBit> bits;
  };
  std::vector<CodedBit> mixed;
  for (int i = 0; i < 2000; ++i)
    mixed.push_back({(i * 7 + i / 3) % 5 == 0, static_cast<uint32_t>(1 + (i * 97) % 4095)});
  std::vector<CodedBit> surprising;  // every bit against a confident prediction
  for (int i = 0; i < 300; ++i) surprising.push_back({i & 1, (i & 1) ? 1u : 4095u});
  const std::vector<Case> cases = {
      {"zero bit at p 4095", {{0, 4095}}},
      {"one bit at p 1", {{1, 1}}},
      {"one bit at p 4095", {{1, 4095}}},
      {"zero bit at p 1", {{0, 1}}},
      {"out of range p is clamped", {{1, 0}, {0, 5000}, {1, 9999}}},
      {"mixed", mixed},
      {"surprising", surprising},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = encode_bits(c.bits);
    ArithmeticDecoder decoder(stream);
    for (const CodedBit& b : c.bits) ASSERT_EQ(decoder.decode(b.p), b.y);
    // A position equal to the stream size means the decoder consumed exactly the bytes the flush
    // wrote, no more and no fewer.
    EXPECT_EQ(decoder.position(), stream.size());
  }
}

TEST(ArithmeticCoder, TwoValueIntervalResolvesByRenormalising) {
  struct Case {
    int y;
    Bytes emitted;
  };
  const std::vector<Case> cases = {
      {1, {0x13, 0x00, 0x00, 0x00}},
      {0, {0x12, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    // This interval holds only two values. The encoder is built directly in that state to reach
    // the renormalising corner without coding earlier bits.
    ArithmeticEncoder encoder(0x12FFFFFF, 0x13000000);
    encoder.encode(c.y, 2048);
    // The chosen one-value interval, 0x13000000 for y 1 or 0x12FFFFFF for y 0, is emitted whole as
    // four bytes, and the range resets to the full 0 to 0xFFFFFFFF.
    EXPECT_EQ(encoder.output(), c.emitted);
    EXPECT_EQ(encoder.x1(), 0u);
    EXPECT_EQ(encoder.x2(), 0xFFFFFFFFu);

    // The decoder takes four bytes exactly where the encoder emitted them.
    uint32_t x = c.y ? 0x13000000 : 0x12FFFFFF;
    Bytes next = {0xAB, 0xCD, 0xEF, 0x01};
    ArithmeticDecoder decoder(next, 0x12FFFFFF, 0x13000000, x);
    EXPECT_EQ(decoder.decode(2048), c.y);
    EXPECT_EQ(decoder.position(), 4u);
    EXPECT_EQ(decoder.x1(), 0u);
    EXPECT_EQ(decoder.x2(), 0xFFFFFFFFu);
  }
}

TEST(ArithmeticCoder, ShortAndLongStreamsDecodeWithoutError) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t taken;
  };
  // taken is how many bytes the constructor reads up front: four at most, and fewer when the
  // stream is shorter.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one byte", {0x80}, 1},
      {"three bytes", {0x80, 0x00, 0x01}, 3},
      {"longer than needed", {1, 2, 3, 4, 5, 6, 7, 8}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArithmeticDecoder decoder(c.stream);
    EXPECT_EQ(decoder.position(), c.taken);
    // Even splits past the end of a short stream must still yield a bit each time, and the
    // position never runs past the stream.
    for (int i = 0; i < 64; ++i) {
      int y = decoder.decode(2048);
      ASSERT_TRUE(y == 0 || y == 1);
    }
    EXPECT_LE(decoder.position(), c.stream.size());
  }
  // The one-byte stream 0x80 reads as 0x80000000: the first even split gives 1.
  ArithmeticDecoder one(Bytes{0x80});
  EXPECT_EQ(one.decode(2048), 1);
}

TEST(ArithmeticCoder, TruncatedStreamStillDecodesEveryBit) {
  std::vector<CodedBit> bits;
  for (int i = 0; i < 4000; ++i) bits.push_back({(i % 3) == 0, 1365});
  Bytes stream = encode_bits(bits);
  // Dropping the last flushed byte must not stop decoding: each of the 4000 calls still returns a
  // bit, and reading stops at the shortened end.
  stream.pop_back();
  ArithmeticDecoder decoder(stream);
  for (size_t i = 0; i < bits.size(); ++i) {
    int y = decoder.decode(1365);
    ASSERT_TRUE(y == 0 || y == 1);
  }
  EXPECT_EQ(decoder.position(), stream.size());
}

}  // namespace
}  // namespace qlv
