#include "format/typed_encoding.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "format/json_scan.h"
#include "format/schema.h"
#include "util/reader.h"

namespace qlv {

namespace {

// The column count is written as a u16, so this is the most a stream can hold.
constexpr size_t MAX_TYPED_COLUMNS = 65535;
// Both the entry count and each value's index are single bytes.
constexpr size_t MAX_ENUM_ENTRIES = 255;
// u16 column count plus u32 schema header length.
constexpr size_t STREAM_HEADER_SIZE = 6;
// u8 inner encoding, u32 value count and u32 bitmap length.
constexpr size_t NULLABLE_HEADER_SIZE = 9;
// u64 first microseconds, u8 kind, u16 offset, u8 fraction digits and u32 count.
constexpr size_t TIMESTAMP_HEADER_SIZE = 16;
// u16 prefix length, u8 digit count and u32 count.
constexpr size_t PREFIXED_HEX_HEADER_SIZE = 7;
// 36 characters of UUID text plus the two surrounding quotes.
constexpr size_t UUID_TEXT_LENGTH = 38;
constexpr size_t UUID_BYTES = 16;
// 64 bits at 7 bits per byte need ten bytes.
constexpr size_t MAX_VARINT_BYTES = 10;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

bool fits_u32(uint64_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

// Bit i is bit i % 8 of byte i / 8, least significant first (i = 10 is bit 2 of byte 1). Bits past
// the end of the bitmap read as clear.
bool bit_at(ByteSpan bitmap, uint64_t i) { return i / 8 < bitmap.size() && ((bitmap[i / 8] >> (i % 8)) & 1) != 0; }

Bytes bitmap_of(const ColumnValueList& values, bool (*is_set)(ByteSpan)) {
  // One bit per value, rounded up: 9 values take 2 bytes.
  Bytes bitmap((values.size() + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (is_set(values[i])) bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bitmap;
}

// Only the exact text `true` sets a bit; every other value is stored as a clear bit.
bool is_true_value(ByteSpan v) { return v.size() == 4 && v[0] == 't' && v[1] == 'r' && v[2] == 'u' && v[3] == 'e'; }
bool is_present_value(ByteSpan v) { return !is_null_value(v); }

// Exactly the text that format_i64 prints: no `+`, no leading zero, no -0,
// within 64 bits.
bool is_canonical_integer_text(ByteSpan v) {
  // A leading `-` moves the digit check one place on. `-0` and `05` fail the leading-zero test,
  // while `0` passes.
  const size_t start = !v.empty() && v[0] == '-' ? 1 : 0;
  if (v.size() == start) return false;
  if (v[start] == '0' && (v.size() - start > 1 || start == 1)) return false;
  for (size_t i = start; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  // Text made only of digits is still rejected when parse_i64 does not accept it.
  return parse_i64(v).has_value();
}

int hex_value(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return -1;  // upper case would not print back as written
}

bool is_lower_case_uuid(ByteSpan v) {
  if (v.size() != UUID_TEXT_LENGTH || v.front() != '"' || v.back() != '"') return false;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // With the quote at index 0, the hyphens fall after 8, 4, 4 and 4 digits, leaving 12 digits
    // before the closing quote.
    const bool hyphen_position = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen_position ? v[i] != '-' : hex_value(v[i]) < 0) return false;
  }
  return true;
}

void append_i64(Bytes& out, int64_t value) {
  // Negating in unsigned arithmetic gives INT64_MIN a magnitude of 9223372036854775808 without
  // signed overflow.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  if (value < 0) out.push_back('-');
  append_padded_decimal(out, magnitude, 1);
}

// Nulls count as quoted, so a column of quoted values and nulls passes.
bool all_quoted(const ColumnValueList& values) {
  return std::all_of(values.begin(), values.end(), [](ByteSpan v) { return is_null_value(v) || is_quoted(v); });
}

ColumnValueList present_values(const ColumnValueList& values) {
  ColumnValueList present;
  for (ByteSpan v : values) {
    if (!is_null_value(v)) present.push_back(v);
  }
  return present;
}

// Only these six encodings have encoders. Any other id, including ENCODING_PREFIXED_HEX, yields
// nothing.
std::optional<Bytes> encode_inner(const ColumnValueList& values, uint8_t encoding) {
  switch (encoding) {
    case ENCODING_INT_DELTA: return encode_int(values);
    case ENCODING_BOOL_BITMAP: return encode_bool(values);
    case ENCODING_TIMESTAMP: return encode_iso_timestamp(values);
    case ENCODING_ENUM: return encode_enum(values);
    case ENCODING_STRING: return encode_string(values);
    case ENCODING_UUID: return encode_uuid(values);
    default: return std::nullopt;
  }
}

// A column's encoding, falling back to raw where its encoder declines.
TypedColumn encode_column(const ColumnSchema& schema, const ColumnValueList& values) {
  // A nullable column always goes to encode_nullable, which does its own fallback. Otherwise a
  // declining encoder sends the column to raw.
  auto typed_or_raw = [&](uint8_t encoding) -> TypedColumn {
    if (schema.nullable) return encode_nullable(values, encoding);
    if (std::optional<Bytes> payload = encode_inner(values, encoding)) return {encoding, std::move(*payload)};
    return {ENCODING_RAW, encode_raw(values)};
  };
  switch (schema.type) {
    case ColumnType::Integer: return typed_or_raw(ENCODING_INT_DELTA);
    case ColumnType::Boolean: return typed_or_raw(ENCODING_BOOL_BITMAP);
    case ColumnType::Timestamp:
      // Timestamps in any other format fall through to raw.
      if (schema.timestamp_format == TimestampFormat::Iso8601) return typed_or_raw(ENCODING_TIMESTAMP);
      break;
    case ColumnType::Uuid: return typed_or_raw(ENCODING_UUID);
    case ColumnType::Enum: return typed_or_raw(ENCODING_ENUM);
    case ColumnType::String:
      // A single unquoted value sends the whole column to raw.
      if (all_quoted(values)) return typed_or_raw(ENCODING_STRING);
      break;
    case ColumnType::Float:
    // These types have no typed encoding.
    case ColumnType::Null: break;
  }
  return {ENCODING_RAW, encode_raw(values)};
}

// Where decoded values go: straight into the output, joined by
// VALUE_SEPARATOR, or into a list of a nullable column's inner values.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  // False when the output budget is exhausted.
  [[nodiscard]] virtual bool add(ByteSpan value) = 0;
  // True when no further value is wanted.
  virtual bool full() const = 0;
};

// Writes a separator before every value except the first. It never reports full, so decoders read
// every value they can.
class ColumnSink final : public ValueSink {
 public:
  explicit ColumnSink(BoundedOutput& out) : out_(out) {}
  bool add(ByteSpan value) override {
    // A false from push or append means the budget is exhausted. Each decoder passes this straight
    // up.
    if (!first_ && !out_.push(VALUE_SEPARATOR)) return false;
    first_ = false;
    return out_.append(value);
  }
  bool full() const override { return false; }

 private:
  BoundedOutput& out_;
  bool first_ = true;
};

// At most `limit` values, whose bytes together stay within `budget`: every
// one of them is written to the output later.
class InnerValues final : public ValueSink {
 public:
  // In decode_nullable, limit is the present count and budget is the output still unused.
  InnerValues(uint64_t limit, uint64_t budget) : limit_(limit), budget_(budget) {}
  bool add(ByteSpan value) override {
    // Every accepted add keeps bytes_ within budget_, so the subtraction cannot wrap. With budget
    // 10 and 7 bytes already stored, a 4-byte value is refused.
    if (value.size() > budget_ - bytes_.size()) return false;
    append(bytes_, value);
    // All values share one buffer. ends_ records where each value ends, so each value can be
    // sliced out later.
    ends_.push_back(bytes_.size());
    return true;
  }
  // Once limit values are stored, the decoders' full() checks stop them reading further.
  bool full() const override { return ends_.size() >= limit_; }
  size_t size() const { return ends_.size(); }
  ByteSpan operator[](size_t i) const {
    // With ends_ {3, 5}, value 1 is bytes 3 to 5.
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return ByteSpan(bytes_).subspan(begin, ends_[i] - begin);
  }

 private:
  uint64_t limit_;
  uint64_t budget_;
  Bytes bytes_;
  std::vector<size_t> ends_;
};

// The payload is split at VALUE_SEPARATOR, and the cursor yields the segments in order.
bool decode_raw(ByteSpan payload, ValueSink& sink) {
  ColumnValueCursor cursor(payload);
  const uint64_t count = count_segments(payload, VALUE_SEPARATOR);
  for (uint64_t i = 0; i < count && !sink.full(); ++i) {
    if (!sink.add(cursor.next())) return false;
  }
  return true;
}

// Running sums of zigzag deltas. With exact_count, that many values, `0`
// standing for each delta that does not read; otherwise until the payload
// ends or a delta does not read.
bool decode_int_deltas(ByteSpan payload, ValueSink& sink, std::optional<uint64_t> exact_count) {
  // decode_nullable passes the present count as exact_count, which keeps inner values in line with
  // the set bits. Top-level decoding passes nothing.
  static constexpr uint8_t zero[] = {'0'};
  size_t pos = 0;
  uint64_t sum = 0;
  Bytes text;
  for (uint64_t i = 0; !exact_count || i < *exact_count; ++i) {
    if (sink.full()) break;
    const std::optional<std::pair<uint64_t, size_t>> delta = read_varint(payload, pos);
    if (!delta) {
      if (!exact_count) break;
      // A failed read does not advance pos, so every value from here on is `0`.
      if (!sink.add(zero)) return false;
      continue;
    }
    pos = delta->second;
    // The sum wraps modulo 2^64, matching encode_int's unsigned differences. Values 5 and -3 are
    // stored as deltas 5 and -8 (zigzag 10 and 15), and the running sum gives back 5 and -3.
    sum += static_cast<uint64_t>(zigzag_decode(delta->first));
    text.clear();
    append_i64(text, static_cast<int64_t>(sum));
    if (!sink.add(text)) return false;
  }
  return true;
}

bool decode_bool(ByteSpan payload, ValueSink& sink) {
  static constexpr uint8_t true_text[] = {'t', 'r', 'u', 'e'};
  static constexpr uint8_t false_text[] = {'f', 'a', 'l', 's', 'e'};
  Reader reader(payload);
  const std::optional<uint32_t> count = reader.read_u32();
  // A payload without a count decodes to no values.
  if (!count) return true;
  const ByteSpan bitmap = reader.rest();
  // Values beyond the bitmap's bytes print `false`, because bit_at reads missing bits as clear.
  for (uint64_t i = 0; i < *count && !sink.full(); ++i) {
    if (!sink.add(bit_at(bitmap, i) ? ByteSpan(true_text) : ByteSpan(false_text))) return false;
  }
  return true;
}

bool decode_iso_timestamp(ByteSpan payload, ValueSink& sink) {
  // A payload too short for the header is read as raw values.
  if (payload.size() < TIMESTAMP_HEADER_SIZE) return decode_raw(payload, sink);
  Reader reader(payload);
  // The size check guarantees that all header reads succeed. The first delta written by the
  // encoder is zero, so the first value is this start time.
  uint64_t running = *reader.read_u64();
  const uint8_t kind = *reader.read_u8();
  // The offset is stored as the u16 bit pattern of a signed value.
  const int16_t offset = static_cast<int16_t>(*reader.read_u16());
  const uint8_t fraction_digits = *reader.read_u8();
  const uint32_t count = *reader.read_u32();
  size_t pos = TIMESTAMP_HEADER_SIZE;
  bool deltas_read = true;
  Bytes text;
  for (uint64_t i = 0; i < count && !sink.full(); ++i) {
    // Once a delta does not read, the rest repeat the running value.
    if (deltas_read) {
      const std::optional<std::pair<uint64_t, size_t>> delta = read_varint(payload, pos);
      if (delta) {
        running += static_cast<uint64_t>(zigzag_decode(delta->first));
        pos = delta->second;
      } else {
        // The flag keeps the failed position from being read again for each remaining value.
        deltas_read = false;
      }
    }
    text.clear();
    format_iso_timestamp(text, static_cast<int64_t>(running), offset, kind, fraction_digits);
    if (!sink.add(text)) return false;
  }
  return true;
}

bool decode_enum(ByteSpan payload, ValueSink& sink) {
  Reader reader(payload);
  const std::optional<uint8_t> entry_count = reader.read_u8();
  // encode_enum writes an empty payload for an empty column, which ends here with no values.
  if (!entry_count) return true;
  std::vector<ByteSpan> entries;
  entries.reserve(*entry_count);
  for (unsigned e = 0; e < *entry_count; ++e) {
    const std::optional<uint32_t> length = reader.read_u32();
    // Truncated entries give no values at all.
    if (!length) return true;
    const std::optional<ByteSpan> entry = reader.take(*length);
    if (!entry) return true;
    entries.push_back(*entry);
  }
  const std::optional<uint32_t> count = reader.read_u32();
  if (!count) return true;
  const ByteSpan indices = reader.rest();
  // One index byte per value, so the count is clipped to the index bytes actually present.
  const size_t readable = std::min<uint64_t>(*count, indices.size());
  for (size_t i = 0; i < readable && !sink.full(); ++i) {
    // An index beyond the entries prints an empty value.
    if (!sink.add(indices[i] < entries.size() ? entries[indices[i]] : ByteSpan{})) return false;
  }
  return true;
}

bool decode_string(ByteSpan payload, ValueSink& sink) {
  // Fewer than 4 bytes cannot hold the count, so the payload is read as raw values.
  if (payload.size() < 4) return decode_raw(payload, sink);
  Reader reader(payload);
  const uint32_t count = *reader.read_u32();
  Bytes text;
  for (uint64_t i = 0; i < count && !sink.full(); ++i) {
    const std::optional<uint32_t> length = reader.read_u32();
    // A truncated length or text stops decoding. Values read so far stay written.
    if (!length) break;
    const std::optional<ByteSpan> inner = reader.take(*length);
    if (!inner) break;
    // Adds back the quotes that encode_string strips from quoted values.
    text.assign(1, '"');
    append(text, *inner);
    text.push_back('"');
    if (!sink.add(text)) return false;
  }
  return true;
}

bool decode_uuid(ByteSpan payload, ValueSink& sink) {
  if (payload.size() < 4) return decode_raw(payload, sink);
  Reader reader(payload);
  const uint32_t count = *reader.read_u32();
  Bytes text;
  for (uint64_t i = 0; i < count && !sink.full(); ++i) {
    const std::optional<ByteSpan> raw = reader.take(UUID_BYTES);
    if (!raw) break;
    text.assign(1, '"');
    for (size_t b = 0; b < UUID_BYTES; ++b) {
      // Hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 digit groups. With lower-case digits
      // this is the exact text that is_lower_case_uuid accepts.
      if (b == 4 || b == 6 || b == 8 || b == 10) text.push_back('-');
      text.push_back(HEX_DIGITS[(*raw)[b] >> 4]);
      text.push_back(HEX_DIGITS[(*raw)[b] & 15]);
    }
    text.push_back('"');
    if (!sink.add(text)) return false;
  }
  return true;
}

bool decode_prefixed_hex(ByteSpan payload, ValueSink& sink) {
  if (payload.size() < PREFIXED_HEX_HEADER_SIZE) return decode_raw(payload, sink);
  Reader reader(payload);
  const uint16_t prefix_length = *reader.read_u16();
  // The prefix must fit after the fixed header fields; otherwise the payload is read as raw
  // values.
  if (payload.size() - PREFIXED_HEX_HEADER_SIZE < prefix_length) return decode_raw(payload, sink);
  // The size check leaves at least 5 bytes after the prefix, so these reads succeed.
  const ByteSpan prefix = *reader.take(prefix_length);
  const uint8_t digits = *reader.read_u8();
  const uint32_t count = *reader.read_u32();
  // Two digits per byte, rounded up: 5 digits take 3 bytes.
  const size_t group = (digits + 1u) / 2;
  Bytes text;
  for (uint64_t i = 0; i < count && !sink.full(); ++i) {
    const std::optional<ByteSpan> packed = reader.take(group);
    if (!packed) break;
    text.assign(prefix.begin(), prefix.end());
    for (unsigned d = 0; d < digits; ++d) {
      const uint8_t byte = (*packed)[d / 2];
      // Even digits take the high nibble and odd digits the low one. With an odd digit count, the
      // last byte's low nibble is unused.
      text.push_back(HEX_DIGITS[d % 2 == 0 ? byte >> 4 : byte & 15]);
    }
    // Each value ends with a quote after its digits. Any text before the digits comes from the
    // prefix.
    text.push_back('"');
    if (!sink.add(text)) return false;
  }
  return true;
}

// Set bits among the first `count` bits of the bitmap; bits beyond it are clear.
uint64_t count_present(ByteSpan bitmap, uint64_t count) {
  uint64_t present = 0;
  // Stops at the bitmap's end or once count bits are covered.
  for (uint64_t b = 0; b < bitmap.size() && b * 8 < count; ++b) {
    const uint64_t bits_left = count - b * 8;
    // With count 10, byte 0 uses mask 0xFF and byte 1 (2 bits left) uses mask 0x03.
    const unsigned mask = bits_left >= 8 ? 0xFFu : (1u << bits_left) - 1;
    // __builtin_popcount is a GCC/Clang builtin.
    present += static_cast<uint64_t>(__builtin_popcount(bitmap[b] & mask));
  }
  return present;
}

// The encodings whose blocks hold their values themselves, the same at the
// top of a column and inside a nullable one: whether every value fit the
// sink, or nothing for another encoding. int_count is decode_int_deltas's
// exact count.
std::optional<bool> decode_value_block(uint8_t encoding, ByteSpan payload, ValueSink& sink,
                                       std::optional<uint64_t> int_count) {
  // ENCODING_RAW, ENCODING_NULLABLE and unknown ids give nothing, and the caller chooses what to
  // do.
  switch (encoding) {
    case ENCODING_INT_DELTA: return decode_int_deltas(payload, sink, int_count);
    case ENCODING_BOOL_BITMAP: return decode_bool(payload, sink);
    case ENCODING_TIMESTAMP: return decode_iso_timestamp(payload, sink);
    case ENCODING_ENUM: return decode_enum(payload, sink);
    case ENCODING_STRING: return decode_string(payload, sink);
    case ENCODING_UUID: return decode_uuid(payload, sink);
    case ENCODING_PREFIXED_HEX: return decode_prefixed_hex(payload, sink);
    default: return std::nullopt;
  }
}

// `budget` is what is left of the output budget: every inner value is
// written out, so their bytes together cannot exceed it.
bool decode_nullable(ByteSpan payload, ValueSink& sink, uint64_t budget) {
  Reader reader(payload);
  // A header that does not fit gives an empty column.
  if (payload.size() < NULLABLE_HEADER_SIZE) return true;
  const uint8_t inner_encoding = *reader.read_u8();
  const uint32_t count = *reader.read_u32();
  const uint32_t bitmap_length = *reader.read_u32();
  const std::optional<ByteSpan> bitmap = reader.take(bitmap_length);
  // A bitmap running past the payload also gives an empty column.
  if (!bitmap) return true;
  const ByteSpan inner_payload = reader.rest();

  // The present count is bounded by the bitmap's bits, so the inner list is
  // bounded by the payload whatever count says.
  const uint64_t present = count_present(*bitmap, count);
  // present can be at most 8 × bitmap_length, and the bitmap lies inside the payload.
  InnerValues inner(present, budget);
  // Other encodings give no inner values.
  if (!decode_value_block(inner_encoding, inner_payload, inner, present).value_or(true)) return false;

  size_t next = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // A clear bit prints NULL_TEXT, and so does a set bit with no inner value left. With count 3,
    // bits 1, 0, 1 and inner {a, b}, the output is a, null, b.
    const bool from_inner = bit_at(*bitmap, i) && next < inner.size();
    // Every value passes through the caller's sink, so the output budget applies again here.
    if (!sink.add(from_inner ? inner[next++] : as_span(NULL_TEXT))) return false;
  }
  return true;
}

// One block checked against the stream: its encoding id and a view of its payload.
struct ColumnBlock {
  uint8_t encoding;
  ByteSpan payload;
};

}  // namespace

Bytes format_i64(int64_t value) {
  Bytes out;
  append_i64(out, value);
  return out;
}

uint64_t zigzag_encode(int64_t value) {
  // Maps 0, -1, 1, -2 to 0, 1, 2, 3. For negatives the arithmetic shift value >> 63 gives all
  // ones, which flips every bit.
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

// Inverse of zigzag_encode: 3 gives 1 XOR all-ones, which is -2.
int64_t zigzag_decode(uint64_t value) { return static_cast<int64_t>((value >> 1) ^ (0 - (value & 1))); }

void write_varint(Bytes& out, uint64_t value) {
  // Seven bits per byte, lowest group first, with the high bit marking that more follow: 300
  // becomes 0xAC 0x02.
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

std::optional<std::pair<uint64_t, size_t>> read_varint(ByteSpan bytes, size_t pos) {
  uint64_t value = 0;
  for (size_t i = 0; i < MAX_VARINT_BYTES; ++i) {
    // The second test catches byte pos + i lying past the end.
    if (pos >= bytes.size() || bytes.size() - pos <= i) return std::nullopt;
    const uint8_t byte = bytes[pos + i];
    if (i == MAX_VARINT_BYTES - 1) {
      if (byte >= 0x80) return std::nullopt;
      // The tenth byte supplies only bit 63 through its lowest bit; its other bits are ignored.
      return std::pair{value | (static_cast<uint64_t>(byte & 1) << 63), pos + MAX_VARINT_BYTES};
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return std::pair{value, pos + i + 1};
  }
  return std::nullopt;
}

Bytes encode_raw(const ColumnValueList& values) {
  Bytes out;
  for (size_t i = 0; i < values.size(); ++i) {
    // An empty list gives an empty payload.
    if (i > 0) out.push_back(VALUE_SEPARATOR);
    append(out, values[i]);
  }
  return out;
}

std::optional<Bytes> encode_int(const ColumnValueList& values) {
  Bytes out;
  uint64_t previous = 0;
  for (ByteSpan v : values) {
    if (!is_canonical_integer_text(v)) return std::nullopt;
    // The difference is taken in unsigned arithmetic, so extreme neighbours wrap instead of
    // overflowing, and the decoder's sum wraps back.
    const uint64_t current = static_cast<uint64_t>(*parse_i64(v));
    // No count is written; decoding reads deltas until the payload ends.
    write_varint(out, zigzag_encode(static_cast<int64_t>(current - previous)));
    previous = current;
  }
  return out;
}

Bytes encode_bool(const ColumnValueList& values) {
  Bytes out;
  // The count is followed by the true-value bitmap.
  put_u32(out, static_cast<uint32_t>(values.size()));
  append(out, bitmap_of(values, is_true_value));
  return out;
}

std::optional<Bytes> encode_iso_timestamp(const ColumnValueList& values) {
  Bytes out;
  // An empty column gives an empty payload.
  if (values.empty()) return out;
  std::optional<IsoTimestamp> first;
  Bytes deltas;
  uint64_t previous = 0;
  for (ByteSpan v : values) {
    const std::optional<IsoTimestamp> t = parse_iso_timestamp(v);
    // A value must both parse and be canonical, so printing it back reproduces its text.
    if (!t || !is_canonical_iso_timestamp(v)) return std::nullopt;
    if (!first) {
      first = t;
      previous = static_cast<uint64_t>(t->microseconds);
    } else if (t->kind != first->kind || t->offset != first->offset || t->fraction_digits != first->fraction_digits) {
      return std::nullopt;
    }
    const uint64_t current = static_cast<uint64_t>(t->microseconds);
    // The first value's delta is always zero, because previous was just set to it.
    write_varint(deltas, zigzag_encode(static_cast<int64_t>(current - previous)));
    previous = current;
  }
  // first is set here, because values is not empty.
  put_u64(out, static_cast<uint64_t>(first->microseconds));
  out.push_back(first->kind);
  put_u16(out, static_cast<uint16_t>(first->offset));
  out.push_back(first->fraction_digits);
  put_u32(out, static_cast<uint32_t>(values.size()));
  append(out, deltas);
  return out;
}

std::optional<Bytes> encode_enum(const ColumnValueList& values) {
  Bytes out;
  if (values.empty()) return out;
  // Distinct values in order of first appearance; a hash map finds the same
  // entry as a linear search would.
  struct Entry {
    ByteSpan value;
    uint64_t count;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, size_t> index_of;
  std::vector<size_t> ids;
  ids.reserve(values.size());
  for (ByteSpan v : values) {
    const auto [it, inserted] =
        index_of.try_emplace(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), entries.size());
    if (inserted) {
      // The 256th distinct value makes the encoder decline.
      if (entries.size() == MAX_ENUM_ENTRIES) return std::nullopt;
      entries.push_back({v, 0});
    }
    ++entries[it->second].count;
    ids.push_back(it->second);
  }
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts by falling count, and stable_sort keeps ties in first-appearance order. For b, a, a,
  // value a gets rank 0 and b gets rank 1.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].count > entries[b].count; });
  std::vector<uint8_t> rank_of(entries.size());
  // At most 255 entries, so the count fits in one byte.
  out.push_back(static_cast<uint8_t>(entries.size()));
  for (size_t rank = 0; rank < order.size(); ++rank) {
    rank_of[order[rank]] = static_cast<uint8_t>(rank);
    put_u32(out, static_cast<uint32_t>(entries[order[rank]].value.size()));
    append(out, entries[order[rank]].value);
  }
  put_u32(out, static_cast<uint32_t>(values.size()));
  // Each value is stored as one byte: the rank of its entry.
  for (size_t id : ids) out.push_back(rank_of[id]);
  return out;
}

Bytes encode_string(const ColumnValueList& values) {
  Bytes out;
  put_u32(out, static_cast<uint32_t>(values.size()));
  for (ByteSpan v : values) {
    // Quoted values lose their quotes here; decode_string adds them back.
    const ByteSpan text = is_quoted(v) ? v.subspan(1, v.size() - 2) : v;
    put_u32(out, static_cast<uint32_t>(text.size()));
    append(out, text);
  }
  return out;
}

std::optional<Bytes> encode_uuid(const ColumnValueList& values) {
  Bytes out;
  put_u32(out, static_cast<uint32_t>(values.size()));
  for (ByteSpan v : values) {
    // Checking first guarantees exactly 32 hex digits, which pack into 16 bytes.
    if (!is_lower_case_uuid(v)) return std::nullopt;
    int high = -1;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      const int nibble = hex_value(v[i]);
      // Hyphens are skipped, and each pair of nibbles becomes one byte, high nibble first.
      if (nibble < 0) continue;  // a hyphen
      if (high < 0) {
        high = nibble;
      } else {
        out.push_back(static_cast<uint8_t>(high << 4 | nibble));
        high = -1;
      }
    }
  }
  return out;
}

TypedColumn encode_nullable(const ColumnValueList& values, uint8_t inner_encoding) {
  // Only non-null values reach the inner encoder; the bitmap records where they sit.
  const ColumnValueList present = present_values(values);
  std::optional<Bytes> inner = encode_inner(present, inner_encoding);
  if (!inner) {
    // When the inner encoder declines and a value is unquoted, the whole column, nulls included,
    // is stored raw.
    if (!all_quoted(present)) return {ENCODING_RAW, encode_raw(values)};
    inner_encoding = ENCODING_STRING;
    inner = encode_string(present);
  }
  const Bytes bitmap = bitmap_of(values, is_present_value);
  TypedColumn column{ENCODING_NULLABLE, {}};
  column.payload.push_back(inner_encoding);
  // This count includes the nulls, while the inner payload holds only present values.
  put_u32(column.payload, static_cast<uint32_t>(values.size()));
  put_u32(column.payload, static_cast<uint32_t>(bitmap.size()));
  append(column.payload, bitmap);
  append(column.payload, *inner);
  return column;
}

std::optional<TransformOutput> typed_encode(ByteSpan column_data) {
  if (column_data.empty()) return std::nullopt;
  const uint64_t column_count = count_segments(column_data, COLUMN_SEPARATOR);
  // The count must fit the u16 in the stream header.
  if (column_count > MAX_TYPED_COLUMNS) return std::nullopt;
  const std::vector<ColumnSchema> schemas = infer_schema(column_data);
  // Each column needs its own schema entry.
  if (schemas.size() != column_count) return std::nullopt;

  const Bytes header = serialize_schema(schemas);
  TransformOutput result;
  put_u16(result.data, static_cast<uint16_t>(column_count));
  put_u32(result.data, static_cast<uint32_t>(header.size()));
  append(result.data, header);
  const std::vector<ByteSpan> columns = collect_columns(column_data);
  for (size_t c = 0; c < columns.size(); ++c) {
    const ColumnValueList values = collect_values(columns[c]);
    // Value counts and value lengths are stored as u32.
    if (!fits_u32(values.size())) return std::nullopt;
    // A value cannot be longer than its column, so the per-value length check runs only when the
    // column itself exceeds u32.
    if (columns[c].size() > std::numeric_limits<uint32_t>::max() &&
        std::any_of(values.begin(), values.end(), [](ByteSpan v) { return !fits_u32(v.size()); })) {
      return std::nullopt;
    }
    const TypedColumn typed = encode_column(schemas[c], values);
    if (!fits_u32(typed.payload.size())) return std::nullopt;
    result.data.push_back(typed.encoding);
    put_u32(result.data, static_cast<uint32_t>(typed.payload.size()));
    append(result.data, typed.payload);
    // The stream must stay strictly shorter than the input. Checking after each column gives up as
    // early as possible.
    if (result.data.size() >= column_data.size()) return std::nullopt;
  }
  return result;
}

Result<Bytes> typed_decode(ByteSpan typed_stream, uint64_t output_budget) {
  // This fallback copies the stream as it stands, within the budget.
  const auto unchanged = [&] { return copy_within_budget(typed_stream, output_budget); };
  if (typed_stream.size() < STREAM_HEADER_SIZE) return unchanged();
  Reader reader(typed_stream);
  const uint16_t column_count = *reader.read_u16();
  const uint32_t header_length = *reader.read_u32();
  const std::optional<ByteSpan> header = reader.take(header_length);
  if (!header || parse_schema(*header).size() != column_count) return unchanged();
  // A valid header with zero columns decodes to empty output.
  if (column_count == 0) return Bytes{};

  // Every block must lie within the stream before anything is decoded.
  std::vector<ColumnBlock> blocks;
  // Each block needs at least 5 bytes (id and length), so a large count in a short stream cannot
  // force a large reservation.
  blocks.reserve(std::min<size_t>(column_count, reader.remaining() / 5));
  for (size_t c = 0; c < column_count; ++c) {
    const std::optional<uint8_t> encoding = reader.read_u8();
    const std::optional<uint32_t> length = reader.read_u32();
    if (!encoding || !length) return unchanged();
    const std::optional<ByteSpan> payload = reader.take(*length);
    if (!payload) return unchanged();
    blocks.push_back({*encoding, *payload});
  }

  BoundedOutput out(output_budget, uint64_t{2} * typed_stream.size());
  for (size_t c = 0; c < blocks.size(); ++c) {
    ColumnSink sink(out);
    const ByteSpan payload = blocks[c].payload;
    // Nullable blocks get the remaining budget, so InnerValues can refuse early.
    std::optional<bool> fits = blocks[c].encoding == ENCODING_NULLABLE
                                   ? decode_nullable(payload, sink, output_budget - out.size())
                                   : decode_value_block(blocks[c].encoding, payload, sink, std::nullopt);
    // Raw blocks and unknown ids are read as values joined by VALUE_SEPARATOR.
    if (!fits) fits = decode_raw(payload, sink);  // ENCODING_RAW and unknown ids
    if (!*fits) return output_budget_exceeded();
    // The separator goes between columns, not after the last one.
    if (c + 1 < blocks.size() && !out.push(COLUMN_SEPARATOR)) return output_budget_exceeded();
  }
  return out.take();
}

}  // namespace qlv
