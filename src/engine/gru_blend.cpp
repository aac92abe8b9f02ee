#include "engine/gru_blend.h"

namespace qlv {

uint32_t gru_blend(uint32_t p7, uint32_t p_gru) {
  // Out-of-range inputs are pulled to the table's edge rather than read past it.
  uint32_t row = p7 / GRU_BLEND_BIN < 63 ? p7 / GRU_BLEND_BIN : 63;
  uint32_t column = p_gru / GRU_BLEND_BIN < 63 ? p_gru / GRU_BLEND_BIN : 63;
  uint32_t v = GRU_BLEND_TABLE[row][column] + ((GRU_BLEND_APM_WEIGHT * p7 + GRU_BLEND_GRU_WEIGHT * p_gru) >> 8);
  v >>= 1;
  if (v < 1) return 1;
  if (v > 4095) return 4095;
  return v;
}

}  // namespace qlv
