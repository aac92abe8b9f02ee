#include "format/value_dict.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "format/byte_fields.h"
#include "format/json_scan.h"
#include "util/reader.h"

namespace qlv {

namespace {

constexpr uint8_t VALUE_DICTIONARY_VERSION = 1;

// Codes one column when it pays: appends its metadata entry and its coded
// values, and reports whether it got a dictionary. The caller copies a
// column that does not.
bool encode_column(ByteSpan column, Bytes& data, Bytes& metadata) {
  struct Distinct {
    ByteSpan value;
    uint64_t count;
  };
  const std::vector<ByteSpan> values = collect_values(column);
  std::unordered_map<std::string_view, size_t> ids;  // value -> order of first appearance
  std::vector<Distinct> distinct;
  std::vector<size_t> value_ids;
  value_ids.reserve(values.size());
  uint64_t entry_bytes = 0;  // S: each distinct value's length plus its 4-byte length field
  for (ByteSpan value : values) {
    auto [it, inserted] = ids.try_emplace(as_view(value), distinct.size());
    if (inserted) {
      if (distinct.size() == VALUE_DICT_MAX_ENTRIES || value.size() > UINT32_MAX) return false;
      distinct.push_back({value, 0});
      entry_bytes += value.size() + 4;
    }
    ++distinct[it->second].count;
    value_ids.push_back(it->second);
  }

  // Pays only when the column is longer than its codes, separators and
  // metadata entry together, plus a tenth of the column.
  const uint64_t length = column.size();
  const uint64_t count = values.size();
  if (length <= count + (count - 1) + entry_bytes + 1 + length / 10) return false;

  // Equal counts keep the order of first appearance, so the codes are a
  // function of the column alone.
  std::vector<size_t> order(distinct.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return distinct[a].count > distinct[b].count; });
  std::vector<uint8_t> code_of(distinct.size());
  metadata.push_back(static_cast<uint8_t>(order.size()));
  for (size_t rank = 0; rank < order.size(); ++rank) {
    const ByteSpan value = distinct[order[rank]].value;
    code_of[order[rank]] = static_cast<uint8_t>(VALUE_DICT_CODE_BASE + rank);
    put_u32(metadata, static_cast<uint32_t>(value.size()));
    append(metadata, value);
  }
  for (size_t i = 0; i < value_ids.size(); ++i) {
    if (i > 0) data.push_back(VALUE_SEPARATOR);
    data.push_back(code_of[value_ids[i]]);
  }
  return true;
}

struct ColumnEntry {
  bool has_dictionary = false;
  std::vector<ByteSpan> entries;
};

// Reads `count` column entries; nothing when one runs past the metadata.
std::optional<std::vector<ColumnEntry>> read_column_entries(Reader& reader, uint16_t count) {
  std::vector<ColumnEntry> columns;
  columns.reserve(std::min<size_t>(count, reader.remaining()));
  for (uint16_t c = 0; c < count; ++c) {
    std::optional<uint8_t> entry_count = reader.read_u8();
    if (!entry_count) return std::nullopt;
    ColumnEntry column;
    if (*entry_count != VALUE_DICT_NONE) {
      column.has_dictionary = true;
      column.entries.reserve(std::min<size_t>(*entry_count, reader.remaining() / 4));
      for (uint8_t e = 0; e < *entry_count; ++e) {
        std::optional<uint32_t> length = reader.read_u32();
        if (!length) return std::nullopt;
        std::optional<ByteSpan> value = reader.take(*length);
        if (!value) return std::nullopt;
        column.entries.push_back(*value);
      }
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

// Writes one coded column: a one-byte value of 2 or more stands for an
// entry, anything else is written as it stands.
bool decode_column(ByteSpan column, const std::vector<ByteSpan>& entries, BoundedOutput& out) {
  bool first = true;
  for (ByteSpan value : collect_values(column)) {
    if (!first && !out.push(VALUE_SEPARATOR)) return false;
    first = false;
    if (value.size() == 1 && value[0] >= VALUE_DICT_CODE_BASE) {
      const size_t index = value[0] - VALUE_DICT_CODE_BASE;
      if (index < entries.size() && !out.append(entries[index])) return false;
    } else if (!out.append(value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<TransformOutput> value_dictionary_encode(ByteSpan data) {
  if (data.empty()) return std::nullopt;
  const std::vector<ByteSpan> columns = collect_columns(data);
  if (columns.size() > VALUE_DICT_MAX_COLUMNS) return std::nullopt;

  TransformOutput result;
  result.data.reserve(data.size());
  result.metadata.push_back(VALUE_DICTIONARY_VERSION);
  put_u16(result.metadata, static_cast<uint16_t>(columns.size()));
  bool any_dictionary = false;
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) result.data.push_back(COLUMN_SEPARATOR);
    if (encode_column(columns[c], result.data, result.metadata)) {
      any_dictionary = true;
    } else {
      append(result.data, columns[c]);
      result.metadata.push_back(VALUE_DICT_NONE);
    }
  }
  if (!any_dictionary) return std::nullopt;
  if (result.data.size() + result.metadata.size() >= data.size()) return std::nullopt;
  return result;
}

Result<Bytes> value_dictionary_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget) {
  if (metadata.size() <= 2) return copy_within_budget(data, output_budget);
  Reader reader(metadata.subspan(1));
  const uint16_t column_count = *reader.read_u16();
  if (column_count == 0) return Bytes{};
  std::optional<std::vector<ColumnEntry>> entries = read_column_entries(reader, column_count);
  if (!entries) return copy_within_budget(data, output_budget);

  const std::vector<ByteSpan> columns = collect_columns(data);
  BoundedOutput out(output_budget, uint64_t{2} * data.size());
  const size_t walked = std::min<size_t>(columns.size(), column_count);
  for (size_t c = 0; c < walked; ++c) {
    const ColumnEntry& entry = (*entries)[c];
    const bool fits = entry.has_dictionary ? decode_column(columns[c], entry.entries, out) : out.append(columns[c]);
    if (!fits) return output_budget_exceeded();
    if (c + 1 < column_count && !out.push(COLUMN_SEPARATOR)) return output_budget_exceeded();
  }
  return out.take();
}

}  // namespace qlv
