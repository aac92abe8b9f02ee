// JSON-array transform: the largest array of objects in a JSON document
// becomes column data, with one template for all objects (uniform form) or
// objects grouped by template (grouped form).
#pragma once

#include <cstdint>
#include <optional>

#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// The metadata opens with COLUMNAR_UNIFORM or COLUMNAR_GROUPED; a uniform
// result stores the row count as u32 LE in bytes 1 to 4.
std::optional<TransformOutput> json_array_encode(ByteSpan input);

// Rebuilds the document; metadata of another shape leaves the data
// unchanged. Fails only when the result would exceed output_budget.
Result<Bytes> json_array_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget);

}  // namespace qlv
