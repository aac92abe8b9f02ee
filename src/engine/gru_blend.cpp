#include "engine/gru_blend.h"

namespace qlv {

uint32_t gru_blend(uint32_t p7, uint32_t p_gru) {
  // Out-of-range inputs are pulled to the table's edge rather than read past it.
  uint32_t row = p7 / 65 < 63 ? p7 / 65 : 63;
  uint32_t column = p_gru / 65 < 63 ? p_gru / 65 : 63;
  uint32_t v = GRU_BLEND_TABLE[row][column] + ((226 * p7 + 30 * p_gru) >> 8);
  v >>= 1;
  if (v < 1) return 1;
  if (v > 4095) return 4095;
  return v;
}

}  // namespace qlv
