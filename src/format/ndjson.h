// NDJSON columnar transform: lines that share one object template become
// column data with the template stored once (uniform form), or lines are
// grouped by template with the rest kept as text (grouped form).
// Both metadata layouts, the data and how the lines are rebuilt: doc/format.md,
// "Kind 2: NDJSON columnar".
#pragma once

#include <cstdint>
#include <optional>

#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// The metadata opens with COLUMNAR_UNIFORM or COLUMNAR_GROUPED.
std::optional<TransformOutput> ndjson_columnar_encode(ByteSpan input);

// Rebuilds the lines; metadata of another shape leaves the data unchanged.
// Fails only when the result would exceed output_budget.
Result<Bytes> ndjson_columnar_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget);

}  // namespace qlv
