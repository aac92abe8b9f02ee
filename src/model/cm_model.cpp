#include "model/cm_model.h"

namespace qlv {

const CmConfig CM_CONFIG_MAX = {{0x4000000, 0x2000000, 0x4000000, 0x4000000, 0x4000000, 0x2000000, 0x4000000,
                                 0x4000000, 0x2000000, 0x2000000, 0x1000000, 0x2000000, 0x1000000, 0x800000,
                                 0x1000000, 0x1, 0x100, 0x10000, 0x100000, 0x200000, 0x200000, 0x200000,
                                 0x100000, 0x100000, 0x80000, 0x80000, 0x40000, 0x40000}};

const CmConfig CM_CONFIG_BALANCED = {{0x2000000, 0x1000000, 0x2000000, 0x2000000, 0x2000000, 0x1000000,
                                      0x2000000, 0x2000000, 0x1000000, 0x1000000, 0x800000, 0x1000000,
                                      0x800000, 0x400000, 0x800000, 0x1, 0x100, 0x10000, 0x100000, 0x200000,
                                      0x200000, 0x200000, 0x100000, 0x100000, 0x80000, 0x80000, 0x40000,
                                      0x40000}};

// Placeholder until the engine lands: the modes that need it report so.
static CodecError not_built() { return other_error("the context-mixing engine is not built yet"); }

Result<Bytes> cm_compress_max(ByteSpan, const CmConfig&) { return not_built(); }
Result<Bytes> cm_compress_balanced(ByteSpan, const CmConfig&) { return not_built(); }
Result<Bytes> cm_decompress_max(ByteSpan, uint64_t, const CmConfig&) { return not_built(); }
Result<Bytes> cm_decompress_balanced(ByteSpan, uint64_t, const CmConfig&) { return not_built(); }

}  // namespace qlv
