// The single-precision exponential of the GRU's squashing functions and
// softmax. Every exponential that decides a coded bit of mode "balanced" goes
// through this one function.
//
// It returns exp(x) correctly rounded to nearest (ties to even) for every
// float x, computed with IEEE double operations and bit manipulation only,
// never the platform's math library: the results, and with them the
// "balanced" streams, are the same on every platform with IEEE arithmetic.
//
// Method: x 128/ln2 = k + t with k an integer and |t| <= 1/2, exp(x) =
// 2^(k/128) 2^(t/128), 2^(k/128) from a table of 2^(j/128) and an exponent
// built in the bits, 2^(t/128) from a degree-4 polynomial. The double
// result y has a relative error below 2^-49.2 (bound in gru_exp.cpp), that
// is less than 14 units in the last place of y. Unless y lies within 16 of
// those units of a point halfway between two floats, y and exp(x) round to
// the same float; the rare rest (about one call in 16 million) is settled
// out of line in double-double arithmetic, as are the inputs whose result
// is not a normal float.
#pragma once

#include <bit>
#include <cstdint>

namespace qlv {

namespace gru_exp_detail {

// 2^(j/128) for j = 0..127, each rounded to the nearest double.
inline constexpr double EXP2_TABLE[128] = {
    0x1.0000000000000p+0, 0x1.0163da9fb3335p+0, 0x1.02c9a3e778061p+0,
    0x1.04315e86e7f85p+0, 0x1.059b0d3158574p+0, 0x1.0706b29ddf6dep+0,
    0x1.0874518759bc8p+0, 0x1.09e3ecac6f383p+0, 0x1.0b5586cf9890fp+0,
    0x1.0cc922b7247f7p+0, 0x1.0e3ec32d3d1a2p+0, 0x1.0fb66affed31bp+0,
    0x1.11301d0125b51p+0, 0x1.12abdc06c31ccp+0, 0x1.1429aaea92de0p+0,
    0x1.15a98c8a58e51p+0, 0x1.172b83c7d517bp+0, 0x1.18af9388c8deap+0,
    0x1.1a35beb6fcb75p+0, 0x1.1bbe084045cd4p+0, 0x1.1d4873168b9aap+0,
    0x1.1ed5022fcd91dp+0, 0x1.2063b88628cd6p+0, 0x1.21f49917ddc96p+0,
    0x1.2387a6e756238p+0, 0x1.251ce4fb2a63fp+0, 0x1.26b4565e27cddp+0,
    0x1.284dfe1f56381p+0, 0x1.29e9df51fdee1p+0, 0x1.2b87fd0dad990p+0,
    0x1.2d285a6e4030bp+0, 0x1.2ecafa93e2f56p+0, 0x1.306fe0a31b715p+0,
    0x1.32170fc4cd831p+0, 0x1.33c08b26416ffp+0, 0x1.356c55f929ff1p+0,
    0x1.371a7373aa9cbp+0, 0x1.38cae6d05d866p+0, 0x1.3a7db34e59ff7p+0,
    0x1.3c32dc313a8e5p+0, 0x1.3dea64c123422p+0, 0x1.3fa4504ac801cp+0,
    0x1.4160a21f72e2ap+0, 0x1.431f5d950a897p+0, 0x1.44e086061892dp+0,
    0x1.46a41ed1d0057p+0, 0x1.486a2b5c13cd0p+0, 0x1.4a32af0d7d3dep+0,
    0x1.4bfdad5362a27p+0, 0x1.4dcb299fddd0dp+0, 0x1.4f9b2769d2ca7p+0,
    0x1.516daa2cf6642p+0, 0x1.5342b569d4f82p+0, 0x1.551a4ca5d920fp+0,
    0x1.56f4736b527dap+0, 0x1.58d12d497c7fdp+0, 0x1.5ab07dd485429p+0,
    0x1.5c9268a5946b7p+0, 0x1.5e76f15ad2148p+0, 0x1.605e1b976dc09p+0,
    0x1.6247eb03a5585p+0, 0x1.6434634ccc320p+0, 0x1.6623882552225p+0,
    0x1.68155d44ca973p+0, 0x1.6a09e667f3bcdp+0, 0x1.6c012750bdabfp+0,
    0x1.6dfb23c651a2fp+0, 0x1.6ff7df9519484p+0, 0x1.71f75e8ec5f74p+0,
    0x1.73f9a48a58174p+0, 0x1.75feb564267c9p+0, 0x1.780694fde5d3fp+0,
    0x1.7a11473eb0187p+0, 0x1.7c1ed0130c132p+0, 0x1.7e2f336cf4e62p+0,
    0x1.80427543e1a12p+0, 0x1.82589994cce13p+0, 0x1.8471a4623c7adp+0,
    0x1.868d99b4492edp+0, 0x1.88ac7d98a6699p+0, 0x1.8ace5422aa0dbp+0,
    0x1.8cf3216b5448cp+0, 0x1.8f1ae99157736p+0, 0x1.9145b0b91ffc6p+0,
    0x1.93737b0cdc5e5p+0, 0x1.95a44cbc8520fp+0, 0x1.97d829fde4e50p+0,
    0x1.9a0f170ca07bap+0, 0x1.9c49182a3f090p+0, 0x1.9e86319e32323p+0,
    0x1.a0c667b5de565p+0, 0x1.a309bec4a2d33p+0, 0x1.a5503b23e255dp+0,
    0x1.a799e1330b358p+0, 0x1.a9e6b5579fdbfp+0, 0x1.ac36bbfd3f37ap+0,
    0x1.ae89f995ad3adp+0, 0x1.b0e07298db666p+0, 0x1.b33a2b84f15fbp+0,
    0x1.b59728de5593ap+0, 0x1.b7f76f2fb5e47p+0, 0x1.ba5b030a1064ap+0,
    0x1.bcc1e904bc1d2p+0, 0x1.bf2c25bd71e09p+0, 0x1.c199bdd85529cp+0,
    0x1.c40ab5fffd07ap+0, 0x1.c67f12e57d14bp+0, 0x1.c8f6d9406e7b5p+0,
    0x1.cb720dcef9069p+0, 0x1.cdf0b555dc3fap+0, 0x1.d072d4a07897cp+0,
    0x1.d2f87080d89f2p+0, 0x1.d5818dcfba487p+0, 0x1.d80e316c98398p+0,
    0x1.da9e603db3285p+0, 0x1.dd321f301b460p+0, 0x1.dfc97337b9b5fp+0,
    0x1.e264614f5a129p+0, 0x1.e502ee78b3ff6p+0, 0x1.e7a51fbc74c83p+0,
    0x1.ea4afa2a490dap+0, 0x1.ecf482d8e67f1p+0, 0x1.efa1bee615a27p+0,
    0x1.f252b376bba97p+0, 0x1.f50765b6e4540p+0, 0x1.f7bfdad9cbe14p+0,
    0x1.fa7c1819e90d8p+0, 0x1.fd3c22b8f71f1p+0,
};

// 128/ln2 split in a part with 29 significant bits, so that x HI is exact
// for every float x, and the rest rounded to the nearest double.
inline constexpr double INV_LN2_BY_128_HI = 0x1.7154765p+7;
inline constexpr double INV_LN2_BY_128_LO = 0x1.5c17f0bbbe880p-24;
// Adding 1.5 x 2^52 rounds a double below 2^51 in magnitude to an integer,
// which then sits in the low bits of the sum's encoding.
inline constexpr double ROUND_SHIFT = 0x1.8p52;
// (ln2/128)^n / n! for n = 1..4, each the nearest double: 2^(t/128) =
// exp(t ln2/128).
inline constexpr double EXP2_POLY[4] = {0x1.62e42fefa39efp-8, 0x1.ebfbdff82c58fp-17, 0x1.c6b08d704a0c0p-26,
                                        0x1.3b2ab6fba4e77p-35};
// |x| below this (87.33654, encoding 0x42AEAC50) gives a normal float.
inline constexpr uint32_t NORMAL_RESULT_LIMIT = 0x42AEAC50;
// The double bits that the conversion to float drops when the result is a
// normal float, the pattern of a halfway point among them, and how close to
// it (in units of the double's last place) y must not come.
inline constexpr uint64_t DROPPED_MASK = (uint64_t{1} << 29) - 1;
inline constexpr uint64_t HALFWAY = uint64_t{1} << 28;
inline constexpr uint64_t HALFWAY_MARGIN = 16;

// exp(x) within 2^-49.2, for -104 < x < 89.
inline double exp_approx(float x) {
  // x 128/ln2 = k + t: x HI and x HI - k are exact, only the low part adds
  // a rounding error.
  const double z = static_cast<double>(x) * INV_LN2_BY_128_HI;
  double kd = z + ROUND_SHIFT;
  const int64_t k = static_cast<int64_t>(std::bit_cast<uint64_t>(kd) - std::bit_cast<uint64_t>(ROUND_SHIFT));
  kd = kd - ROUND_SHIFT;
  const double t = (z - kd) + static_cast<double>(x) * INV_LN2_BY_128_LO;
  const double t2 = t * t;
  const double p = 1.0 + (t * EXP2_POLY[0] + t2 * ((EXP2_POLY[1] + t * EXP2_POLY[2]) + t2 * EXP2_POLY[3]));
  // 2^(k/128) = 2^(j/128) x 2^(k >> 7): the power of two goes into the
  // exponent field, which stays within the normal doubles for |x| < 104.
  const uint64_t scale_bits = std::bit_cast<uint64_t>(EXP2_TABLE[k & 127]) + (static_cast<uint64_t>(k >> 7) << 52);
  return std::bit_cast<double>(scale_bits) * p;
}

// Whether y, a double within 16 units of its last place of exp(x), rounds to
// the same normal float as exp(x).
inline bool rounds_like_exp(double y) {
  return ((std::bit_cast<uint64_t>(y) + HALFWAY_MARGIN - HALFWAY) & DROPPED_MASK) > 2 * HALFWAY_MARGIN;
}

// exp(x) for |x| >= 87.33654 and NaN: overflow, subnormal results, zero.
float expf_far(float x);
// exp(x) for -104 < x < 89 through double-double arithmetic alone.
float expf_double_double(float x);

}  // namespace gru_exp_detail

inline float gru_expf(float x) {
  using namespace gru_exp_detail;
  if ((std::bit_cast<uint32_t>(x) & 0x7FFFFFFF) >= NORMAL_RESULT_LIMIT) return expf_far(x);
  const double y = exp_approx(x);
  if (rounds_like_exp(y)) return static_cast<float>(y);
  return expf_double_double(x);
}

}  // namespace qlv
