// Byte scanning shared by the columnar transforms: JSON values as delimited
// text, flat objects cut into template pieces and values, and the column
// data layout in which values travel between transforms.
//
// Nothing here validates JSON or decodes UTF-8: strings keep their quotes
// and escapes as written, and every cut can be joined back into its text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace qlv {

// Column data: values of a column joined by VALUE_SEPARATOR, columns joined
// by COLUMN_SEPARATOR, no separator after the last value or column.
inline constexpr uint8_t COLUMN_SEPARATOR = 0x00;
inline constexpr uint8_t VALUE_SEPARATOR = 0x01;

// First metadata byte of a columnar result: one template for all rows, or
// rows grouped by template.
inline constexpr uint8_t COLUMNAR_UNIFORM = 1;
inline constexpr uint8_t COLUMNAR_GROUPED = 2;

inline bool is_json_whitespace(uint8_t byte) {
  return byte == 0x09 || byte == 0x0A || byte == 0x0D || byte == 0x20;
}

// The first position at or after pos that is not whitespace (text.size()
// when the text ends first).
size_t skip_whitespace(ByteSpan text, size_t pos);

// The position of the quote that closes the string opened at open_quote,
// a backslash taking the byte after it along; nothing when the text ends
// first.
std::optional<size_t> find_closing_quote(ByteSpan text, size_t open_quote);

// The position after the string opened at open_quote; nothing when the
// text ends first.
std::optional<size_t> string_end(ByteSpan text, size_t open_quote);

// The end of the scalar run at pos: up to whitespace, `,`, `]` or `}`, or
// the end of the text; nothing when the run is empty.
std::optional<size_t> scalar_end(ByteSpan text, size_t pos);

// The end of the JSON value that starts at pos (not whitespace, within the
// text): a string, an array or object by its own bracket kind only, or a
// scalar run. Nothing for an empty scalar, a string left open or brackets
// that do not close.
std::optional<size_t> json_value_end(ByteSpan text, size_t pos);

struct ScannedValue {
  Bytes value;  // the value's text, unchanged
  size_t end;   // the first position after the value
};

// Delimits the JSON value that starts at start (after whitespace): a
// string, an array or object by its own bracket kind only, or a scalar run.
// Keeps one depth counter, so nesting never recurses.
std::optional<ScannedValue> scan_json_value(ByteSpan buffer, size_t start);

// How a member value is delimited: given the text and the value's first
// position, the position after it, or nothing.
using ValueEnd = std::optional<size_t> (*)(ByteSpan text, size_t pos);

// A member of an object as it stands in the text: the key without its
// quotes (escapes as written) and the value. Both borrow the text.
struct ObjectMember {
  ByteSpan key;
  ByteSpan value;
};

// An object's text cut into template pieces and members, all borrowed:
// piece 0, value 0, piece 1, ..., piece n joined give the text back.
struct ObjectCut {
  std::vector<ByteSpan> pieces;  // one more than members
  std::vector<ObjectMember> members;
};

// The object grammar that every transform cuts by: optional whitespace,
// `{`, members `"key" : value` separated by commas (a comma before the `}`
// is let through), `}`. Values end where value_end says, and the text must
// go on after each of them. Bytes after the closing brace belong to the
// last piece. Nothing for anything else, an object without members
// included.
std::optional<ObjectCut> cut_object(ByteSpan text, ValueEnd value_end);

// Whether the bytes hold a column or value separator.
bool holds_separator(ByteSpan bytes);

struct ObjectTemplate {
  std::vector<Bytes> pieces;  // one more than values
  std::vector<Bytes> values;
};

// The pieces and member values of a cut as bytes of their own.
ObjectTemplate copy_template(const ObjectCut& cut);

// Cuts a flat object's text into template pieces and member values by
// cut_object with json_value_end; nothing also when a value holds a
// separator byte. Piece 0, value 0, piece 1, ..., piece n joined give the
// text back.
std::optional<ObjectTemplate> split_object_template(ByteSpan text);

// The segments of a buffer between separator bytes: k separators give
// k + 1 segments, an empty buffer one empty segment.
std::vector<ByteSpan> collect_lines(ByteSpan data);
std::vector<ByteSpan> collect_columns(ByteSpan data);
std::vector<ByteSpan> collect_values(ByteSpan column);
std::vector<ByteSpan> collect_slices(const std::vector<Bytes>& strings);

// 1 + the number of separator bytes: the segment count without splitting.
uint64_t count_segments(ByteSpan data, uint8_t separator);

// Column data read as an expected shape: values[c][r] is value r of column c.
using ColumnValues = std::vector<std::vector<ByteSpan>>;

// Splits column data that holds exactly `columns` columns of `rows` values
// each; nothing when the shape differs. The shape is checked by counting
// separators before any list is built.
std::optional<ColumnValues> read_column_data(ByteSpan data, uint64_t rows, uint64_t columns);

// Reads the values of one column in order without building a list; past
// the last value it gives empty values.
class ColumnValueCursor {
 public:
  explicit ColumnValueCursor(ByteSpan column) : rest_(column) {}

  ByteSpan next() {
    const auto separator = std::find(rest_.begin(), rest_.end(), VALUE_SEPARATOR);
    const ByteSpan value = rest_.first(static_cast<size_t>(separator - rest_.begin()));
    rest_ = rest_.subspan(separator == rest_.end() ? value.size() : value.size() + 1);
    return value;
  }

 private:
  ByteSpan rest_;
};

// Writes column data column by column.
class ColumnDataWriter {
 public:
  explicit ColumnDataWriter(size_t expected_size = 0) { out_.reserve(expected_size); }

  void start_column() {
    if (columns_ > 0) out_.push_back(COLUMN_SEPARATOR);
    ++columns_;
    values_in_column_ = 0;
  }
  void add_value(ByteSpan value) {
    if (values_in_column_ > 0) out_.push_back(VALUE_SEPARATOR);
    ++values_in_column_;
    append(out_, value);
  }
  void add_column(std::span<const ByteSpan> values) {
    start_column();
    for (ByteSpan v : values) add_value(v);
  }
  size_t size() const { return out_.size(); }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  size_t columns_ = 0;
  size_t values_in_column_ = 0;
};

}  // namespace qlv
