// The transform pipeline: which reversible transforms rewrite the input
// before coding, their records, and the inverse walk. The record list, the
// chains and the order of the undo steps: doc/format.md, "Transform record
// list" and "Undoing the transforms".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "format/nested_flatten.h"
#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"
#include "util/codes.h"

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

// Runs the transform chain for a resolved format (GENERIC, JSON or NDJSON)
// and a mode. Never fails; the data is a copy of the input
// when nothing applied. Every payload made of the result decodes within
// zstd_output_capacity(data.size()): a chain whose flattening would pass it
// runs again without the steps that lengthen what they rewrite.
TransformedData apply_transforms(ByteSpan data, Format format, Mode mode);

Bytes serialize_transform_records(const TransformRecords& records);

// Fails with "transform record truncated" or "transform metadata truncated".
Result<TransformRecords> parse_transform_records(ByteSpan metadata);

// Undoes the records, last first. output_budget bounds every intermediate
// result so that hostile metadata cannot demand unbounded memory; exceeding
// it is the only failure.
Result<Bytes> reverse_transforms(ByteSpan data, const TransformRecords& records, uint64_t output_budget);

// The output budget of reverse_transforms for a container whose header
// announces original_size bytes.
uint64_t reverse_output_budget(uint64_t original_size);

// The transforms and inverses that the pipeline calls. The pipeline runs
// the real ones; tests put stand-ins in to drive every chain.
struct TransformFunctions {
  using Encode = std::function<std::optional<TransformOutput>(ByteSpan)>;
  using Decode = std::function<Result<Bytes>(ByteSpan data, ByteSpan metadata, uint64_t output_budget)>;

  Encode ndjson_columnar_encode;
  Encode json_array_encode;
  std::function<std::optional<FlattenedColumns>(ByteSpan, uint32_t row_count)> flatten_nested_columns;
  std::function<Result<Bytes>(ByteSpan, const ColumnDescriptors&, uint32_t row_count, uint64_t segment_count,
                              uint64_t output_budget)>
      unflatten_nested_columns;
  Encode typed_encode;
  Encode value_dictionary_encode;
  Encode key_dictionary_encode;

  Decode key_dictionary_decode;
  Decode ndjson_columnar_decode;
  Decode json_array_decode;
  Decode value_dictionary_decode;
  std::function<Result<Bytes>(ByteSpan, uint64_t output_budget)> typed_decode;
};

const TransformFunctions& default_transform_functions();

TransformedData apply_transforms_with(ByteSpan data, Format format, Mode mode, const TransformFunctions& fns);

Result<Bytes> reverse_transforms_with(ByteSpan data, const TransformRecords& records, uint64_t output_budget,
                                      const TransformFunctions& fns);

}  // namespace qlv
