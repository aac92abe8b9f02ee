#include "model/gru/gru_exp.h"

#include <cfloat>
#include <limits>

// Error bound of exp_approx, relative to exp(x), with u = 2^-53 the unit
// roundoff of double, for -104 < x < 89:
// - z = x HI is exact (24 + 29 bits) and within |x| 2^-23.5 < 2^-16.7 of
//   x 128/ln2, so k = round(z) leaves t* = x 128/ln2 - k within 1/2 + 2^-16.
// - t: z - k is exact (k = 0, or both above 1/2 and within 1/2 of each
//   other). HI + LO is within 2^-77 of 128/ln2, x LO rounds with an error
//   below 2^-70, the final sum below 2^-54: |t - t*| < 2^-53.9, so that
//   2^(t/128) is off by a factor below 1 + 2^-61.4.
// - p: with r = t ln2/128, |r| < 0.0027077, the series stopped after r^4
//   misses r^5/120 e^|r| < 1.22e-15 (2^-49.5). The last addition 1 + (...)
//   rounds by at most u; the rest of the sum is below 0.0028 and its
//   roundings, with the rounded coefficients (the largest, ln2/128, within u
//   of itself), stay below 0.01 u. Relative to p >= 0.9972: 1.01 u.
// - 2^(j/128) is the nearest double (u), scaling by 2^(k >> 7) is exact and
//   the last product rounds once more (u).
// In all 1.22e-15 + 3.02 u < 1.56e-15 < 2^-49.2. As y < 2^(e+1) with e its
// exponent, 2^-49.2 y is less than 14 units of y's last place.

