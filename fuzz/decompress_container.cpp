// Fuzz target: decompress_container over arbitrary bytes, for the zstd,
// brotli and dictionary payloads of mode "fast" and every metadata placement.
// Containers of the engine modes are left to decompress_container_cm.
#include <cstdint>

#include "tools/container_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlv::ByteSpan input(data, size);
  if (qlv_fuzz::codes_with_engine(input) || qlv_fuzz::announces_large_output(input)) return 0;
  qlv_fuzz::decompress_and_check(input);
  return 0;
}
