// Per-column value dictionary: in each column whose values repeat enough,
// every value becomes a one-byte code and the column's distinct values are
// stored once in the record's metadata. Works on anything split as column
// data, the binary typed stream included. Layout and undo steps:
// doc/format.md, "Kind 13: per-column value dictionary".
#pragma once

#include <cstdint>
#include <optional>

#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// Codes run from VALUE_DICT_CODE_BASE to 254, so they never collide with a
// separator or with VALUE_DICT_NONE.
inline constexpr size_t VALUE_DICT_MAX_ENTRIES = 253;
inline constexpr uint8_t VALUE_DICT_CODE_BASE = 2;
inline constexpr uint8_t VALUE_DICT_NONE = 0xFF;
inline constexpr size_t VALUE_DICT_MAX_COLUMNS = 65535;

// Metadata: version 1, column count u16 LE, then per column VALUE_DICT_NONE
// or an entry count n (1..253) and n entries (u32 LE length, bytes) in code
// order: count descending, equal counts in order of first appearance.
// Declines on empty input, too many columns, no column that pays, or no
// overall gain.
std::optional<TransformOutput> value_dictionary_encode(ByteSpan data);

// Lenient inverse: metadata of 2 bytes or fewer or a truncated column entry
// leave the data unchanged, a column count of 0 gives empty output, a code
// without an entry writes nothing. Fails only when the output would exceed
// output_budget.
Result<Bytes> value_dictionary_decode(ByteSpan data, ByteSpan metadata, uint64_t output_budget);

}  // namespace qlv
