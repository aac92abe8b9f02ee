// Template groups: rows (NDJSON lines, elements of a JSON array) cut into
// template pieces and values, grouped by identical pieces, and the fields
// that both columnar transforms store them in. Column data and template
// pieces as stored: doc/format.md, "Column data".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "format/json_scan.h"
#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/reader.h"

namespace qlv {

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

// The piece count and every piece length fit their u16 fields. The pieces
// are stored by put_string_list_u16.
bool template_fits_fields(const TemplatePieces& pieces);

// Count (u32), then each index (u32).
void put_indices(Bytes& out, const std::vector<uint32_t>& indices);

// The column data of a group's values.
Bytes template_column_data(const TemplateGroup& group);

// The pieces that put_string_list_u16 wrote; nothing for a count of 0 or a
// piece that runs past the end.
std::optional<std::vector<ByteSpan>> read_template_pieces(Reader& reader);

// Row `row` of a table: piece 0, value (row, 0), piece 1, ..., last piece.
bool write_template_row(BoundedOutput& out, const std::vector<ByteSpan>& pieces, const ColumnValues& values,
                        size_t row);

}  // namespace qlv
