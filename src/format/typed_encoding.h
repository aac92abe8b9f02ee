// Typed column encodings: each column of uniform column data stored in a
// compact form chosen by its inferred type (mode "fast" only).
#pragma once

#include <cstdint>
#include <optional>

#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// The typed stream, with empty metadata; nothing when it is not strictly
// shorter than the column data.
std::optional<TransformOutput> typed_encode(ByteSpan column_data);

// Column data rebuilt from a typed stream. Fails only when the result would
// exceed output_budget.
Result<Bytes> typed_decode(ByteSpan typed_stream, uint64_t output_budget);

}  // namespace qlv
