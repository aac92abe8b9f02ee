/*
 * Builds an Apm stage: rejects a row count that is not a power of two, then allocates rows *
 * APM_BINS 16-bit bin offsets.
 */
#include "mixer/apm.h"

#include <bit>
#include <string>

namespace qlv {

Result<Apm> Apm::create(uint32_t rows, uint32_t rate) {
  if (!std::has_single_bit(rows)) return other_error("APM rows " + std::to_string(rows) + " are not a power of two");
  auto memory = TableMemory::allocate(static_cast<size_t>(rows) * APM_BINS * sizeof(int16_t));
  if (!memory) return memory.take_error();
  return Apm(std::move(*memory), rows, rate);
}

}  // namespace qlv
