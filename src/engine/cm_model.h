// Entry points of the context-mixing engine used by modes "max" and "balanced".
#pragma once

#include <cstdint>

#include "model/cm_config.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// Every input codes and every stream decodes into n bytes; the only error is
// a failure to allocate the engine's tables.
Result<Bytes> cm_compress_max(ByteSpan input, const CmConfig& config);
Result<Bytes> cm_compress_balanced(ByteSpan input, const CmConfig& config);
Result<Bytes> cm_decompress_max(ByteSpan stream, uint64_t n, const CmConfig& config);
Result<Bytes> cm_decompress_balanced(ByteSpan stream, uint64_t n, const CmConfig& config);

}  // namespace qlv
