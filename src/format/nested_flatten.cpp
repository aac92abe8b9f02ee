#include "format/nested_flatten.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "format/byte_fields.h"
#include "format/json_scan.h"
#include "format/schema.h"
#include "format/transform_output.h"
#include "util/reader.h"

namespace qlv {

namespace {

DescriptorListKind list_kind(const ColumnDescriptors& descriptors) {
  auto any = [&](auto has) { return std::any_of(descriptors.begin(), descriptors.end(), has); };
  if (any([](const ColumnDescriptor& d) { return !d.bitmap.empty(); })) return DESCRIPTORS_BITMAP;
  if (any([](const ColumnDescriptor& d) { return !d.pieces.empty(); })) return DESCRIPTORS_TEMPLATE;
  return DESCRIPTORS_KEYS;
}

// A u16 count of u16-length strings; every item is checked against the
// bytes that remain before it is stored.
std::optional<std::vector<Bytes>> read_strings(Reader& reader) {
  std::optional<uint16_t> count = reader.read_u16();
  if (!count) return std::nullopt;
  std::vector<Bytes> strings;
  strings.reserve(std::min<size_t>(*count, reader.remaining() / 2));
  for (uint16_t i = 0; i < *count; ++i) {
    std::optional<ByteSpan> bytes = read_string_u16(reader);
    if (!bytes) return std::nullopt;
    strings.emplace_back(bytes->begin(), bytes->end());
  }
  return strings;
}

constexpr size_t MAX_DESCRIPTORS = 255;
// Nested: every value is `null` or starts an object, and one at least does.
bool is_nested_column(const std::vector<ByteSpan>& values) {
  bool any_object = false;
  for (ByteSpan v : values) {
    if (!v.empty() && v[0] == '{') {
      any_object = true;
    } else if (!is_null_value(v)) {
      return false;
    }
  }
  return any_object;
}

// A nested column read row by row: for each object row, the first pair of
// each of its keys, ordered by key index, so that sub-column k is written
// by walking every row's entries once.
struct NestedColumn {
  struct Entry {
    size_t key;
    ByteSpan value;
  };

  std::vector<ByteSpan> keys;    // in order of first appearance
  std::vector<ByteSpan> pieces;  // of the first object row
  std::vector<bool> null_rows;
  std::vector<size_t> row_start;  // rows + 1 offsets into entries
  std::vector<Entry> entries;
  uint64_t present_length = 0;  // bytes of all entries' values
  bool lacks_key = false;       // some object row has no pair for some key

  static uint64_t bitmap_size(uint64_t key_count, uint64_t row_count) { return (key_count * row_count + 7) / 8; }

  bool fits_descriptor_fields(uint64_t row_count) const {
    auto fits = [](const std::vector<ByteSpan>& strings) {
      return strings.size() <= UINT16_MAX &&
             std::all_of(strings.begin(), strings.end(), [](ByteSpan s) { return s.size() <= UINT16_MAX; });
    };
    return fits(keys) && fits(pieces) && (!lacks_key || bitmap_size(keys.size(), row_count) <= UINT32_MAX);
  }

  // Sub-columns and their separators; absent and `null` cells hold `null`.
  uint64_t flattened_size(uint64_t row_count) const {
    const uint64_t key_count = keys.size();
    const uint64_t cells = key_count * row_count;
    return key_count * (row_count - 1) + present_length + NULL_TEXT.size() * (cells - entries.size()) +
           (key_count - 1);
  }

