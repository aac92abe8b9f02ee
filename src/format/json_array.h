// JSON-array transform: the array with the most objects in a JSON document
// (not the longest in bytes; the earliest on a tie) becomes column data,
// with one template for all objects (uniform form) or objects grouped by
// template (grouped form).
// Which array is taken, both metadata layouts and how the document is
// rebuilt: doc/format.md, "Kind 7: JSON array of objects".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "format/json_scan.h"
#include "format/nested_flatten.h"
#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// The fewest objects an array needs to be chosen.
inline constexpr size_t MIN_ARRAY_OBJECTS = 5;

// The fewest objects that share a template for the grouped form to give
// them a group; fewer stay as raw text.
inline constexpr size_t MIN_ARRAY_GROUP_OBJECTS = 3;

// What a flattened sub-column of a group holds for a row whose object lacks
// the key; a JSON value never is this single byte.
inline constexpr uint8_t ABSENT_KEY_MARKER = 0x02;

// How the separators between objects are stored: one for all, or each.
inline constexpr uint8_t SEPARATORS_LISTED = 0;
inline constexpr uint8_t SEPARATORS_SHARED = 1;

// One element of the chosen array: the position of its `{` and the
// position after its matching `}`.
struct ObjectSpan {
  size_t start;
  size_t end;
};

// An array of objects found in the input: its objects in order and the
// bytes between each two of them (whitespace, comma, whitespace).
struct ArrayCandidate {
  std::vector<ObjectSpan> objects;
  std::vector<ByteSpan> separators;  // one fewer than objects; borrow the input
};

// The metadata opens with COLUMNAR_UNIFORM or COLUMNAR_GROUPED.
std::optional<TransformOutput> json_array_encode(ByteSpan input);

// The row count of a uniform result's metadata (u32 LE in bytes 1 to 4),
// which the flattening of its column data takes; nothing for metadata of
// another form or too short.
std::optional<uint32_t> uniform_array_rows(ByteSpan metadata);

// The grouped form of the chosen array; nothing when it does not apply.
std::optional<TransformOutput> json_array_encode_grouped(ByteSpan input, const ArrayCandidate& candidate);

// The position after the `}` that matches the `{` at pos: braces count
// outside strings, and inside arrays only the objects that are their
// elements. An object still open when the text ends runs to its end;
// nothing when pos holds no `{` or a string is left open. Keeps an explicit
// stack, so any nesting depth is safe.
std::optional<size_t> find_object_end(ByteSpan text, size_t pos);

// Cuts one element of the array (its own text) into template pieces and
// values; nested objects and arrays are values kept whole.
std::optional<ObjectTemplate> split_array_object_template(ByteSpan text);

// Flattens the nested-object columns of a group's column data; an absent
// key gives ABSENT_KEY_MARKER and no bitmap is kept. Nothing when no column
// is nested, the descriptors break a list limit, or the result would outgrow
// max_flattened_size of the input.
std::optional<FlattenedColumns> flatten_group_columns(ByteSpan column_data, uint32_t row_count);

// Rebuilds a group's column data from flattened data: rows that lack keys
// are written from the template when it has one piece per key and one more,
// otherwise compactly without the absent and `null` keys. Data of the wrong
// shape gives a copy. Fails only when the result would exceed output_budget.
Result<Bytes> unflatten_group_columns(ByteSpan data, const ColumnDescriptors& descriptors, uint32_t row_count,
                                      uint64_t segment_count, uint64_t output_budget);

// A group's template as its metadata stores it; pieces borrow the bytes.
struct GroupMetadata {
  std::vector<ByteSpan> pieces;  // columns + 1
  uint32_t rows = 0;
  uint16_t columns = 0;
};

// Nothing when the pieces run past the end or the counts describe no table.
std::optional<GroupMetadata> parse_group_metadata(ByteSpan bytes);

// Rebuilds the document; metadata of another shape leaves the data
// unchanged. Fails only when the result would exceed output_budget.
Result<Bytes> json_array_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget);

}  // namespace qlv
