// Nested-object flattening: a column whose values are objects becomes one
// sub-column per key, described by a ColumnDescriptor so that the rows can
// be rebuilt exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

enum DescriptorListKind : uint8_t {
  DESCRIPTORS_KEYS = 1,
  DESCRIPTORS_TEMPLATE = 2,
  DESCRIPTORS_BITMAP = 3,
};

struct ColumnDescriptor {
  std::vector<Bytes> keys;    // union of the column's keys, in order of first appearance
  std::vector<Bytes> pieces;  // template pieces of the column's first object
  Bytes bitmap;               // absent-key bitmap, bit k * R + r; empty when no key is absent
  uint16_t column_index = 0;  // position of the nested column before flattening
};

using ColumnDescriptors = std::vector<ColumnDescriptor>;

struct FlattenedColumns {
  Bytes data;
  ColumnDescriptors descriptors;
};

struct ParsedColumnDescriptors {
  ColumnDescriptors descriptors;
  size_t bytes_read = 0;
};

// Flattening may grow the column data, but never past this bound; the
// inverse walk's output budget is derived from it.
inline constexpr uint64_t FLATTEN_GROWTH_FACTOR = 8;
inline constexpr uint64_t FLATTEN_GROWTH_SLACK = uint64_t{1} << 20;

inline uint64_t max_flattened_size(uint64_t column_data_size) {
  if (column_data_size > (UINT64_MAX - FLATTEN_GROWTH_SLACK) / FLATTEN_GROWTH_FACTOR) return UINT64_MAX;
  return column_data_size * FLATTEN_GROWTH_FACTOR + FLATTEN_GROWTH_SLACK;
}

// Flattens the nested-object columns of column data with row_count rows;
// nothing when no column is nested or the descriptors break a list limit.
std::optional<FlattenedColumns> flatten_nested_columns(ByteSpan column_data, uint32_t row_count);

// Rebuilds column data from flattened data; data of the wrong shape gives a
// copy. Fails only when the result would exceed output_budget.
Result<Bytes> unflatten_nested_columns(ByteSpan data, const ColumnDescriptors& descriptors, uint32_t row_count,
                                       uint64_t segment_count, uint64_t output_budget);

// The descriptor list on the wire: kind, count (low 8 bits), then each
// descriptor's index, keys and, by kind, its pieces and bitmap.
Bytes serialize_column_descriptors(const ColumnDescriptors& descriptors);

// Nothing for an unknown kind or any field that runs past the end; bytes
// after the list are not read.
std::optional<ParsedColumnDescriptors> parse_column_descriptors(ByteSpan bytes);

}  // namespace qlv
