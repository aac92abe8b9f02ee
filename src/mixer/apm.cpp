#include "mixer/apm.h"

namespace qlv {

Result<Apm> Apm::create(uint32_t rows, uint32_t rate) {
  auto memory = TableMemory::allocate(static_cast<size_t>(rows) * APM_BINS * sizeof(int16_t));
  if (!memory) return memory.take_error();
  return Apm(std::move(*memory), rows, rate);
}

}  // namespace qlv
