// The single-precision exponential of the GRU's squashing functions and
// softmax. Every exponential that decides a coded bit of mode "balanced" goes
// through this one function.
//
// It returns exp(x) correctly rounded to nearest (ties to even) for every
// float x, computed with IEEE double operations and bit manipulation only,
// never the platform's math library: the results, and with them the
// "balanced" streams, are the same on every platform with IEEE arithmetic.
//
// Method: x 64/ln2 = k + t with k an integer and |t| <= 1/2, exp(x) =
// 2^(k/64) 2^(t/64), 2^(k/64) from a table of 2^(j/64) and an exponent
// built in the bits, 2^(t/64) from a degree-5 polynomial. The double result
// y has a relative error below 2^-51 (bound in gru_exp.cpp), that is less
// than 4 units in the last place of y. Unless y lies within 8 of those units of a point
// halfway between two floats, y and exp(x) round to the same float; the
// rare rest (about one call in 30 million) is settled out of line in
// double-double arithmetic.
#pragma once

#include <bit>
#include <cstdint>

namespace qlv {

namespace gru_exp_detail {

// 2^(j/64) for j = 0..63, each rounded to the nearest double.
inline constexpr double EXP2_TABLE[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0,
    0x1.0874518759bc8p+0, 0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0,
    0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0, 0x1.172b83c7d517bp+0,
    0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0,
    0x1.2d285a6e4030bp+0, 0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0,
    0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0, 0x1.3dea64c123422p+0,
    0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0,
    0x1.56f4736b527dap+0, 0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0,
    0x1.6247eb03a5585p+0, 0x1.6623882552225p+0, 0x1.6a09e667f3bcdp+0,
    0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0,
    0x1.868d99b4492edp+0, 0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0,
    0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0, 0x1.9c49182a3f090p+0,
    0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0,
    0x1.bcc1e904bc1d2p+0, 0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0,
    0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0, 0x1.d5818dcfba487p+0,
    0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0,
    0x1.fa7c1819e90d8p+0,
};

// 64/ln2 split in a part with 29 significant bits, so that x HI is exact
// for every float x, and the rest rounded to the nearest double.
inline constexpr double INV_LN2_BY_64_HI = 0x1.7154765p+6;
inline constexpr double INV_LN2_BY_64_LO = 0x1.5c17f0bbbe880p-25;
// Adding 1.5 x 2^52 rounds a double below 2^51 in magnitude to an integer,
// which then sits in the low bits of the sum's encoding.
inline constexpr double ROUND_SHIFT = 0x1.8p52;
// (ln2/64)^n / n! for n = 1..5, each the nearest double: 2^(t/64) = exp(t ln2/64).
inline constexpr double EXP2_POLY[5] = {0x1.62e42fefa39efp-7, 0x1.ebfbdff82c58fp-15, 0x1.c6b08d704a0c0p-23,
                                        0x1.3b2ab6fba4e77p-31, 0x1.5d87fe78a6731p-40};
// The double bits that the conversion to float drops when the result is a
// normal float, the pattern of a halfway point among them, and how close to
// it (in units of the double's last place) y must not come.
inline constexpr uint64_t DROPPED_MASK = (uint64_t{1} << 29) - 1;
inline constexpr uint64_t HALFWAY = uint64_t{1} << 28;
inline constexpr uint64_t HALFWAY_MARGIN = 8;
// Encoding of 2^-126, the smallest normal float.
inline constexpr uint64_t FLOAT_NORMAL_MIN_BITS = uint64_t{1023 - 126} << 52;

// exp(x) outside (-104, 89): NaN, overflow to +inf, underflow to +0.
float expf_outside(float x);
// The correctly rounded result where y (exp(x) within 2^-51) is not enough.
float expf_settle(float x, double y);
// exp(x) for x in (-104, 89) through double-double arithmetic alone, the
// slow way that expf_settle takes.
float expf_double_double(float x);

}  // namespace gru_exp_detail

inline float gru_expf(float x) {
  using namespace gru_exp_detail;
  if (!(x > -104.0f && x < 89.0f)) return expf_outside(x);
  // x 64/ln2 = k + t with k an integer and |t| <= 1/2 (plus 2^-17): x HI and
  // x HI - k are exact, only the low part adds a rounding error.
  const double z = static_cast<double>(x) * INV_LN2_BY_64_HI;
  double kd = z + ROUND_SHIFT;
  const int64_t k = static_cast<int64_t>(std::bit_cast<uint64_t>(kd) - std::bit_cast<uint64_t>(ROUND_SHIFT));
  kd = kd - ROUND_SHIFT;
  const double t = (z - kd) + static_cast<double>(x) * INV_LN2_BY_64_LO;
  // 2^(t/64) by Estrin's scheme: the shorter dependency chain matters more
  // than the operation count.
  const double t2 = t * t;
  const double p = 1.0 + (t * EXP2_POLY[0] + (t2 * (EXP2_POLY[1] + t * EXP2_POLY[2]) +
                                              (t2 * t2) * (EXP2_POLY[3] + t * EXP2_POLY[4])));
  // 2^(k/64) = 2^(j/64) x 2^(k >> 6): the power of two goes into the exponent
  // field, which stays within the normal doubles for |x| < 104.
  const uint64_t scale_bits = std::bit_cast<uint64_t>(EXP2_TABLE[k & 63]) + (static_cast<uint64_t>(k >> 6) << 52);
  const double y = std::bit_cast<double>(scale_bits) * p;
  const uint64_t y_bits = std::bit_cast<uint64_t>(y);
  if (y_bits >= FLOAT_NORMAL_MIN_BITS && ((y_bits + HALFWAY_MARGIN - HALFWAY) & DROPPED_MASK) > 2 * HALFWAY_MARGIN) {
    return static_cast<float>(y);
  }
  return expf_settle(x, y);
}

}  // namespace qlv