  ColumnDescriptor write_sub_columns(ColumnDataWriter& writer, uint64_t row_count) const {
    ColumnDescriptor d;
    for (ByteSpan k : keys) d.keys.emplace_back(k.begin(), k.end());
    for (ByteSpan p : pieces) d.pieces.emplace_back(p.begin(), p.end());
    if (lacks_key) d.bitmap.assign(static_cast<size_t>(bitmap_size(keys.size(), row_count)), 0);
    auto mark = [&](uint64_t k, uint64_t r) {
      const uint64_t bit = k * row_count + r;
      d.bitmap[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(1u << (bit % 8));
    };
    std::vector<size_t> cursor(row_start.begin(), row_start.end() - 1);
    for (size_t k = 0; k < keys.size(); ++k) {
      writer.start_column();
      for (size_t r = 0; r < row_count; ++r) {
        if (!null_rows[r] && cursor[r] < row_start[r + 1] && entries[cursor[r]].key == k) {
          writer.add_value(entries[cursor[r]].value);
          ++cursor[r];
          continue;
        }
        writer.add_value(as_span(NULL_TEXT));
        // A `null` row is marked too, but only in a column that has a
        // bitmap anyway: the rebuild reads an all-`null` row as `null` only
        // when all its bits are set, and without a bitmap no bit is needed.
        if (lacks_key) mark(k, r);
      }
    }
    return d;
  }
};

// Nothing when some row is not an object the pair grammar reads.
std::optional<NestedColumn> read_nested_column(const std::vector<ByteSpan>& values) {
  NestedColumn column;
  column.null_rows.assign(values.size(), false);
  column.row_start.reserve(values.size() + 1);
  column.row_start.push_back(0);
  std::unordered_map<std::string_view, size_t> key_index;
  std::vector<size_t> last_row;  // per key: 1 + the last row that gave it a value
  bool first_object = true;
  for (size_t r = 0; r < values.size(); ++r) {
    if (is_null_value(values[r])) {
      column.null_rows[r] = true;
      column.row_start.push_back(column.entries.size());
      continue;
    }
    std::optional<ObjectCut> object = cut_object(values[r], json_value_end);
    if (!object) return std::nullopt;
    if (first_object) {
      column.pieces = std::move(object->pieces);
      first_object = false;
    }
    const size_t row_begin = column.entries.size();
    for (const ObjectMember& pair : object->members) {
      auto [it, inserted] = key_index.try_emplace(as_view(pair.key), column.keys.size());
      if (inserted) {
        column.keys.push_back(pair.key);
        last_row.push_back(0);
      }
      const size_t k = it->second;
      if (last_row[k] == r + 1) continue;  // a repeated key keeps its first value
      last_row[k] = r + 1;
      column.entries.push_back({k, pair.value});
      column.present_length += pair.value.size();
    }
    std::sort(column.entries.begin() + static_cast<std::ptrdiff_t>(row_begin), column.entries.end(),
              [](const NestedColumn::Entry& a, const NestedColumn::Entry& b) { return a.key < b.key; });
    column.row_start.push_back(column.entries.size());
  }
  for (size_t r = 0; r < values.size(); ++r) {
    if (!column.null_rows[r] && column.row_start[r + 1] - column.row_start[r] < column.keys.size()) {
      column.lacks_key = true;
    }
  }
  return column;
}

// Column data written into a bounded buffer; the first refused byte ends
// the writing for good.
class ColumnOutput {
 public:
  ColumnOutput(uint64_t budget, uint64_t expected) : out_(budget, expected) {}

  void start_column() {
    if (columns_++ > 0) put(COLUMN_SEPARATOR);
  }
  void add_column(ByteSpan column) {
    start_column();
    put(column);
  }
  void put(uint8_t byte) { failed_ = failed_ || !out_.push(byte); }
  void put(ByteSpan bytes) { failed_ = failed_ || !out_.append(bytes); }
  bool failed() const { return failed_; }
  Bytes take() { return out_.take(); }

