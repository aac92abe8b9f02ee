// Conversions between 12-bit probabilities and the stretched (logistic) domain
// in which the mixer adds evidence. Both tables are fixed integer rules.
#pragma once

#include <array>
#include <cstdint>

namespace qlv {

// STRETCH_TABLE[p], p = 0..4096: with y = p - 2048, +-8191 where |y| >= 2047,
// else trunc(128 * y / (2047 - |y|)) limited to -8191..8191.
inline constexpr std::array<int16_t, 4097> STRETCH_TABLE = [] {
  std::array<int16_t, 4097> t{};
  for (int p = 0; p <= 4096; ++p) {
    int y = p - 2048;
    int a = y < 0 ? -y : y;
    int v = a >= 2047 ? (y < 0 ? -8191 : 8191) : 128 * y / (2047 - a);
    t[p] = static_cast<int16_t>(v < -8191 ? -8191 : (v > 8191 ? 8191 : v));
  }
  return t;
}();

// SQUASH_TABLE[i] for x = i - 8192: 2048 + trunc(2047 * x / (|x| + 128)),
// which stays within 33..4063.
inline constexpr std::array<uint16_t, 16384> SQUASH_TABLE = [] {
  std::array<uint16_t, 16384> t{};
  for (int i = 0; i < 16384; ++i) {
    int x = i - 8192;
    t[i] = static_cast<uint16_t>(2048 + 2047 * x / ((x < 0 ? -x : x) + 128));
  }
  return t;
}();

inline int32_t stretch(uint32_t p) { return STRETCH_TABLE[p > 4096 ? 4096 : p]; }

inline uint32_t squash(int64_t x) {
  int64_t i = x + 8192;
  return SQUASH_TABLE[i < 0 ? 0 : (i > 16383 ? 16383 : i)];
}

}  // namespace qlv
