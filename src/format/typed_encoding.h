// Typed column encodings: each column of uniform column data stored in a
// compact form chosen by its inferred type (mode "fast" only).
//
// Typed stream, little-endian: column count M (u16), schema header length
// S (u32), the schema header, then M column blocks of an encoding id (u8),
// a payload length L (u32) and L payload bytes. Its own layout gives bytes
// 0x00 and 0x01 no meaning, but a value dictionary after it splits the
// stream at them as it splits any column data. Every encoder gives each value
// back byte for byte or declines, and the column falls back to an encoding
// that can. Every encoding id, its payload and its printed text:
// doc/format.md, "Kind 14: typed column encodings".
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "format/iso_timestamp.h"
#include "format/transform_output.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

enum ColumnEncoding : uint8_t {
  ENCODING_RAW = 0,          // values joined by 0x01
  ENCODING_INT_DELTA = 1,    // LEB128 zigzag deltas, no count
  ENCODING_BOOL_BITMAP = 2,  // N (u32), bitmap of the true values
  ENCODING_NULLABLE = 3,     // inner id, N (u32), B (u32), presence bitmap, inner payload
  ENCODING_TIMESTAMP = 4,    // first microseconds, zone, fraction digits, N (u32), deltas
  ENCODING_ENUM = 5,         // E (u8), E entries, N (u32), one index byte per value
  ENCODING_STRING = 6,       // N (u32), per value a u32 length and the text without quotes
  ENCODING_UUID = 7,         // N (u32), 16 bytes per value
  ENCODING_PREFIXED_HEX = 9,  // read only: prefix, digit count, N, packed hex digits
};

// One encoded column before it is written.
struct TypedColumn {
  uint8_t encoding = ENCODING_RAW;
  Bytes payload;
};

using ColumnValueList = std::vector<ByteSpan>;

// The typed stream, with empty metadata; nothing for empty input, more than
// 65,535 columns, a field too wide for its width, or a stream that is not
// strictly shorter than the column data.
std::optional<TransformOutput> typed_encode(ByteSpan column_data);

// Column data rebuilt from a typed stream. A stream too short for its
// header, a schema whose count differs or a block past the end gives the
// stream back unchanged; a damaged payload gives what can be read. Fails
// only when the result would exceed output_budget.
Result<Bytes> typed_decode(ByteSpan typed_stream, uint64_t output_budget);

// The column encoders. Those returning optional decline when they cannot
// give every value back exactly.
Bytes encode_raw(const ColumnValueList& values);
std::optional<Bytes> encode_int(const ColumnValueList& values);
Bytes encode_bool(const ColumnValueList& values);
std::optional<Bytes> encode_iso_timestamp(const ColumnValueList& values);
std::optional<Bytes> encode_enum(const ColumnValueList& values);
Bytes encode_string(const ColumnValueList& values);
std::optional<Bytes> encode_uuid(const ColumnValueList& values);
// Nullable wrapper around the inner encoding; when the inner encoder
// declines, the non-null values are stored as strings if they are all
// quoted, and otherwise the whole column is stored raw.
TypedColumn encode_nullable(const ColumnValueList& values, uint8_t inner_encoding);

// Decimal text: `-` for negatives, no leading zeros, `0` for zero.
Bytes format_i64(int64_t value);

uint64_t zigzag_encode(int64_t value);
int64_t zigzag_decode(uint64_t value);
void write_varint(Bytes& out, uint64_t value);
// At most 10 bytes, the tenth below 0x80 and giving only bit 63; nothing
// when the number runs past the end or needs more bytes.
std::optional<std::pair<uint64_t, size_t>> read_varint(ByteSpan bytes, size_t pos);

}  // namespace qlv