 private:
  BoundedOutput out_;
  uint64_t columns_ = 0;
  bool failed_ = false;
};

// Rebuilds one nested column from its sub-columns; sub_columns may hold
// fewer than the descriptor's keys when the segments ran out.
void rebuild_nested_column(ColumnOutput& out, const ColumnDescriptor& d, std::span<const ByteSpan> sub_columns,
                           uint64_t row_count) {
  const uint64_t key_count = d.keys.size();
  auto bit_set = [&](uint64_t k, uint64_t r) {
    if (d.bitmap.empty()) return false;
    const uint64_t bit = k * row_count + r;  // below 2^48: at most 65,535 keys of 2^32 rows
    return bit / 8 < d.bitmap.size() && (d.bitmap[static_cast<size_t>(bit / 8)] >> (bit % 8) & 1) != 0;
  };
  auto put_compact = [&](std::span<const ByteSpan> row, uint64_t r) {
    out.put('{');
    bool first = true;
    for (size_t k = 0; k < row.size(); ++k) {
      if (bit_set(k, r)) continue;
      if (!first) out.put(',');
      first = false;
      out.put('"');
      out.put(d.keys[k]);
      out.put('"');
      out.put(':');
      out.put(row[k]);
    }
    out.put('}');
  };

  out.start_column();
  std::vector<ColumnValueCursor> values(sub_columns.begin(), sub_columns.end());
  std::vector<ByteSpan> row(sub_columns.size());
  for (uint64_t r = 0; r < row_count && !out.failed(); ++r) {
    if (r > 0) out.put(VALUE_SEPARATOR);
    for (size_t i = 0; i < sub_columns.size(); ++i) row[i] = values[i].next();
    const bool all_null = sub_columns.size() == key_count && std::all_of(row.begin(), row.end(), is_null_value);
    bool any_bit = false;
    bool all_bits = true;
    for (uint64_t k = 0; k < key_count && !d.bitmap.empty(); ++k) {
      const bool set = bit_set(k, r);
      any_bit = any_bit || set;
      all_bits = all_bits && set;
    }
    if (all_null && (d.bitmap.empty() || all_bits)) {
      out.put(as_span(NULL_TEXT));
    } else if (!any_bit && d.pieces.size() == key_count + 1) {
      for (size_t k = 0; k < d.pieces.size(); ++k) {
        out.put(d.pieces[k]);
        if (k < row.size()) out.put(row[k]);
      }
    } else {
      put_compact(row, r);
    }
  }
}

}  // namespace

std::optional<FlattenedColumns> flatten_nested_columns(ByteSpan column_data, uint32_t row_count) {
  if (row_count == 0) return std::nullopt;
  const std::vector<ByteSpan> columns = collect_columns(column_data);
  for (ByteSpan column : columns) {
    if (count_segments(column, VALUE_SEPARATOR) != row_count) return std::nullopt;
  }

  // Read every nested column first, so that the size of the result is
  // known before anything is built.
  std::vector<std::optional<NestedColumn>> nested(columns.size());
  size_t nested_count = 0;
  uint64_t output_size = 0;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) ++output_size;  // the column separator before this column
    const std::vector<ByteSpan> values = collect_values(columns[c]);
    if (is_nested_column(values)) nested[c] = read_nested_column(values);
    if (!nested[c]) {
      output_size += columns[c].size();
      continue;
    }
    // Every descriptor must fit the fields of the descriptor list.
    if (++nested_count > MAX_DESCRIPTORS || c > UINT16_MAX || !nested[c]->fits_descriptor_fields(row_count)) {
      return std::nullopt;
    }
    output_size += nested[c]->flattened_size(row_count);
  }
  if (nested_count == 0) return std::nullopt;
  // Sparse wide objects can multiply the data; the inverse walk's output
  // budget admits no more than this bound.
  if (output_size > max_flattened_size(column_data.size())) return std::nullopt;

  FlattenedColumns result;
  ColumnDataWriter writer(static_cast<size_t>(output_size));
  for (size_t c = 0; c < columns.size(); ++c) {
    if (!nested[c]) {
      writer.start_column();
      writer.add_value(columns[c]);  // the column's values and their separators, unchanged
      continue;
    }
    ColumnDescriptor descriptor = nested[c]->write_sub_columns(writer, row_count);
    descriptor.column_index = static_cast<uint16_t>(c);
    result.descriptors.push_back(std::move(descriptor));
  }
  result.data = writer.take();
  return result;
}

std::optional<FlattenedLayout> read_flattened_layout(ByteSpan data, const ColumnDescriptors& descriptors,
                                                     uint32_t row_count, uint64_t segment_count) {
  // The shape is checked by counting separators before any list is built.
  if (count_segments(data, COLUMN_SEPARATOR) != segment_count) return std::nullopt;
  FlattenedLayout layout;
  layout.segments = collect_columns(data);
  for (ByteSpan segment : layout.segments) {
    if (count_segments(segment, VALUE_SEPARATOR) != row_count) return std::nullopt;
  }
  uint64_t total_keys = 0;
  for (const ColumnDescriptor& d : descriptors) total_keys += d.keys.size();
  const uint64_t descriptor_count = descriptors.size();
  if (total_keys > segment_count + descriptor_count) return std::nullopt;
  // Bounded by the segments present plus 255 descriptors.
  const uint64_t column_count = segment_count + descriptor_count - total_keys;
  // Of two descriptors naming one column, the later claims it.
  layout.claimed_by.assign(static_cast<size_t>(column_count), FlattenedLayout::UNCLAIMED);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (descriptors[i].column_index < column_count) layout.claimed_by[descriptors[i].column_index] = i;
  }
  return layout;
}

