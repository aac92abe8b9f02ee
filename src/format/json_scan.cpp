/*
 * Scanning helpers for JSON-like text that delimit values by one bracket-depth counter instead of
 * recursion, cut objects into borrowed pieces and members, and split or count column data by
 * separator bytes. json_value_end decides where each member value stops, and cut_object uses it to
 * walk an object member by member. split_object_template then copies a cut and rejects values that
 * hold separator bytes. read_column_data counts separators before it splits anything, so a buffer
 * of the wrong shape never builds lists.
 */
#include "format/json_scan.h"

#include <algorithm>

namespace qlv {

namespace {

// A scalar run such as a number, true or null stops at whitespace, a comma, or a closing bracket
// of either kind.
bool ends_scalar(uint8_t byte) { return is_json_whitespace(byte) || byte == ',' || byte == ']' || byte == '}'; }

Bytes copy_range(ByteSpan text, size_t begin, size_t end) {
  return Bytes(text.begin() + static_cast<std::ptrdiff_t>(begin), text.begin() + static_cast<std::ptrdiff_t>(end));
}

// The end of a bracketed value opened at open: only `open` and `close`
// outside strings move the depth; a string left open runs to the end.
std::optional<size_t> find_bracket_end(ByteSpan buffer, size_t open, uint8_t open_byte, uint8_t close_byte) {
  // Only the opening bracket kind and its partner move the depth, so in `{[}` the `}` closes the
  // object. Strings are skipped whole by string_end, so in `{"a":"}"}` the quoted `}` does not
  // count. A string with no closing quote gives nothing here.
  size_t depth = 1;
  size_t i = open + 1;
  while (i < buffer.size()) {
    const uint8_t b = buffer[i];
    if (b == '"') {
      std::optional<size_t> end = string_end(buffer, i);
      if (!end) return std::nullopt;
      i = *end;
      continue;
    }
    if (b == open_byte) {
      ++depth;
    } else if (b == close_byte && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  // The text ended with the depth still above zero: the brackets never closed.
  return std::nullopt;
}

// Pieces borrow data. A trailing separator gives a final empty piece, so "a,b," splits into "a",
// "b" and "".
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
      // The escaped byte is skipped, so `\"` never closes the string; stepping past the end just
      // leaves the loop with nothing.
      i += 2;
    } else if (text[i] == '"') {
      return i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> string_end(ByteSpan text, size_t open_quote) {
  std::optional<size_t> quote = find_closing_quote(text, open_quote);
  if (!quote) return std::nullopt;
  return *quote + 1;
}

std::optional<size_t> scalar_end(ByteSpan text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && !ends_scalar(text[end])) ++end;
  // An empty run, as for `"a":,`, is refused, so cut_object never accepts a member without a
  // value.
  if (end == pos) return std::nullopt;
  return end;
}

std::optional<size_t> json_value_end(ByteSpan text, size_t pos) {
  // text[pos] is read without a bounds check; cut_object and scan_json_value make sure pos is
  // inside the text first.
  switch (text[pos]) {
    case '"':
      return string_end(text, pos);
    case '[':
      return find_bracket_end(text, pos, '[', ']');
    case '{':
      return find_bracket_end(text, pos, '{', '}');
    default:
      return scalar_end(text, pos);
  }
}

std::optional<ScannedValue> scan_json_value(ByteSpan buffer, size_t start) {
  if (start >= buffer.size()) return std::nullopt;
  const size_t p = skip_whitespace(buffer, start);
  if (p >= buffer.size()) return std::nullopt;
  std::optional<size_t> end = json_value_end(buffer, p);
  if (!end) return std::nullopt;
  return ScannedValue{copy_range(buffer, p, *end), *end};
}

std::optional<ObjectCut> cut_object(ByteSpan text, ValueEnd value_end) {
  // piece_start stays 0, so any leading whitespace becomes part of piece 0.
  size_t pos = skip_whitespace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  ++pos;
  ObjectCut cut;
  size_t piece_start = 0;
  for (;;) {
    // Member start: a key, or the closing brace (after a comma too).
    pos = skip_whitespace(text, pos);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') break;
    if (text[pos] != '"') return std::nullopt;
    std::optional<size_t> key_end = find_closing_quote(text, pos);
    if (!key_end) return std::nullopt;
    const ByteSpan key = text.subspan(pos + 1, *key_end - pos - 1);
    pos = skip_whitespace(text, *key_end + 1);
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    pos = skip_whitespace(text, pos + 1);
    if (pos >= text.size()) return std::nullopt;
    // For `{"a": 1, "b":2}` the pieces are `{"a": `, `, "b":` and `}`, and the values are `1` and
    // `2`. Each piece runs from the end of the previous value through the whitespace after the
    // colon.
    cut.pieces.push_back(text.subspan(piece_start, pos - piece_start));

    std::optional<size_t> end = value_end(text, pos);
    if (!end) return std::nullopt;
    cut.members.push_back({key, text.subspan(pos, *end - pos)});
    piece_start = *end;

    pos = skip_whitespace(text, *end);
    // A value that runs to the end of the text is refused, because a closing brace must still
    // follow.
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') break;
    if (text[pos] != ',') return std::nullopt;
    ++pos;
  }
  // `{}` gives nothing, so every template has at least one value.
  if (cut.members.empty()) return std::nullopt;
  cut.pieces.push_back(text.subspan(piece_start));
  return cut;
}

bool holds_separator(ByteSpan bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](uint8_t b) { return b == COLUMN_SEPARATOR || b == VALUE_SEPARATOR; });
}

ObjectTemplate copy_template(const ObjectCut& cut) {
  ObjectTemplate result;
  result.pieces.reserve(cut.pieces.size());
  result.values.reserve(cut.members.size());
  for (ByteSpan p : cut.pieces) result.pieces.emplace_back(p.begin(), p.end());
  for (const ObjectMember& m : cut.members) result.values.emplace_back(m.value.begin(), m.value.end());
  return result;
}

std::optional<ObjectTemplate> split_object_template(ByteSpan text) {
  std::optional<ObjectCut> cut = cut_object(text, json_value_end);
  if (!cut) return std::nullopt;
  for (const ObjectMember& m : cut->members) {
    // Column data joins values with these two bytes, so a value that holds one of them could not
    // be split back.
    if (holds_separator(m.value)) return std::nullopt;
  }
  return copy_template(*cut);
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
  // An empty buffer counts as one segment, which matches split_on.
  return 1 + static_cast<uint64_t>(std::count(data.begin(), data.end(), separator));
}

std::optional<ColumnValues> read_column_data(ByteSpan data, uint64_t rows, uint64_t columns) {
  // For rows = 2 and columns = 3, the data must hold exactly two COLUMN_SEPARATOR bytes, and each
  // column must hold exactly one VALUE_SEPARATOR.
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
