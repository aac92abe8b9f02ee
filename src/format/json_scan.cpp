#include "format/json_scan.h"

#include <algorithm>

namespace qlv {

namespace {

bool ends_scalar(uint8_t byte) { return is_json_whitespace(byte) || byte == ',' || byte == ']' || byte == '}'; }

bool holds_separator(ByteSpan value) {
  return std::any_of(value.begin(), value.end(),
                     [](uint8_t b) { return b == COLUMN_SEPARATOR || b == VALUE_SEPARATOR; });
}

Bytes copy_range(ByteSpan text, size_t begin, size_t end) {
  return Bytes(text.begin() + static_cast<std::ptrdiff_t>(begin), text.begin() + static_cast<std::ptrdiff_t>(end));
}

// The end of a bracketed value opened at open: only `open` and `close`
// outside strings move the depth; a string left open runs to the end.
std::optional<size_t> find_bracket_end(ByteSpan buffer, size_t open, uint8_t open_byte, uint8_t close_byte) {
  size_t depth = 1;
  size_t i = open + 1;
  while (i < buffer.size()) {
    const uint8_t b = buffer[i];
    if (b == '"') {
      std::optional<size_t> quote = find_closing_quote(buffer, i);
      if (!quote) return std::nullopt;
      i = *quote + 1;
      continue;
    }
    if (b == open_byte) {
      ++depth;
    } else if (b == close_byte && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return std::nullopt;
}

std::vector<ByteSpan> split_on(ByteSpan data, uint8_t separator) {
  std::vector<ByteSpan> pieces;
  size_t start = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == separator) {
      pieces.push_back(data.subspan(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(data.subspan(start));
  return pieces;
}

}  // namespace

size_t skip_whitespace(ByteSpan text, size_t pos) {
  while (pos < text.size() && is_json_whitespace(text[pos])) ++pos;
  return pos;
}

std::optional<size_t> find_closing_quote(ByteSpan text, size_t open_quote) {
  size_t i = open_quote + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::optional<ScannedValue> scan_json_value(ByteSpan buffer, size_t start) {
  if (start >= buffer.size()) return std::nullopt;
  const size_t p = skip_whitespace(buffer, start);
  if (p >= buffer.size()) return std::nullopt;
  size_t end = p;
  switch (buffer[p]) {
    case '"': {
      std::optional<size_t> quote = find_closing_quote(buffer, p);
      if (!quote) return std::nullopt;
      end = *quote + 1;
      break;
    }
    case '[':
    case '{': {
      const uint8_t open = buffer[p];
      std::optional<size_t> close = find_bracket_end(buffer, p, open, open == '[' ? ']' : '}');
      if (!close) return std::nullopt;
      end = *close;
      break;
    }
    default:
      while (end < buffer.size() && !ends_scalar(buffer[end])) ++end;
      if (end == p) return std::nullopt;
  }
  return ScannedValue{copy_range(buffer, p, end), end};
}

std::optional<ObjectTemplate> split_object_template(ByteSpan text) {
  size_t cursor = skip_whitespace(text, 0);
  if (cursor >= text.size() || text[cursor] != '{' || cursor + 1 == text.size()) return std::nullopt;

  ObjectTemplate result;
  size_t piece_start = 0;
  for (;;) {
    // Member start: a key, or the closing brace (after a trailing comma too).
    size_t pos = skip_whitespace(text, cursor + 1);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') {
      if (result.values.empty()) return std::nullopt;
      result.pieces.push_back(copy_range(text, piece_start, text.size()));
      return result;
    }
    if (text[pos] != '"') return std::nullopt;
    std::optional<size_t> key_end = find_closing_quote(text, pos);
    if (!key_end || *key_end + 1 == text.size()) return std::nullopt;
    pos = skip_whitespace(text, *key_end + 1);
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    pos = skip_whitespace(text, pos + 1);
    if (pos >= text.size()) return std::nullopt;
    result.pieces.push_back(copy_range(text, piece_start, pos));

    std::optional<ScannedValue> value = scan_json_value(text, pos);
    if (!value || holds_separator(value->value)) return std::nullopt;
    const size_t value_end = value->end;
    result.values.push_back(std::move(value->value));
    piece_start = value_end;

    if (value_end == text.size()) return std::nullopt;
    pos = skip_whitespace(text, value_end);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ',') {
      if (pos + 1 == text.size()) return std::nullopt;
      cursor = pos;
    } else if (text[pos] == '}') {
      result.pieces.push_back(copy_range(text, value_end, text.size()));
      return result;
    } else {
      return std::nullopt;
    }
  }
}

std::vector<ByteSpan> collect_lines(ByteSpan data) { return split_on(data, 0x0A); }
std::vector<ByteSpan> collect_columns(ByteSpan data) { return split_on(data, COLUMN_SEPARATOR); }
std::vector<ByteSpan> collect_values(ByteSpan column) { return split_on(column, VALUE_SEPARATOR); }

std::vector<ByteSpan> collect_slices(const std::vector<Bytes>& strings) {
  std::vector<ByteSpan> slices;
  slices.reserve(strings.size());
  for (const Bytes& s : strings) slices.emplace_back(s);
  return slices;
}

uint64_t count_segments(ByteSpan data, uint8_t separator) {
  return 1 + static_cast<uint64_t>(std::count(data.begin(), data.end(), separator));
}

std::optional<ColumnValues> read_column_data(ByteSpan data, uint64_t rows, uint64_t columns) {
  if (count_segments(data, COLUMN_SEPARATOR) != columns) return std::nullopt;
  std::vector<ByteSpan> column_spans = collect_columns(data);
  for (ByteSpan column : column_spans) {
    if (count_segments(column, VALUE_SEPARATOR) != rows) return std::nullopt;
  }
  ColumnValues values;
  values.reserve(column_spans.size());
  for (ByteSpan column : column_spans) values.push_back(collect_values(column));
  return values;
}

}  // namespace qlv
