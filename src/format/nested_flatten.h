// Nested-object flattening: a column whose values are objects becomes one
// sub-column per key, described by a ColumnDescriptor so that the rows can
// be rebuilt exactly.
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

// A key and its value as they stand in an object's text: the key without
// its quotes (escapes as written), the value as scan_json_value delimits it.
// Both borrow the text.
struct ObjectPair {
  ByteSpan key;
  ByteSpan value;
};

struct NestedObjectTemplate {
  std::vector<ByteSpan> pieces;  // one more than pairs; borrow the text
  std::vector<ObjectPair> pairs;
};

// The pairs of an object in text order; nothing for text that is not an
// object with at least one pair. Bytes after the closing brace are not read.
std::optional<std::vector<ObjectPair>> parse_object_pairs(ByteSpan text);

// The same grammar as parse_object_pairs, also cutting the template pieces:
// piece 0, value 0, ..., piece n joined give the whole text back.
std::optional<NestedObjectTemplate> split_nested_object_template(ByteSpan text);

// Flattens the nested-object columns of column data with row_count rows;
// nothing when no column is nested, the descriptors break a list limit, or
// the flattened data would outgrow max_flattened_size of the input.
std::optional<FlattenedColumns> flatten_nested_columns(ByteSpan column_data, uint32_t row_count);

// Rebuilds column data from flattened data; data of the wrong shape gives a
// copy. Fails only when the result would exceed output_budget.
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

Result<Bytes> unflatten_nested_columns(ByteSpan data, const ColumnDescriptors& descriptors, uint32_t row_count,
                                       uint64_t segment_count, uint64_t output_budget);

// The descriptor list on the wire: kind, count (low 8 bits), then each
// descriptor's index, keys and, by kind, its pieces and bitmap.
Bytes serialize_column_descriptors(const ColumnDescriptors& descriptors);

// Nothing for an unknown kind or any field that runs past the end; bytes
// after the list are not read.
std::optional<ParsedColumnDescriptors> parse_column_descriptors(ByteSpan bytes);

}  // namespace qlv