Result<Bytes> unflatten_nested_columns(ByteSpan data, const ColumnDescriptors& descriptors, uint32_t row_count,
                                       uint64_t segment_count, uint64_t output_budget) {
  std::optional<FlattenedLayout> layout = read_flattened_layout(data, descriptors, row_count, segment_count);
  if (!layout) return copy_within_budget(data, output_budget);
  ColumnOutput out(output_budget, data.size());
  for_each_flattened_column(
      *layout, descriptors,
      [&](ByteSpan segment) {
        out.add_column(segment);
        return !out.failed();
      },
      [&](const ColumnDescriptor& d, std::span<const ByteSpan> sub_columns) {
        rebuild_nested_column(out, d, sub_columns, row_count);
        return !out.failed();
      });
  if (out.failed()) return output_budget_exceeded();
  return out.take();
}

Bytes serialize_column_descriptors(const ColumnDescriptors& descriptors) {
  const DescriptorListKind kind = list_kind(descriptors);
  Bytes out;
  out.push_back(kind);
  out.push_back(static_cast<uint8_t>(descriptors.size()));
  for (const ColumnDescriptor& d : descriptors) {
    put_u16(out, d.column_index);
    put_string_list_u16(out, d.keys);
    if (kind != DESCRIPTORS_KEYS) put_string_list_u16(out, d.pieces);
    if (kind == DESCRIPTORS_BITMAP) {
      put_u32(out, static_cast<uint32_t>(d.bitmap.size()));
      append(out, d.bitmap);
    }
  }
  return out;
}

std::optional<ParsedColumnDescriptors> parse_column_descriptors(ByteSpan bytes) {
  if (bytes.size() < 2 || bytes[0] < DESCRIPTORS_KEYS || bytes[0] > DESCRIPTORS_BITMAP) return std::nullopt;
  const uint8_t kind = bytes[0];
  Reader reader(bytes.subspan(1));
  const uint8_t count = *reader.read_u8();
  ParsedColumnDescriptors parsed;
  parsed.descriptors.reserve(std::min<size_t>(count, reader.remaining() / 4));
  for (uint8_t i = 0; i < count; ++i) {
    ColumnDescriptor d;
    std::optional<uint16_t> index = reader.read_u16();
    if (!index) return std::nullopt;
    d.column_index = *index;
    std::optional<std::vector<Bytes>> keys = read_strings(reader);
    if (!keys) return std::nullopt;
    d.keys = std::move(*keys);
    if (kind != DESCRIPTORS_KEYS) {
      std::optional<std::vector<Bytes>> pieces = read_strings(reader);
      if (!pieces) return std::nullopt;
      d.pieces = std::move(*pieces);
    }
    if (kind == DESCRIPTORS_BITMAP) {
      std::optional<uint32_t> length = reader.read_u32();
      if (!length) return std::nullopt;
      std::optional<ByteSpan> bitmap = reader.take(*length);
      if (!bitmap) return std::nullopt;
      d.bitmap.assign(bitmap->begin(), bitmap->end());
    }
    parsed.descriptors.push_back(std::move(d));
  }
  parsed.bytes_read = reader.position() + 1;
  return parsed;
}

Bytes write_flattening(uint32_t row_count, uint16_t segment_count, const ColumnDescriptors& descriptors) {
  Bytes out;
  put_u32(out, row_count);
  put_u16(out, segment_count);
  append(out, serialize_column_descriptors(descriptors));
  return out;
}

std::optional<StoredFlattening> read_flattening(ByteSpan bytes) {
  if (bytes.size() < FLATTENING_HEADER_SIZE) return std::nullopt;
  std::optional<ParsedColumnDescriptors> list = parse_column_descriptors(bytes.subspan(FLATTENING_HEADER_SIZE));
  if (!list) return std::nullopt;
  return StoredFlattening{load_u32(bytes.data()), load_u16(bytes.data() + 4), std::move(list->descriptors)};
}

}  // namespace qlv
