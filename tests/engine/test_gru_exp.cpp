// The GRU's own exponential against an independent reference over every
// float input, and the squashing functions built on it.
//
// Reference: expl (64-bit mantissa on x86) rounded to float. Where expl's
// value lies within a generous bound of its error (2^-48 relative) of a
// point halfway between two floats, its rounding cannot be trusted, and an
// exact comparison in big integers settles on which side of the halfway
// point exp(x) lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "model/gru/gru_exp.h"
#include "model/gru/gru_model.h"

#if defined(__SANITIZE_ADDRESS__)
#define QLV_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QLV_SANITIZED_BUILD 1
#endif
#endif

namespace qlv {
namespace {

uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// Unsigned integers of any size in 32-bit limbs, least significant first:
// just what the exact comparison needs.
class BigUint {
 public:
  BigUint() = default;
  explicit BigUint(uint64_t v) {
    for (; v != 0; v >>= 32) limbs_.push_back(static_cast<uint32_t>(v));
  }

  friend BigUint operator+(const BigUint& a, const BigUint& b) {
    BigUint out;
    uint64_t carry = 0;
    for (size_t i = 0; i < std::max(a.limbs_.size(), b.limbs_.size()) || carry != 0; ++i) {
      carry += uint64_t{a.limb(i)} + b.limb(i);
      out.limbs_.push_back(static_cast<uint32_t>(carry));
      carry >>= 32;
    }
    out.trim();
    return out;
  }

  friend BigUint operator*(const BigUint& a, const BigUint& b) {
    BigUint out;
    out.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
    for (size_t i = 0; i < a.limbs_.size(); ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < b.limbs_.size(); ++j) {
        carry += uint64_t{a.limbs_[i]} * b.limbs_[j] + out.limbs_[i + j];
        out.limbs_[i + j] = static_cast<uint32_t>(carry);
        carry >>= 32;
      }
      out.limbs_[i + b.limbs_.size()] = static_cast<uint32_t>(carry);
    }
    out.trim();
    return out;
  }

  BigUint operator<<(int n) const {
    BigUint out;
    out.limbs_.assign(static_cast<size_t>(n / 32), 0);
    uint32_t carry = 0;
    for (uint32_t v : limbs_) {
      out.limbs_.push_back(n % 32 ? (v << (n % 32)) | carry : v);
      carry = n % 32 ? v >> (32 - n % 32) : 0;
    }
    out.limbs_.push_back(carry);
    out.trim();
    return out;
  }

  BigUint operator>>(int n) const {
    BigUint out;
    for (size_t i = static_cast<size_t>(n / 32); i < limbs_.size(); ++i) {
      uint64_t pair = uint64_t{limb(i)} | uint64_t{limb(i + 1)} << 32;
      out.limbs_.push_back(static_cast<uint32_t>(pair >> (n % 32)));
    }
    out.trim();
    return out;
  }

  BigUint operator/(uint32_t d) const {
    BigUint out;
    out.limbs_.assign(limbs_.size(), 0);
    uint64_t rest = 0;
    for (size_t i = limbs_.size(); i-- > 0;) {
      rest = rest << 32 | limbs_[i];
      out.limbs_[i] = static_cast<uint32_t>(rest / d);
      rest %= d;
    }
    out.trim();
    return out;
  }

  bool is_zero() const { return limbs_.empty(); }

