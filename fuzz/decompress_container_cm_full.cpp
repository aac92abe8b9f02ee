// Fuzz target: decompress_container for containers of modes "max" and
// "balanced" with the engine's real table sizes (about 2.4 GiB mapped per
// call). Slow: it covers what the small-table target cannot, the real sizes'
// allocation and index arithmetic; run it for long stretches.
#include <cstdint>

#include "tools/container_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlv_fuzz::decompress_engine_container(qlv::ByteSpan(data, size), qlv::default_codec_hooks());
  return 0;
}
