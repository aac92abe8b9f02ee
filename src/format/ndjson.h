// NDJSON columnar transform: lines that share one object template become
// column data with the template stored once (uniform form), or lines are
// grouped by template with the rest kept as text (grouped form).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "format/json_scan.h"
#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"
#include "util/reader.h"

namespace qlv {

// The metadata opens with COLUMNAR_UNIFORM or COLUMNAR_GROUPED.
std::optional<TransformOutput> ndjson_columnar_encode(ByteSpan input);

// Rebuilds the lines; metadata of another shape leaves the data unchanged.
// Fails only when the result would exceed output_budget.
Result<Bytes> ndjson_columnar_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget);

// ---- Template groups, shared with the grouped form of the JSON-array
// transform ----

using TemplatePieces = std::vector<Bytes>;

// Rows that share one template: their indices in input order and
// columns[c][j], value c of row j.
struct TemplateGroup {
  TemplatePieces pieces;
  std::vector<uint32_t> indices;
  std::vector<std::vector<Bytes>> columns;

  explicit TemplateGroup(TemplatePieces template_pieces)
      : pieces(std::move(template_pieces)), columns(pieces.size() - 1) {}

  void add_row(uint32_t index, std::vector<Bytes>& values) {
    indices.push_back(index);
    for (size_t c = 0; c < values.size(); ++c) columns[c].push_back(std::move(values[c]));
  }
};

struct TemplateGrouping {
  std::vector<TemplateGroup> groups;  // by the index of their first row
  std::vector<uint32_t> residual;     // ascending
};

// Cuts items 0 to item_count - 1 with cut and groups them by identical piece
// lists; an item that cannot be cut, or whose group has fewer than min_rows
// rows, is residual. The caller keeps item_count within u32.
TemplateGrouping group_by_template(size_t item_count, const std::function<std::optional<ObjectTemplate>(size_t)>& cut,
                                   size_t min_rows);

// The piece count and every piece length fit their u16 fields.
bool template_fits_fields(const TemplatePieces& pieces);

// Piece count (u16), then each piece as a u16 length and its bytes.
void put_template_pieces(Bytes& out, const TemplatePieces& pieces);

// Count (u32), then each index (u32).
void put_indices(Bytes& out, const std::vector<uint32_t>& indices);

// The column data of a group's values.
Bytes template_column_data(const TemplateGroup& group);

// The pieces that put_template_pieces wrote; nothing for a count of 0 or a
// piece that runs past the end.
std::optional<std::vector<ByteSpan>> read_template_pieces(Reader& reader);

// Row `row` of a table: piece 0, value (row, 0), piece 1, ..., last piece.
bool write_template_row(BoundedOutput& out, const std::vector<ByteSpan>& pieces, const ColumnValues& values,
                        size_t row);

}  // namespace qlv
