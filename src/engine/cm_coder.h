// Entry points of the context-mixing engine used by modes "max" and
// "balanced", and the per-bit loop that codes with it (cm_coder.cpp).
//
// Nothing survives between calls: each call builds a fresh CmEngine from the
// table sizes of its mode ("balanced" also a GruModel), codes every byte most
// significant bit first (per bit: predict, code, every component learns the
// bit; per byte in "balanced": the GRU trains on the byte, then steps forward
// with it) and releases it all on return, so equal input gives an equal
// stream.
#pragma once

#include <cstdint>

#include "model/cm_config.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

enum class CmMode { Max, Balanced };

// The table sizes a mode codes with: a stream decodes only with the sizes
// that coded it.
const CmConfig& cm_mode_config(CmMode mode);

// Table sizes other than a mode's own, for tests and fuzzing (tiny tables
// run in milliseconds and collide at once). A type of its own, so that one
// mode's sizes cannot be handed to the other by accident.
struct CmTables {
  explicit CmTables(const CmConfig& config) : sizes(config) {}
  CmConfig sizes;
};

// Every input codes and every stream decodes into n bytes; the only error is
// a failure to allocate the engine's tables.
Result<Bytes> cm_compress(ByteSpan input, CmMode mode);
Result<Bytes> cm_decompress(ByteSpan stream, uint64_t n, CmMode mode);
Result<Bytes> cm_compress(ByteSpan input, CmMode mode, const CmTables& tables);
Result<Bytes> cm_decompress(ByteSpan stream, uint64_t n, CmMode mode, const CmTables& tables);

}  // namespace qlv
