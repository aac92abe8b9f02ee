// Entry points of the context-mixing engine used by modes "max" and "balanced".
//
// Nothing survives between calls: each call builds a fresh CmEngine from its
// CmConfig ("balanced" also a GruModel), codes every byte most significant
// bit first (per bit: predict, code, every component learns the bit; per
// byte in "balanced": the GRU trains on the byte, then steps forward with it)
// and releases it all on return, so equal input gives an equal stream.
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
