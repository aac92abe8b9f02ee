// Blend of the last APM stage with the GRU's bit probability (mode "balanced").
//
// The blend is the linear term L = (226 p7 + 30 p_gru) / 256, which leans on
// the APM output far more than on the GRU, taken twice and halved: once
// exactly, once quantised. The quantised copy is a 64 x 64 table indexed by
// both probabilities' bins of 65 (p / 65, 0..63) that holds L at the bottom
// of the two bins; hence its constants 14690 = 226 x 65 and 1950 = 30 x 65,
// the weights of L times the bin width. The table term lies up to one bin
// width (64) below L, so the blend lies up to 32 below it.
// The blend has no state and learns nothing.
#pragma once

#include <array>
#include <cstdint>

namespace qlv {

// The weights of the linear term, in 256ths, and the width of a table bin.
inline constexpr uint32_t GRU_BLEND_APM_WEIGHT = 226;
inline constexpr uint32_t GRU_BLEND_GRU_WEIGHT = 30;
inline constexpr uint32_t GRU_BLEND_BIN = 65;

// Column terms of the table: b x 1950 (30 x 65) for b = 0..63.
inline constexpr std::array<uint32_t, 64> GRU_BLEND_LANES = [] {
  std::array<uint32_t, 64> lanes{};
  for (uint32_t b = 0; b < 64; ++b) lanes[b] = b * (GRU_BLEND_GRU_WEIGHT * GRU_BLEND_BIN);
  return lanes;
}();

// The linear term at the bins' bottom, clamped to 1..4095: entry [a][b] = 1
// if v < 256, else min(v >> 8, 4095), with v = a x 14690 + b x 1950.
inline constexpr std::array<std::array<uint32_t, 64>, 64> GRU_BLEND_TABLE = [] {
  std::array<std::array<uint32_t, 64>, 64> table{};
  for (uint32_t a = 0; a < 64; ++a) {
    for (uint32_t b = 0; b < 64; ++b) {
      uint32_t v = a * (GRU_BLEND_APM_WEIGHT * GRU_BLEND_BIN) + GRU_BLEND_LANES[b];
      table[a][b] = v < 256 ? 1 : (v >> 8 < 4095 ? v >> 8 : 4095);
    }
  }
  return table;
}();
static_assert(GRU_BLEND_APM_WEIGHT * GRU_BLEND_BIN == 14690 && GRU_BLEND_GRU_WEIGHT * GRU_BLEND_BIN == 1950);

// The coded probability (1..4095) from the stage-7 probability p7 and the
// GRU's bit probability p_gru, both 1..4095.
uint32_t gru_blend(uint32_t p7, uint32_t p_gru);

}  // namespace qlv
