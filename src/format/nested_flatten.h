// Nested-object flattening: a column whose values are objects becomes one
// sub-column per key, described by a ColumnDescriptor so that the rows can
// be rebuilt exactly. The descriptor list on the wire and the rebuild rules:
// doc/format.md, "Column descriptor list" and "Kind 15".
#pragma once

#include <cstdint>
#include <optional>
#include <algorithm>
#include <span>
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
// nothing when no column is nested, the descriptors break a list limit, or
// the flattened data would outgrow max_flattened_size of the input.
std::optional<FlattenedColumns> flatten_nested_columns(ByteSpan column_data, uint32_t row_count);

// The columns of flattened data and which descriptor claims each column
// before flattening, or nothing when the data does not have the shape that
// the descriptors, the row count and the segment count describe.
struct FlattenedLayout {
  static constexpr size_t UNCLAIMED = SIZE_MAX;
  std::vector<ByteSpan> segments;
  std::vector<size_t> claimed_by;  // per column before flattening: descriptor index or UNCLAIMED
};

std::optional<FlattenedLayout> read_flattened_layout(ByteSpan data, const ColumnDescriptors& descriptors,
                                                     uint32_t row_count, uint64_t segment_count);

// Walks the columns before flattening, in order: plain(segment) for a column
// no descriptor claims (skipped when the segments ran out), nested(descriptor,
// sub-column segments) for a claimed one, which gets fewer segments than its
// keys when they ran out. Stops early when a call returns false; returns
// whether every call succeeded.
template <class Plain, class Nested>
bool for_each_flattened_column(const FlattenedLayout& layout, const ColumnDescriptors& descriptors, Plain&& plain,
                               Nested&& nested) {
  const std::vector<ByteSpan>& segments = layout.segments;
  uint64_t cursor = 0;
  for (size_t claimed : layout.claimed_by) {
    if (claimed == FlattenedLayout::UNCLAIMED) {
      if (cursor < segments.size() && !plain(segments[static_cast<size_t>(cursor)])) return false;
      ++cursor;
      continue;
    }
    const ColumnDescriptor& d = descriptors[claimed];
    const uint64_t key_count = d.keys.size();
    const size_t available =
        cursor < segments.size() ? static_cast<size_t>(std::min<uint64_t>(key_count, segments.size() - cursor)) : 0;
    if (!nested(d, std::span<const ByteSpan>(segments).subspan(static_cast<size_t>(cursor), available))) return false;
    cursor += key_count;
  }
  return true;
}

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

// A flattening as its record (and a JSON-array group's nested block) stores
// it: the row count (u32) and segment count (u16) that the rebuild takes,
// then the descriptor list.
inline constexpr size_t FLATTENING_HEADER_SIZE = 6;

struct StoredFlattening {
  uint32_t row_count = 0;
  uint16_t segment_count = 0;
  ColumnDescriptors descriptors;
};

Bytes write_flattening(uint32_t row_count, uint16_t segment_count, const ColumnDescriptors& descriptors);

// Nothing when the header is cut short or the descriptor list does not parse.
std::optional<StoredFlattening> read_flattening(ByteSpan bytes);

}  // namespace qlv
