// Blend of the last APM stage with the GRU's bit probability (mode "balanced").
//
// A fixed 64 x 64 table, indexed by both probabilities scaled down to 0..63,
// gives a coarse joint estimate; a fine linear term that leans on the APM
// output (226/256) more than on the GRU (30/256) is added, and the sum halved.
// The blend has no state and learns nothing.
#pragma once

#include <array>
#include <cstdint>

namespace qlv {

// Column terms of the table: b x 1950 for b = 0..63.
inline constexpr std::array<uint32_t, 64> GRU_BLEND_LANES = [] {
  std::array<uint32_t, 64> lanes{};
  for (uint32_t b = 0; b < 64; ++b) lanes[b] = b * 1950;
  return lanes;
}();

// Entry [a][b] = 1 if v < 256, else min(v >> 8, 4095), with v = a x 14690 + b x 1950.
inline constexpr std::array<std::array<uint32_t, 64>, 64> GRU_BLEND_TABLE = [] {
  std::array<std::array<uint32_t, 64>, 64> table{};
  for (uint32_t a = 0; a < 64; ++a) {
    for (uint32_t b = 0; b < 64; ++b) {
      uint32_t v = a * 14690 + GRU_BLEND_LANES[b];
      table[a][b] = v < 256 ? 1 : (v >> 8 < 4095 ? v >> 8 : 4095);
    }
  }
  return table;
}();

// The coded probability (1..4095) from the stage-7 probability p7 and the
// GRU's bit probability p_gru, both 1..4095.
uint32_t gru_blend(uint32_t p7, uint32_t p_gru);

}  // namespace qlv
