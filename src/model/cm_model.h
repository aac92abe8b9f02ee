// Entry points of the context-mixing engine used by modes "max" and "balanced".
#pragma once

#include <array>
#include <cstdint>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// The 28 table sizes of the engine, each a power of two.
struct CmConfig {
  std::array<uint64_t, 28> sizes;
};

extern const CmConfig CM_CONFIG_MAX;
extern const CmConfig CM_CONFIG_BALANCED;

// Every input codes and every stream decodes into n bytes; the only error is
// a failure to allocate the engine's tables.
Result<Bytes> cm_compress_max(ByteSpan input, const CmConfig& config);
Result<Bytes> cm_compress_balanced(ByteSpan input, const CmConfig& config);
Result<Bytes> cm_decompress_max(ByteSpan stream, uint64_t n, const CmConfig& config);
Result<Bytes> cm_decompress_balanced(ByteSpan stream, uint64_t n, const CmConfig& config);

}  // namespace qlv
