// Fuzz target: decompress_container for containers of modes "max" and
// "balanced", whose payload goes through the context-mixing decoder. Slow (the
// engine's tables are set up on every call): run it for long stretches.
#include <cstdint>

#include "tools/container_fuzzing.h"

namespace {

// The decoder produces as many bytes as the payload announces, whatever the
// input holds, at roughly 100 KB/s: longer outputs only cost time.
constexpr uint64_t MAX_CM_OUTPUT = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlv::ByteSpan input(data, size);
  if (!qlv_fuzz::codes_with_engine(input)) return 0;
  std::optional<uint64_t> n = qlv_fuzz::cm_output_length(input);
  if (n && *n > MAX_CM_OUTPUT) return 0;
  qlv_fuzz::decompress_and_check(input);
  return 0;
}