  friend int compare(const BigUint& a, const BigUint& b) {
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() < b.limbs_.size() ? -1 : 1;
    for (size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  uint32_t limb(size_t i) const { return i < limbs_.size() ? limbs_[i] : 0; }
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }

  std::vector<uint32_t> limbs_;
};

// +1 if exp(x) > m, -1 if exp(x) < m, 0 if 320 bits did not tell them apart
// (which would be a fault of this test). For 0 < |x| < 128 and m > 0.
//
// exp(|x|) = exp(|x|/256)^256. The series of exp(y), y = |x|/256 < 1/2, is
// summed in fixed point with P fraction bits, every step rounded down: the
// sum L is a lower bound. The n-th computed term is at most n units short
// and the terms after the first zero one add at most 2N, so L + N^2 + 4N + 4
// is an upper bound U. Squaring eight times keeps both bounds (L rounded
// down, U up).
int exp_compared_with(float x, long double m) {
  constexpr int P = 320;
  const uint32_t x_bits = bits(x) & 0x7FFFFFFF;
  const uint32_t biased = x_bits >> 23;
  const uint64_t x_mant = biased == 0 ? (x_bits & 0x7FFFFF) : ((x_bits & 0x7FFFFF) | 0x800000);
  const int x_exp = biased == 0 ? -149 : static_cast<int>(biased) - 150;
  const BigUint y = BigUint(x_mant) << (x_exp - 8 + P);  // exact: x_exp >= -149
  BigUint sum = BigUint(1) << P;
  BigUint term = sum;
  uint32_t n = 1;
  for (;; ++n) {
    term = ((term * y) >> P) / n;
    if (term.is_zero()) break;
    sum = sum + term;
  }
  BigUint lower = sum;
  BigUint upper = sum + BigUint(uint64_t{n} * n + 4 * n + 4);
  for (int i = 0; i < 8; ++i) {
    lower = (lower * lower) >> P;
    upper = ((upper * upper) >> P) + BigUint(1);
  }
  // m = m_mant x 2^m_exp exactly.
  int e = 0;
  const long double fraction = std::frexp(m, &e);
  const uint64_t m_mant = static_cast<uint64_t>(std::ldexp(fraction, 64));
  const int m_exp = e - 64;
  if (x > 0.0f) {
    // exp(x) in [lower, upper] x 2^-P against m_mant x 2^m_exp (m_exp + P > 0 as m > 1/2).
    const BigUint target = BigUint(m_mant) << (m_exp + P);
    if (compare(lower, target) > 0) return 1;
    if (compare(upper, target) < 0) return -1;
    return 0;
  }
  // exp(x) > m exactly when m exp(|x|) < 1, that is m_mant exp(|x|) 2^P < 2^(P - m_exp).
  const BigUint one = BigUint(1) << (P - m_exp);
  if (compare(BigUint(m_mant) * upper, one) < 0) return 1;
  if (compare(BigUint(m_mant) * lower, one) > 0) return -1;
  return 0;
}

// Far beyond the error of glibc's expl on x86 (within a few units of its
// 64-bit last place); a wider bound only sends more cases to the exact check.
constexpr long double EXPL_ERROR_BOUND = 0x1p-48L;

struct Reference {
  float value;
  bool settled_exactly;
};

// exp(x) correctly rounded to float, for finite x with |x| < 128.
Reference reference_expf(float x) {
  const long double v = std::exp(static_cast<long double>(x));  // expl
  float f = static_cast<float>(v);
  if (f > FLT_MAX) f = FLT_MAX;  // overflow is decided at FLT_MAX's upper halfway point
  const long double below = v - f;
  const uint32_t biased = bits(f) >> 23;
  long double spacing = std::ldexp(1.0L, static_cast<int>(std::max<uint32_t>(biased, 1)) - 150);
  if (below < 0 && (bits(f) & 0x7FFFFF) == 0 && biased > 1) spacing /= 2;
  const long double halfway = f + (below >= 0 ? spacing : -spacing) / 2;
  if (std::fabs(v - halfway) > v * EXPL_ERROR_BOUND) return {static_cast<float>(v), false};
  const int side = exp_compared_with(x, halfway);
  EXPECT_NE(side, 0) << "exact check undecided for x = " << std::hexfloat << x;
  const float lower = below >= 0 ? f : from_bits(bits(f) - 1);
  const float upper = below >= 0 ? from_bits(bits(f) + 1) : f;
  return {side > 0 ? upper : lower, true};
}

// Every float in order: key(x) grows with x from -NaN through -inf, -0, +0
// and +inf to +NaN.
uint32_t order_key(uint32_t b) { return (b & 0x80000000u) ? ~b : (b | 0x80000000u); }
uint32_t from_order_key(uint32_t k) { return (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k; }

// The inputs that gru_expf computes, -104 < x < 89; all others give 0, +inf
// or NaN.
const uint32_t FIRST_KEY = order_key(bits(-104.0f)) + 1;
const uint32_t END_KEY = order_key(bits(89.0f));
constexpr uint32_t SHARDS = 16;

bool exhaustive_test_skipped(std::string& reason) {
#ifdef QLV_SANITIZED_BUILD
  reason = "the exhaustive scan takes hours under the sanitizers";
  return true;
#else
  if (LDBL_MANT_DIG < 64) {
    reason = "long double has no more precision than double here, expl is no reference";
    return true;
  }
  return false;
#endif
}

class GruExpExhaustive : public testing::TestWithParam<uint32_t> {};

// The slow double-double path decides only about one call in 16 million;
// checking it on every 16th input shows it is right on its own.
TEST_P(GruExpExhaustive, EveryInputIsCorrectlyRounded) {
  std::string reason;
  if (exhaustive_test_skipped(reason)) GTEST_SKIP() << reason;
  const uint32_t shard = GetParam();
  const uint64_t count = uint64_t{END_KEY} - FIRST_KEY;
  const uint32_t begin = static_cast<uint32_t>(FIRST_KEY + count * shard / SHARDS);
  const uint32_t end = static_cast<uint32_t>(FIRST_KEY + count * (shard + 1) / SHARDS);
  const auto started = std::chrono::steady_clock::now();
  uint64_t settled = 0;
  uint64_t failures = 0;
  for (uint32_t key = begin; key != end; ++key) {
    const float x = from_bits(from_order_key(key));
    const Reference want = reference_expf(x);
    settled += want.settled_exactly;
    const float got = gru_expf(x);
    const float slow = (key & 15) == 0 ? gru_exp_detail::expf_double_double(x) : want.value;
    if (bits(got) != bits(want.value) || bits(slow) != bits(want.value)) {
      if (++failures <= 10) {
        ADD_FAILURE() << std::hexfloat << "x = " << x << ": gru_expf " << got << ", double-double " << slow
                      << ", correctly rounded " << want.value;
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("shard %u: %u inputs from %a to %a, %llu settled by the exact check, %.1f s\n", shard, end - begin,
              from_bits(from_order_key(begin)), from_bits(from_order_key(end - 1)),
              static_cast<unsigned long long>(settled), seconds);
}

INSTANTIATE_TEST_SUITE_P(Shards, GruExpExhaustive, testing::Range(0u, SHARDS));

// Outside (-104, 89) the results are fixed: exp is increasing and so is
// rounding, so once the reference gives 0 at -104 and +inf at 89, every
// input beyond gives the same. NaNs come back quiet.
TEST(GruExp, InputsOutsideTheComputedRange) {
  std::string reason;
  if (exhaustive_test_skipped(reason)) GTEST_SKIP() << reason;
  ASSERT_EQ(bits(reference_expf(-104.0f).value), 0u);
  ASSERT_EQ(reference_expf(89.0f).value, std::numeric_limits<float>::infinity());
  uint64_t failures = 0;
  auto check = [&](uint32_t key) {
    const float x = from_bits(from_order_key(key));
    const float got = gru_expf(x);
    bool ok;
    if (std::isnan(x)) {
      ok = std::isnan(got) && (bits(got) & 0x400000) != 0;
    } else {
      ok = bits(got) == bits(x < 0.0f ? 0.0f : std::numeric_limits<float>::infinity());
    }
    if (!ok && ++failures <= 10) ADD_FAILURE() << std::hex << "x bits 0x" << bits(x) << ": got 0x" << bits(got);
  };
  for (uint32_t key = 0; key != FIRST_KEY; ++key) check(key);
  for (uint32_t key = END_KEY; key != 0; ++key) check(key);
  EXPECT_EQ(failures, 0u);
}

// Results fixed by a high-precision computation outside this program.
TEST(GruExp, KnownResults) {
  struct Case {
    const char* name;
    uint32_t x;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"+0", 0x00000000, 0x3F800000},
      {"-0", 0x80000000, 0x3F800000},
      {"1", 0x3F800000, 0x402DF854},
      {"-1", 0xBF800000, 0x3EBC5AB2},
      {"15", 0x41700000, 0x4A478665},
      {"-15", 0xC1700000, 0x34A43AE5},
      {"0x1.fefe02p-16, 1/2^23 below a halfway point", 0x37FF7F01, 0x3F8000FF},
      {"2^-24 rounds up from 1", 0x33800000, 0x3F800001},
      {"just below 2^-24 rounds to 1", 0x337FFFFF, 0x3F800000},
      {"-2^-25 rounds to 1", 0xB3000000, 0x3F800000},
      {"just below -2^-25 rounds down from 1", 0xB3000001, 0x3F7FFFFF},
      {"largest finite result", 0x42B17217, 0x7F7FFF84},
      {"overflow", 0x42B17218, 0x7F800000},
      {"+inf", 0x7F800000, 0x7F800000},
      {"largest float", 0x7F7FFFFF, 0x7F800000},
      {"last normal result", 0xC2AEAC4F, 0x00800026},
      {"first subnormal result", 0xC2AEAC50, 0x007FFFE6},
      {"-100, subnormal", 0xC2C80000, 0x0000001B},
      {"smallest subnormal result", 0xC2CFF1B4, 0x00000001},
      {"underflow to zero", 0xC2CFF1B5, 0x00000000},
      {"-inf", 0xFF800000, 0x00000000},
      {"lowest float", 0xFF7FFFFF, 0x00000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(gru_expf(from_bits(c.x))), c.want) << c.name;
    if (c.x != 0x7F800000 && c.x != 0xFF800000 && c.x != 0x7F7FFFFF && c.x != 0xFF7FFFFF) {
      EXPECT_EQ(bits(gru_exp_detail::expf_double_double(from_bits(c.x))), c.want) << c.name << " (double-double)";
    }
  }
  for (uint32_t nan : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFA00000u}) {
    const float got = gru_expf(from_bits(nan));
    EXPECT_TRUE(std::isnan(got) && (bits(got) & 0x400000) != 0) << std::hex << nan;
  }
}

// The squashing functions at their limits, now the same on every platform.
// Just below 15, sigmoid already gives the constant used above 15.
TEST(GruExp, SquashingFunctionsAtTheirLimits) {
  struct Case {
    const char* name;
    float (*function)(float);
    float v;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"sigmoid just below 15", gru_sigmoid, from_bits(0x416FFFFF), 0x3F7FFFFA},
      {"sigmoid(-15)", gru_sigmoid, -15.0f, 0x34A43AE2},
      {"sigmoid(-inf)", gru_sigmoid, -std::numeric_limits<float>::infinity(), 0x34A43AE2},
      {"tanh(7.5)", gru_squashed_tanh, 7.5f, 0x3F7FFFF4},
      {"tanh(-7.5)", gru_squashed_tanh, -7.5f, 0xBF7FFFF6},
  };
  for (const Case& c : cases) EXPECT_EQ(bits(c.function(c.v)), c.want) << c.name;
}

}  // namespace
}  // namespace qlv