namespace qlv {
namespace gru_exp_detail {
namespace {

// Without this, double and float expressions may be evaluated in wider
// registers and the double-double steps below lose their exactness.
static_assert(FLT_EVAL_METHOD == 0, "the exponential needs IEEE double and float evaluation");
static_assert(std::numeric_limits<double>::is_iec559 && std::numeric_limits<float>::is_iec559);

// 2^(j/128) - EXP2_TABLE[j], rounded to the nearest double: the table as
// double-double numbers, relative error below 2^-106.
constexpr double EXP2_TABLE_LO[128] = {
    0.0, 0x1.b61299ab8cdb7p-54, -0x1.19083535b085dp-56,
    -0x1.0a31c1977c96ep-54, 0x1.d73e2a475b465p-55, -0x1.c91dfe2b13c27p-55,
    0x1.186be4bb284ffp-57, 0x1.1487818316136p-54, 0x1.8a62e4adc610bp-54,
    0x1.01edc16e24f71p-54, 0x1.03a1727c57b53p-59, -0x1.b9bedc44ebd7bp-57,
    -0x1.6c51039449b3ap-54, -0x1.1b514b36ca5c7p-58, -0x1.32fbf9af1369ep-54,
    0x1.2406ab9eeab0ap-55, -0x1.19041b9d78a76p-55, -0x1.11023d1970f6cp-54,
    0x1.e5b4c7b4968e4p-55, -0x1.95386352ef607p-54, 0x1.e016e00a2643cp-54,
    -0x1.1df98027bb78cp-54, 0x1.dc775814a8495p-55, 0x1.2a97e9494a5eep-55,
    0x1.9b07eb6c70573p-54, 0x1.ac155bef4f4a4p-55, 0x1.2bd339940e9d9p-55,
    -0x1.a4c3a8c3f0d7ep-54, 0x1.612e8afad1255p-55, -0x1.10adcd6381aa4p-59,
    0x1.0024754db41d5p-54, 0x1.1ca0f45d52383p-56, 0x1.6f46ad23182e4p-55,
    0x1.a9ce78e18047cp-55, 0x1.32721843659a6p-54, -0x1.b5cee5c4e4628p-55,
    -0x1.63aeabf42eae2p-54, -0x1.e958d3c9904bdp-54, -0x1.5e436d661f5e3p-56,
    -0x1.efff8375d29c3p-54, 0x1.ada0911f09ebcp-55, -0x1.7d023f956f9f3p-54,
    -0x1.ef3691c309278p-58, -0x1.1c7dde35f7999p-55, 0x1.89b7a04ef80d0p-59,
    0x1.c944bd1648a76p-54, 0x1.3c1a3b69062f0p-56, 0x1.9cb62f3d1be56p-54,
    0x1.d4397afec42e2p-56, 0x1.8ecdbbc6a7833p-54, -0x1.4b309d25957e3p-54,
    -0x1.f768569bd93efp-55, -0x1.07abe1db13cadp-55, -0x1.d689cefede59bp-55,
    0x1.9bb2c011d93adp-54, 0x1.295e15b9a1de8p-55, 0x1.6324c054647adp-54,
    0x1.c4b1b816986a2p-60, 0x1.ba6f93080e65ep-54, -0x1.3e2429b56de47p-54,
    -0x1.383c17e40b497p-54, -0x1.c483c759d8933p-55, -0x1.bb60987591c34p-54,
    0x1.038ae44f73e65p-57, -0x1.bdd3413b26456p-54, -0x1.2895667ff0b0dp-56,
    -0x1.bbe3a683c88abp-57, -0x1.83c0f25860ef6p-55, -0x1.16e4786887a99p-55,
    -0x1.0a8d96c65d53cp-54, -0x1.0245957316dd3p-54, 0x1.866b80a02162dp-54,
    -0x1.41577ee04992fp-55, 0x1.f124cd1164dd6p-54, 0x1.05d02ba15797ep-56,
    -0x1.27c86626d972bp-54, -0x1.d4c1dd41532d8p-54, -0x1.8d684a341cdfbp-55,
    -0x1.fc6f89bd4f6bap-54, 0x1.994c2f37cb53ap-54, 0x1.6e9f156864b27p-54,
    -0x1.0d55e32e9e3aap-56, 0x1.5cc13a2e3976cp-55, -0x1.dd6792e582524p-54,
    -0x1.75fc781b57ebcp-57, -0x1.64b7c96a5f039p-56, -0x1.d185b7c1b85d1p-54,
    -0x1.173bd91cee632p-54, 0x1.c7c46b071f2bep-56, 0x1.824ca78e64c6ep-56,
    -0x1.359495d1cd533p-54, 0x1.6305c7ddc36abp-54, -0x1.d2f6edb8d41e1p-54,
    0x1.bcb7ecac563c7p-54, 0x1.0fac90ef7fd31p-54, -0x1.f9234cae76cd0p-55,
    0x1.7a1cd345dcc81p-54, -0x1.bdef54c80e425p-54, -0x1.2805e3084d708p-57,
    -0x1.c71dfbbba6de3p-54, -0x1.5584f7e54ac3bp-56, -0x1.efcd30e54292ep-54,
    0x1.23dd07a2d9e84p-55, -0x1.efdca3f6b9c73p-54, 0x1.11065895048ddp-55,
    0x1.b4537e083c60ap-54, 0x1.2884dff483cadp-54, 0x1.1acbc48805c44p-56,
    0x1.503cbd1e949dbp-56, -0x1.dd83b53829d72p-55, -0x1.cbc3743797a9cp-54,
    -0x1.d487b719d8578p-54, 0x1.2ed02d75b3707p-55, -0x1.11ec18beddfe8p-54,
    0x1.c2300696db532p-54, 0x1.2da5778f018c3p-54, -0x1.1a5cd4f184b5cp-54,
    -0x1.7b627817a1496p-54, 0x1.39e8980a9cc8fp-55, 0x1.2d522ca0c8de2p-54,
    -0x1.e9c23179c2893p-54, -0x1.c93f3b411ad8cp-54, 0x1.dc7f486a4b6b0p-54,
    0x1.3a1a5bf0d8e43p-54, 0x1.9d3e12dd8a18bp-54, -0x1.dbb12d006350ap-54,
    0x1.74853f3a5931ep-55, 0x1.2eb74966579e7p-57,
};

// ln2/128 = HI + MID + LO within 2^-142; HI and MID have at most 38
// significant bits, so k HI and k MID are exact for |k| < 2^15.
constexpr double LN2_BY_128_HI = 0x1.62e42fefa0000p-8;
constexpr double LN2_BY_128_MID = 0x1.cf79abc9e0000p-47;
constexpr double LN2_BY_128_LO = 0x1.d9cc01f97b57ap-86;

// 1/n! for n = 0..6 as double-double, and n = 7..12 as doubles.
constexpr double INV_FACT_HI[7] = {0x1p0, 0x1p0, 0x1p-1, 0x1.5555555555555p-3, 0x1.5555555555555p-5,
                                   0x1.1111111111111p-7, 0x1.6c16c16c16c17p-10};
constexpr double INV_FACT_LO[7] = {0.0, 0.0, 0.0, 0x1.5555555555555p-57, 0x1.5555555555555p-59,
                                   0x1.1111111111111p-63, -0x1.f49f49f49f49fp-65};
constexpr double INV_FACT_TAIL[6] = {0x1.a01a01a01a01ap-13, 0x1.a01a01a01a01ap-16, 0x1.71de3a556c734p-19,
                                     0x1.27e4fb7789f5cp-22, 0x1.ae64567f544e4p-26, 0x1.1eed8eff8d898p-29};

// hi + lo with |lo| at most half a unit of hi's last place.
struct DoubleDouble {
  double hi;
  double lo;
};

// a + b exactly (Knuth), for any order of magnitudes.
DoubleDouble two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a + b exactly, for |a| >= |b|.
DoubleDouble fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a x b exactly (Dekker), splitting each factor in halves of 26 bits; no
// fused multiply-add is needed.
DoubleDouble two_prod(double a, double b) {
  constexpr double SPLIT = 134217729.0;  // 2^27 + 1
  const double ca = SPLIT * a;
  const double a_hi = ca - (ca - a);
  const double a_lo = a - a_hi;
  const double cb = SPLIT * b;
  const double b_hi = cb - (cb - b);
  const double b_lo = b - b_hi;
  const double p = a * b;
  return {p, ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo};
}

DoubleDouble dd_mul(DoubleDouble a, DoubleDouble b) {
  DoubleDouble p = two_prod(a.hi, b.hi);
  return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// The sum of two double-doubles; accurate to about 2^-104 where they do not
// cancel, which holds for every sum below.
DoubleDouble dd_add(DoubleDouble a, DoubleDouble b) {
  DoubleDouble s = two_sum(a.hi, b.hi);
  return fast_two_sum(s.hi, s.lo + (a.lo + b.lo));
}

double power_of_two(int e) { return std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52); }

// exp(x) for x in (-104, 89) as a double-double, with the reduction of
// exp_approx carried to about 2^-110 and a degree-12 series (truncation
// below 2^-140): a relative error near 2^-100 at most, some twenty
// roundings of about 2^-104 each.
DoubleDouble exp_double_double(float x) {
  const double xd = x;
  double kd = xd * INV_LN2_BY_128_HI + ROUND_SHIFT;
  const int64_t k = static_cast<int64_t>(std::bit_cast<uint64_t>(kd) - std::bit_cast<uint64_t>(ROUND_SHIFT));
  kd = kd - ROUND_SHIFT;
  // x - k HI and k MID are exact.
  DoubleDouble r = two_sum(xd - kd * LN2_BY_128_HI, -(kd * LN2_BY_128_MID));
  r.lo = r.lo - kd * LN2_BY_128_LO;
  r = fast_two_sum(r.hi, r.lo);
  // Terms from r^7 on are below 2^-71 and need only double precision.
  double tail = INV_FACT_TAIL[5];
  for (int n = 4; n >= 0; --n) tail = tail * r.hi + INV_FACT_TAIL[n];
  DoubleDouble s = {tail, 0.0};
  for (int n = 6; n >= 0; --n) s = dd_add(dd_mul(s, r), {INV_FACT_HI[n], INV_FACT_LO[n]});
  DoubleDouble y = dd_mul({EXP2_TABLE[k & 127], EXP2_TABLE_LO[k & 127]}, s);
  const double scale = power_of_two(static_cast<int>(k >> 7));
  return {y.hi * scale, y.lo * scale};
}

// Rounds hi + lo to the nearest float. The halfway point next to hi is
// compared with the whole sum, so no double rounding can occur.
float round_to_float(DoubleDouble y) {
  float f = static_cast<float>(y.hi);
  if (f > FLT_MAX) f = FLT_MAX;  // overflow is decided at FLT_MAX's upper halfway point
  const uint32_t f_bits = std::bit_cast<uint32_t>(f);
  const double below = y.hi - static_cast<double>(f);  // exact: a few bits beyond hi's
  const uint32_t biased_exponent = f_bits >> 23;
  // The float spacing above f, and below it (half as much at a power of two).
  double spacing = power_of_two(static_cast<int>(biased_exponent > 1 ? biased_exponent : 1) - 150);
  if (below < 0.0 && (f_bits & 0x7FFFFF) == 0 && biased_exponent > 1) spacing = spacing * 0.5;
  const double halfway = static_cast<double>(f) + (below >= 0.0 ? spacing : -spacing) * 0.5;
  const double beyond = (y.hi - halfway) + y.lo;  // y.hi - halfway is exact (Sterbenz)
  if (below >= 0.0) return beyond > 0.0 ? std::bit_cast<float>(f_bits + 1) : f;
  return beyond < 0.0 ? std::bit_cast<float>(f_bits - 1) : f;
}

}  // namespace

float expf_far(float x) {
  if (x != x) return x + x;  // quiet NaN
  if (x >= 89.0f) return std::numeric_limits<float>::infinity();
  if (x <= -104.0f) return 0.0f;
  const double y = exp_approx(x);
  if (y >= 0x1p-126) return rounds_like_exp(y) ? static_cast<float>(y) : expf_double_double(x);
  // A subnormal result rounds at the fixed spacing 2^-149; y decides it
  // unless it lies within its error bound (taken as 2^-47 y) of a halfway
  // point. Both differences are exact.
  const float f = static_cast<float>(y);
  const double off = y - static_cast<double>(f);
  const double gap = 0x1p-150 - (off < 0.0 ? -off : off);
  return gap > y * 0x1p-47 ? f : expf_double_double(x);
}

float expf_double_double(float x) { return round_to_float(exp_double_double(x)); }

}  // namespace gru_exp_detail
}  // namespace qlv
