// Fuzz target: decompress_container for containers of modes "max" and
// "balanced", whose payload goes through the context-mixing decoder. The
// engine runs over small tables (see small_engine_config) so that the search
// reaches the decoder's paths quickly; decompress_container_cm_full keeps the
// real table sizes.
#include <cstdint>

#include "tools/container_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlv_fuzz::decompress_engine_container(qlv::ByteSpan(data, size), qlv_fuzz::small_engine_hooks());
  return 0;
}
