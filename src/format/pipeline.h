// The transform pipeline: which reversible transforms rewrite the input
// before coding, their records, and the inverse walk.
#pragma once

#include <cstdint>
#include <vector>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

enum TransformKind : uint8_t {
  TRANSFORM_KEY_DICTIONARY = 1,
  TRANSFORM_NDJSON_COLUMNAR = 2,
  TRANSFORM_JSON_ARRAY = 7,
  TRANSFORM_VALUE_DICTIONARY = 13,
  TRANSFORM_TYPED_ENCODING = 14,
  TRANSFORM_NESTED_FLATTENING = 15,
};

struct TransformRecord {
  uint8_t kind = 0;
  Bytes metadata;
};

using TransformRecords = std::vector<TransformRecord>;

struct TransformedData {
  Bytes data;
  TransformRecords records;
};

// Runs the transform chain for a resolved format (0, 1 or 3) and a mode
// (0 max, 1 balanced, 2 fast). Never fails; the data is a copy of the input
// when nothing applied.
TransformedData apply_transforms(ByteSpan data, uint8_t format, uint8_t mode);

Bytes serialize_transform_records(const TransformRecords& records);

Result<TransformRecords> parse_transform_records(ByteSpan metadata);

// Undoes the records, last first. output_budget bounds every intermediate
// result so that hostile metadata cannot demand unbounded memory; exceeding
// it is the only failure.
Result<Bytes> reverse_transforms(ByteSpan data, const TransformRecords& records, uint64_t output_budget);

// The output budget of reverse_transforms for a container whose header
// announces original_size bytes.
uint64_t reverse_output_budget(uint64_t original_size);

}  // namespace qlv
