// This program replaces the platform's exponential with a wrong one: expf
// and exp return expl's value rounded to their precision with the last bit
// flipped. The "balanced" streams must still come out with their pinned
// digests, which shows that no coded bit depends on the C library's
// exponential.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/stream_digests.h"
#include "model/gru/gru_exp.h"

namespace {

float expf_wrong(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(static_cast<float>(expl(x))) ^ 1u); }
double exp_wrong(double x) { return std::bit_cast<double>(std::bit_cast<uint64_t>(static_cast<double>(expl(x))) ^ 1u); }

}  // namespace

// Definitions in the executable take precedence over the shared C library's.
extern "C" float expf(float x) noexcept { return expf_wrong(x); }
extern "C" double exp(double x) noexcept { return exp_wrong(x); }

namespace qlv {
namespace {

using namespace stream_digests;

// Without this check a linker that kept the library's functions would let
// the digest test pass for the wrong reason.
TEST(PlatformExp, TheWrongExponentialIsTheOneCalled) {
  volatile float one = 1.0f;
  volatile double one_d = 1.0;
  EXPECT_EQ(std::bit_cast<uint32_t>(expf(one)), 0x402DF854u ^ 1u);           // e rounded to float
  EXPECT_EQ(std::bit_cast<uint64_t>(exp(one_d)), 0x4005BF0A8B145769u ^ 1u);  // e rounded to double
  EXPECT_EQ(std::bit_cast<uint32_t>(std::exp(one)), 0x402DF854u ^ 1u);
  EXPECT_EQ(std::bit_cast<uint32_t>(gru_expf(one)), 0x402DF854u);
}

TEST(PlatformExp, BalancedStreamsKeepTheirDigests) {
  expect_digests(balanced_digest_cases(), CmMode::Balanced);
}

}  // namespace
}  // namespace qlv
