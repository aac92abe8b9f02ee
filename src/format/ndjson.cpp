/*
 * Columnar transform for newline-delimited JSON, where each line is an object. Encoding first
 * tries one template for every line, which gives the uniform form. If that fails, it groups lines
 * by template and keeps the remaining lines as raw text, which gives the grouped form. Either
 * result is kept only when data plus metadata come out smaller than the input. Decoding dispatches
 * on the first metadata byte. Any metadata it cannot read returns the data unchanged within the
 * budget. Each form rebuilds lines from template pieces and column values, joined by LF.
 */
#include "format/ndjson.h"

#include <algorithm>
#include <vector>

#include "format/byte_fields.h"
#include "format/json_scan.h"
#include "format/nested_flatten.h"
#include "format/template_groups.h"
#include "util/reader.h"

namespace qlv {

namespace {

// Uniform encoding needs at least 2 lines. Grouped encoding needs 5 lines in all, and each group
// needs 5 lines that share a template.
constexpr size_t MIN_NDJSON_UNIFORM_LINES = 2;
constexpr size_t MIN_NDJSON_GROUPED_LINES = 5;
constexpr size_t MIN_NDJSON_GROUP_LINES = 5;

constexpr uint8_t LINE_FEED = 0x0A;
constexpr size_t COLUMNAR_HEADER_SIZE = 10;  // version, rows u32, columns u16, flag, pieces u16
constexpr size_t GROUPED_HEADER_SIZE = 8;    // version, flag, lines u32, groups u16
constexpr size_t LINE_INDEX_SIZE = 4;
constexpr uint8_t NO_NESTED_COLUMNS = 0x00;

struct InputLines {
  std::vector<ByteSpan> lines;
  uint8_t ends_with_newline = 0;
};

// The lines without their LF; nothing when one of them is empty.
std::optional<InputLines> cut_lines(ByteSpan input) {
  InputLines cut;
  // input.back() needs a non-empty input, which ndjson_columnar_encode checks first.
  cut.ends_with_newline = input.back() == LINE_FEED ? 1 : 0;
  cut.lines = collect_lines(input);
  // For "a\nb\n", collect_lines gives "a", "b" and "", and the pop leaves two lines with the flag
  // set to 1.
  if (cut.ends_with_newline) cut.lines.pop_back();  // the LF ends the last line; nothing follows it
  // A blank line, as in "a\n\nb" or a doubled final LF, has no object to cut, so the whole input
  // is refused.
  const bool empty_line = std::any_of(cut.lines.begin(), cut.lines.end(), [](ByteSpan l) { return l.empty(); });
  if (empty_line) return std::nullopt;
  return cut;
}

// Column data and the columnar header of a group; the caller has checked
// the field widths.
TransformOutput build_columns(const TemplateGroup& group, uint8_t ends_with_newline) {
  TransformOutput out{template_column_data(group), {}};
  // Layout: form byte, row count u32, column count u16, newline flag, then the piece list.
  // read_columnar_header reads these fields back in this order.
  out.metadata.push_back(COLUMNAR_UNIFORM);
  put_u32(out.metadata, static_cast<uint32_t>(group.indices.size()));
  put_u16(out.metadata, static_cast<uint16_t>(group.columns.size()));
  out.metadata.push_back(ends_with_newline);
  put_string_list_u16(out.metadata, group.pieces);
  return out;
}

// One template for every line, stopping at the first line that breaks it.
std::optional<TemplateGroup> collect_uniform_rows(const std::vector<ByteSpan>& lines) {
  // lines holds at least two entries here, so lines[0] exists.
  std::optional<ObjectTemplate> first = split_object_template(lines[0]);
  if (!first) return std::nullopt;
  TemplateGroup group(std::move(first->pieces));
  group.add_row(0, first->values);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::optional<ObjectTemplate> row = split_object_template(lines[i]);
    // Pieces are compared byte for byte, so `{"a":1}` and `{"a": 1}` have different templates and
    // the uniform form fails.
    if (!row || row->pieces != group.pieces) return std::nullopt;
    group.add_row(static_cast<uint32_t>(i), row->values);
  }
  if (!template_fits_fields(group.pieces)) return std::nullopt;
  return group;
}

// Flattens the nested-object columns when that rebuilds the column data
// exactly, and closes the metadata with the descriptor list or the byte
// that says there is none. The flattened data is held to the bound that the
// inverse walk's budget assumes.
void flatten_uniform_columns(TransformOutput& out, uint32_t rows) {
  std::optional<FlattenedColumns> flat = flatten_nested_columns(out.data, rows);
  // The flattened data must fit the bound before any rebuild is tried.
  if (flat && flat->data.size() <= max_flattened_size(out.data.size())) {
    const uint64_t segments = count_segments(flat->data, COLUMN_SEPARATOR);
    // A rebuild longer than the column data cannot equal it.
    Result<Bytes> rebuilt = unflatten_nested_columns(flat->data, flat->descriptors, rows, segments, out.data.size());
    if (rebuilt.ok() && *rebuilt == out.data) {
      append(out.metadata, serialize_column_descriptors(flat->descriptors));
      out.data = std::move(flat->data);
      return;
    }
  }
  // This byte closes the metadata without a descriptor list, which decode_uniform reads as no
  // flattening.
  out.metadata.push_back(NO_NESTED_COLUMNS);
}

std::optional<TransformOutput> encode_uniform(const InputLines& input, size_t input_size) {
  std::optional<TemplateGroup> group = collect_uniform_rows(input.lines);
  if (!group) return std::nullopt;
  TransformOutput out = build_columns(*group, input.ends_with_newline);
  // The size rule is checked on the plain columns, before flattening is tried.
  if (out.data.size() + out.metadata.size() >= input_size) return std::nullopt;
  group.reset();  // the values now live in the column data
  // The uniform form covers every line, so the row count is the line count.
  flatten_uniform_columns(out, static_cast<uint32_t>(input.lines.size()));
  return out;
}

std::optional<TransformOutput> encode_grouped(const InputLines& input, size_t input_size) {
  // Metadata layout: form byte, newline flag, line count u32 and group count u16. Then, for each
  // group, its line indices, a u32 size and its own columnar metadata, and last the residual
  // indices. The data holds each group's column data after a u32 size, then the residual lines
  // joined by LF.
  if (input.lines.size() < MIN_NDJSON_GROUPED_LINES) return std::nullopt;
  TemplateGrouping grouped = group_by_template(
      input.lines.size(), [&](size_t i) { return split_object_template(input.lines[i]); }, MIN_NDJSON_GROUP_LINES);
  // With no group the input is left to other transforms; the group count must fit its u16 field.
  if (grouped.groups.empty() || grouped.groups.size() > UINT16_MAX) return std::nullopt;

  TransformOutput out;
  out.metadata.push_back(COLUMNAR_GROUPED);
  out.metadata.push_back(input.ends_with_newline);
  put_u32(out.metadata, static_cast<uint32_t>(input.lines.size()));
  put_u16(out.metadata, static_cast<uint16_t>(grouped.groups.size()));
  for (TemplateGroup& group : grouped.groups) {
    if (!template_fits_fields(group.pieces)) return std::nullopt;
    // Each group's own newline flag is 0; only the top-level flag decides the final LF.
    TransformOutput columns = build_columns(group, 0);
    if (columns.data.size() > UINT32_MAX || columns.metadata.size() > UINT32_MAX) return std::nullopt;
    // The values are already copied into columns.data, so the group's copies can be freed.
    group.columns.clear();
    // Decoding reads this back as a u32 count followed by that many 4-byte line indices.
    put_indices(out.metadata, group.indices);
    put_u32(out.metadata, static_cast<uint32_t>(columns.metadata.size()));
    append(out.metadata, columns.metadata);
    put_u32(out.data, static_cast<uint32_t>(columns.data.size()));
    append(out.data, columns.data);
  }
  put_indices(out.metadata, grouped.residual);
  for (size_t j = 0; j < grouped.residual.size(); ++j) {
    // Residual lines get no LF after the last one, so decoding can count them as LF segments.
    if (j > 0) out.data.push_back(LINE_FEED);
    append(out.data, input.lines[grouped.residual[j]]);
  }
  if (out.data.size() + out.metadata.size() >= input_size) return std::nullopt;
  return out;
}

// ---- Decoding ----

struct ColumnarHeader {
  uint32_t rows = 0;
  uint16_t columns = 0;
  uint8_t ends_with_newline = 0;
  std::vector<ByteSpan> pieces;
};

// The header after its version byte, through the pieces; nothing when a
// piece runs past the end or the counts do not describe a table.
std::optional<ColumnarHeader> read_columnar_header(Reader& reader) {
  // The fits check covers the rows, columns and flag fields and the piece count, so the first
  // three reads are dereferenced unchecked.
  if (!reader.fits(COLUMNAR_HEADER_SIZE - 1)) return std::nullopt;
  ColumnarHeader header;
  header.rows = *reader.read_u32();
  header.columns = *reader.read_u16();
  header.ends_with_newline = *reader.read_u8();
  std::optional<std::vector<ByteSpan>> pieces = read_template_pieces(reader);
  if (!pieces) return std::nullopt;
  header.pieces = std::move(*pieces);
  // Two columns need three pieces. A header with zero rows or zero columns is refused.
  if (header.pieces.size() != header.columns + 1u || header.rows == 0 || header.columns == 0) return std::nullopt;
  return header;
}

Result<Bytes> rebuild_rows(ByteSpan column_data, const ColumnarHeader& header, uint64_t output_budget) {
  std::optional<ColumnValues> values = read_column_data(column_data, header.rows, header.columns);
  // Column data of the wrong shape is returned unchanged.
  if (!values) return copy_within_budget(column_data, output_budget);
  BoundedOutput out(output_budget, column_data.size());
  for (uint64_t r = 0; r < header.rows; ++r) {
    if (!write_template_row(out, header.pieces, *values, r)) return output_budget_exceeded();
    // An LF goes between rows, and after the last row only when the input ended with one.
    if ((r + 1 < header.rows || header.ends_with_newline != 0) && !out.push(LINE_FEED)) {
      return output_budget_exceeded();
    }
  }
  return out.take();
}

Result<Bytes> decode_uniform(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  // The dispatcher has already checked metadata[0], so the subspan is in range.
  Reader reader(metadata.subspan(1));
  std::optional<ColumnarHeader> header = read_columnar_header(reader);
  if (!header) return copy_within_budget(data, output_budget);

  // A descriptor list after the pieces means the columns were flattened;
  // the byte 0x00, anything else or nothing means they were not.
  std::optional<ParsedColumnDescriptors> nested =
      reader.at_end() ? std::nullopt : parse_column_descriptors(reader.rest());
  if (!nested) return rebuild_rows(data, *header, output_budget);
  // The unflattened columns still go through rebuild_rows, which checks their shape again.
  Result<Bytes> columns = unflatten_nested_columns(data, nested->descriptors, header->rows,
                                                   count_segments(data, COLUMN_SEPARATOR), output_budget);
  if (!columns.ok()) return columns;
  return rebuild_rows(*columns, *header, output_budget);
}

// Where a version-2 line comes from: row `item` of group `source`, or
// residual line `item`.
struct LineSlot {
  // Group numbers stay below UINT16_MAX, so they never collide with these two source tags.
  static constexpr uint32_t EMPTY = UINT32_MAX;
  static constexpr uint32_t RESIDUAL = UINT32_MAX - 1;
  uint32_t source = EMPTY;
  uint32_t item = 0;
};

struct DecodedGroup {
  ColumnarHeader header;
  ColumnValues values;
};

Result<Bytes> decode_grouped(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  auto unchanged = [&] { return copy_within_budget(data, output_budget); };
  // GROUPED_HEADER_SIZE covers the form byte plus the three reads below, so they are not checked
  // one by one.
  if (metadata.size() < GROUPED_HEADER_SIZE) return unchanged();
  Reader meta(metadata.subspan(1));
  const uint8_t ends_with_newline = *meta.read_u8();
  const uint32_t line_count = *meta.read_u32();
  const uint16_t group_count = *meta.read_u16();
  // Every line needs a stored index to fill its slot, so the metadata
  // bounds the slots before any are reserved.
  if (uint64_t{line_count} * LINE_INDEX_SIZE > meta.remaining()) return unchanged();
  std::vector<LineSlot> slots(line_count);
  auto place = [&](ByteSpan indices, uint32_t source) {
    for (size_t j = 0; j < indices.size() / LINE_INDEX_SIZE; ++j) {
      const uint32_t index = load_u32(indices.data() + j * LINE_INDEX_SIZE);
      // An index past the line count is ignored. When a line appears twice, the later index wins
      // and leaves another slot empty, which the check below catches.
      if (index < line_count) slots[index] = {source, static_cast<uint32_t>(j)};
    }
  };

  // Data is read in step with the groups: each group's column data follows its u32 size.
  Reader in(data);
  std::vector<DecodedGroup> groups;
  for (uint32_t g = 0; g < group_count; ++g) {
    const std::optional<uint32_t> rows = meta.read_u32();
    if (!rows) return unchanged();
    const std::optional<ByteSpan> indices = meta.take(uint64_t{*rows} * LINE_INDEX_SIZE);
    if (!indices) return unchanged();
    const std::optional<uint32_t> group_metadata_size = meta.read_u32();
    if (!group_metadata_size) return unchanged();
    const std::optional<ByteSpan> group_metadata = meta.take(*group_metadata_size);
    if (!group_metadata) return unchanged();
    const std::optional<uint32_t> column_data_size = in.read_u32();
    if (!column_data_size) return unchanged();
    const std::optional<ByteSpan> column_data = in.take(*column_data_size);
    if (!column_data) return unchanged();

    // The group's version and flag bytes are not read.
    if (group_metadata->size() < COLUMNAR_HEADER_SIZE) return unchanged();
    Reader header_reader(group_metadata->subspan(1));
    std::optional<ColumnarHeader> header = read_columnar_header(header_reader);
    // The row count in the group's header must equal the number of indices stored for it.
    if (!header || header->rows != *rows) return unchanged();
    std::optional<ColumnValues> values = read_column_data(*column_data, header->rows, header->columns);
    if (!values) return unchanged();
    groups.push_back({std::move(*header), std::move(*values)});
    place(*indices, g);
  }

  const std::optional<uint32_t> residual_count = meta.read_u32();
  if (!residual_count) return unchanged();
  const std::optional<ByteSpan> residual_indices = meta.take(uint64_t{*residual_count} * LINE_INDEX_SIZE);
  if (!residual_indices) return unchanged();
  std::vector<ByteSpan> residual;
  // With no residual lines, any data left after the groups is ignored.
  if (*residual_count > 0) {
    const ByteSpan text = in.rest();
    // Empty text holds no line, even though count_segments would give 1 for it.
    const uint64_t lines = text.empty() ? 0 : count_segments(text, LINE_FEED);
    if (lines != *residual_count) return unchanged();
    residual = collect_lines(text);
    place(*residual_indices, LineSlot::RESIDUAL);
  }

  // Zero lines rebuild to empty output once the metadata has been read.
  if (line_count == 0) return Bytes{};
  if (std::any_of(slots.begin(), slots.end(), [](const LineSlot& s) { return s.source == LineSlot::EMPTY; })) {
    return unchanged();
  }
  // The sum of data and metadata sizes is only the second argument to BoundedOutput; output_budget
  // stays the limit.
  BoundedOutput out(output_budget, data.size() + metadata.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    const LineSlot slot = slots[i];
    const bool written = slot.source == LineSlot::RESIDUAL
                             ? out.append(residual[slot.item])
                             : write_template_row(out, groups[slot.source].header.pieces, groups[slot.source].values, slot.item);
    if (!written) return output_budget_exceeded();
    if ((i + 1 < slots.size() || ends_with_newline != 0) && !out.push(LINE_FEED)) return output_budget_exceeded();
  }
  return out.take();
}

}  // namespace

std::optional<TransformOutput> ndjson_columnar_encode(ByteSpan input) {
  // Empty input is refused before cut_lines reads its last byte.
  if (input.empty()) return std::nullopt;
  std::optional<InputLines> lines = cut_lines(input);
  if (!lines || lines->lines.size() < MIN_NDJSON_UNIFORM_LINES || lines->lines.size() > UINT32_MAX) {
    return std::nullopt;
  }
  // The uniform form is tried first; the grouped form is the fallback.
  if (std::optional<TransformOutput> uniform = encode_uniform(*lines, input.size())) return uniform;
  return encode_grouped(*lines, input.size());
}

Result<Bytes> ndjson_columnar_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  if (!metadata.empty() && metadata[0] == COLUMNAR_UNIFORM) return decode_uniform(data, metadata, output_budget);
  if (!metadata.empty() && metadata[0] == COLUMNAR_GROUPED) return decode_grouped(data, metadata, output_budget);
  // Empty metadata or any other form byte leaves the data unchanged.
  return copy_within_budget(data, output_budget);
}

}  // namespace qlv
