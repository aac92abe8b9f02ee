/*
 * Classifies each value from its raw bytes and derives one column type from the set of classes a
 * column holds, then writes or reads the schema header. infer_schema splits the data with
 * collect_columns and collect_values; infer_column runs classify_value on every value, ORs one bit
 * per class into a mask, and tests that mask against allowed sets in a fixed order, so the first
 * match wins. Integer-like values also track a minimum and maximum, which are kept only when the
 * column ends up Integer. serialize_schema and parse_schema mirror each other: a code, a flag
 * byte, and a payload only for Integer and Enum.
 */
#include "format/schema.h"

#include <string_view>
#include <unordered_set>

#include "format/iso_timestamp.h"
#include "format/json_scan.h"
#include "util/reader.h"

namespace qlv {

namespace {

// classify_value takes the subspan from byte 20 without the closing quote, so 21 bytes is the
// least length that cannot underflow; a 21-byte value leaves an empty tail.
constexpr size_t MIN_TIMESTAMP_LENGTH = 21;
// The quote at index 0, 36 characters in 8-4-4-4-12 groups, then the closing quote.
constexpr size_t UUID_TEXT_LENGTH = 38;  // with its quotes

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

bool is_hex_digit(uint8_t b) { return is_digit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }

bool equals(ByteSpan value, std::string_view word) {
  return value.size() == word.size() && std::equal(value.begin(), value.end(), word.begin());
}

// Only a leading minus is allowed, so "+5" fails here, is not a float either (no dot or exponent),
// and classes as String even though parse_i64 would accept it. A lone "-" is false.
bool has_integer_form(ByteSpan v) {
  const size_t start = !v.empty() && v[0] == '-' ? 1 : 0;
  if (v.size() <= start) return false;
  for (size_t i = start; i < v.size(); ++i) {
    if (!is_digit(v[i])) return false;
  }
  return true;
}

// Optional sign; digits with at most one `.` and at least one digit; an
// optional exponent with its own sign and digits. Needs `.`, `e` or `E`.
bool is_decimal_float(ByteSpan v) {
  // Worked cases: "1.5", ".5", "5." and "1e5" pass; "1" fails (no dot, no exponent), "." fails (no
  // digit), "1e" and "1e+" fail (no exponent digits).
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  size_t digits = 0;
  size_t dots = 0;
  for (; i < v.size() && (is_digit(v[i]) || v[i] == '.'); ++i) {
    if (v[i] == '.') {
      if (++dots > 1) return false;
    } else {
      ++digits;
    }
  }
  if (digits == 0) return false;
  bool exponent = false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    const size_t exponent_start = i;
    while (i < v.size() && is_digit(v[i])) ++i;
    if (i == exponent_start) return false;
  }
  return i == v.size() && (dots == 1 || exponent);
}

// The tail after the seconds: an optional fraction with at least one digit,
// then an optional zone, Z or a sign with HH:MM.
bool is_timestamp_tail(ByteSpan tail) {
  // Example: ".123+05:30" passes (fraction, then a six-byte zone); "." fails because the fraction
  // has no digit; "+0530" fails its length test.
  size_t i = 0;
  if (i < tail.size() && tail[i] == '.') {
    const size_t digits_start = ++i;
    while (i < tail.size() && is_digit(tail[i])) ++i;
    if (i == digits_start) return false;
  }
  if (i == tail.size()) return true;
  if (tail[i] == 'Z') return i + 1 == tail.size();
  if (tail[i] != '+' && tail[i] != '-') return false;
  // The length test of 6 also keeps the reads up to tail[i + 5] in bounds.
  return tail.size() - i == 6 && is_digit(tail[i + 1]) && is_digit(tail[i + 2]) && tail[i + 3] == ':' &&
         is_digit(tail[i + 4]) && is_digit(tail[i + 5]);
}

bool is_uuid_text(ByteSpan v) {
  // The size test runs first, so front and back are never read on an empty span.
  if (v.size() != UUID_TEXT_LENGTH || v.front() != '"' || v.back() != '"') return false;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // With the opening quote at index 0, hyphens at 9, 14, 19 and 24 split the groups; hex digits
    // of either case are accepted.
    const bool hyphen_position = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen_position ? v[i] != '-' : !is_hex_digit(v[i])) return false;
  }
  return true;
}

// One bit per class; all nine classes fit in 32 bits. infer_column never sets the Null bit.
uint32_t class_bit(ValueClass c) { return 1u << static_cast<unsigned>(c); }

// True when every class in `seen` is among `allowed`.
bool only(uint32_t seen, std::initializer_list<ValueClass> allowed) {
  uint32_t mask = 0;
  for (ValueClass c : allowed) mask |= class_bit(c);
  // An empty `seen` passes every test, which is why infer_column handles seen == 0 before any
  // call.
  return (seen & ~mask) == 0;
}

// Distinct count of an all-string column, stopping once it exceeds the
// enumeration limit.
size_t count_distinct_up_to_enum_limit(const std::vector<ByteSpan>& values) {
  // The keys view bytes of the caller's values without copying. Null values are not counted.
  // Stopping at 257 is enough for the caller to tell the column exceeds the limit.
  std::unordered_set<std::string_view> distinct;
  for (ByteSpan v : values) {
    if (is_null_value(v)) continue;
    distinct.emplace(reinterpret_cast<const char*>(v.data()), v.size());
    if (distinct.size() > MAX_ENUM_DISTINCT) break;
  }
  return distinct.size();
}

ColumnSchema infer_column(const std::vector<ByteSpan>& values) {
  ColumnSchema schema;
  uint32_t seen = 0;
  // These extremes are read only for an Integer column, and that type needs at least one Integer
  // or epoch value, so by then both have been updated.
  int64_t min = INT64_MAX;
  int64_t max = INT64_MIN;
  for (ByteSpan v : values) {
    const ClassifiedValue c = classify_value(v);
    if (c.value_class == ValueClass::Null) {
      schema.nullable = true;
      continue;
    }
    seen |= class_bit(c.value_class);
    if (c.value_class == ValueClass::Integer || c.value_class == ValueClass::EpochSeconds ||
        c.value_class == ValueClass::EpochMillis) {
      min = std::min(min, c.value);
      max = std::max(max, c.value);
    }
  }
  using enum ValueClass;
  auto set_timestamp = [&](TimestampFormat format) {
    schema.type = ColumnType::Timestamp;
    schema.timestamp_format = format;
  };
  // A column of only nulls (or no values) is Null, and its nullable flag is cleared even though
  // nulls were seen.
  if (seen == 0) {
    schema.type = ColumnType::Null;
    schema.nullable = false;
  } else if (only(seen, {Boolean})) {
    schema.type = ColumnType::Boolean;
  } else if (only(seen, {Integer})) {
    schema.type = ColumnType::Integer;
  } else if (only(seen, {Integer, Float})) {
    schema.type = ColumnType::Float;
  } else if (only(seen, {IsoTimestamp})) {
    set_timestamp(TimestampFormat::Iso8601);
  } else if (only(seen, {EpochSeconds})) {
    set_timestamp(TimestampFormat::EpochSeconds);
  } else if (only(seen, {EpochSeconds, EpochMillis})) {  // all millis, or a mix of both
    set_timestamp(TimestampFormat::EpochMillis);
  } else if (only(seen, {Integer, EpochSeconds, EpochMillis})) {
    schema.type = ColumnType::Integer;
  } else if (only(seen, {Uuid})) {
    schema.type = ColumnType::Uuid;
  } else if (only(seen, {String})) {
    const size_t distinct = count_distinct_up_to_enum_limit(values);
    // At most 256 distinct values, so the count fits the u16 field.
    if (distinct <= MAX_ENUM_DISTINCT) {
      schema.type = ColumnType::Enum;
      schema.distinct_count = static_cast<uint16_t>(distinct);
    } else {
      schema.type = ColumnType::String;
    }
  } else {
    schema.type = ColumnType::String;
  }
  if (schema.type == ColumnType::Integer) {
    schema.min = min;
    schema.max = max;
  }
  return schema;
}

uint8_t schema_code(const ColumnSchema& schema) {
  switch (schema.type) {
    case ColumnType::Null: return SCHEMA_NULL;
    case ColumnType::Integer: return SCHEMA_INTEGER;
    case ColumnType::Float: return SCHEMA_FLOAT;
    case ColumnType::Boolean: return SCHEMA_BOOLEAN;
    // Example: EpochMillis (2) gives code 4 + 2 = 6.
    case ColumnType::Timestamp: return static_cast<uint8_t>(SCHEMA_TIMESTAMP_ISO + static_cast<uint8_t>(schema.timestamp_format));
    case ColumnType::Uuid: return SCHEMA_UUID;
    case ColumnType::Enum: return SCHEMA_ENUM;
    case ColumnType::String: return SCHEMA_STRING;
  }
  // Reached only for a type value outside the enumerators.
  return SCHEMA_STRING;
}

}  // namespace

std::optional<int64_t> parse_i64(ByteSpan text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulate the magnitude unsigned; a negative number may reach 2^63.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const uint64_t digit = text[i] - '0';
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

ClassifiedValue classify_value(ByteSpan v) {
  using enum ValueClass;
  if (v.empty()) return {String};
  if (is_null_value(v)) return {Null};
  if (equals(v, "true") || equals(v, "false")) return {Boolean};
  // A digit string too large for 64 bits fails parse_i64, then is_decimal_float (no dot or
  // exponent) and the quote test, so it ends as String.
  if (has_integer_form(v)) {
    if (const std::optional<int64_t> parsed = parse_i64(v)) {
      const int64_t n = *parsed;
      // Only non-negative values can be epochs. The two ranges do not overlap: 1700000000 is
      // EpochSeconds, 1700000000000 is EpochMillis, 42 is Integer.
      if (n < 0) return {Integer, n};
      if (n >= EPOCH_MILLIS_MIN && n <= EPOCH_MILLIS_MAX) return {EpochMillis, n};
      if (n >= EPOCH_SECONDS_MIN && n <= EPOCH_SECONDS_MAX) return {EpochSeconds, n};
      return {Integer, n};
    }
  }
  if (is_decimal_float(v)) return {Float};
  if (!is_quoted(v) || v.size() < MIN_TIMESTAMP_LENGTH) return {String};
  if (has_iso_date_time_prefix(v)) {
    // The bytes from index 20 up to, not including, the closing quote.
    const ByteSpan tail = v.subspan(20, v.size() - 21);
    if (tail.size() == 1 && tail[0] == '.') return {String};
    if (is_timestamp_tail(tail)) return {IsoTimestamp};
  }
  // Quoted text that is not a timestamp is still tested as a UUID.
  if (is_uuid_text(v)) return {Uuid};
  return {String};
}

std::vector<ColumnSchema> infer_schema(ByteSpan column_data) {
  std::vector<ColumnSchema> schemas;
  // Empty data returns at once without calling collect_columns.
  if (column_data.empty()) return schemas;
  const std::vector<ByteSpan> columns = collect_columns(column_data);
  schemas.reserve(columns.size());
  for (ByteSpan column : columns) schemas.push_back(infer_column(collect_values(column)));
  return schemas;
}

Bytes serialize_schema(const std::vector<ColumnSchema>& schemas) {
  Bytes out;
  put_u16(out, static_cast<uint16_t>(schemas.size()));
  for (const ColumnSchema& schema : schemas) {
    out.push_back(schema_code(schema));
    // A Null column always writes flag 0, matching its cleared nullable.
    out.push_back(schema.type != ColumnType::Null && schema.nullable ? 1 : 0);
    if (schema.type == ColumnType::Integer) {
      put_u64(out, static_cast<uint64_t>(schema.min));
      put_u64(out, static_cast<uint64_t>(schema.max));
    } else if (schema.type == ColumnType::Enum) {
      put_u16(out, schema.distinct_count);
    }
  }
  return out;
}

std::vector<ColumnSchema> parse_schema(ByteSpan header) {
  std::vector<ColumnSchema> schemas;
  Reader reader(header);
  const std::optional<uint16_t> count = reader.read_u16();
  if (!count) return schemas;
  // Every entry takes at least 2 bytes, so the reserve is capped by what remains: a stored count
  // of 65535 with 10 bytes left reserves 5.
  schemas.reserve(std::min<size_t>(*count, reader.remaining() / 2));
  while (schemas.size() < *count) {
    // A truncated entry ends the list; the entries read so far are returned.
    if (!reader.fits(2)) break;
    const uint8_t code = *reader.read_u8();
    const uint8_t flags = *reader.read_u8();
    ColumnSchema schema;
    // Only bit 0 of the flags is read; the other bits are ignored.
    schema.nullable = (flags & 1) != 0;
    switch (code) {
      case SCHEMA_NULL:
        schema.type = ColumnType::Null;
        schema.nullable = false;
        break;
      case SCHEMA_INTEGER: {
        // An Integer entry missing its 16 payload bytes ends the list instead of taking a partial
        // range.
        if (!reader.fits(16)) return schemas;
        schema.type = ColumnType::Integer;
        schema.min = static_cast<int64_t>(*reader.read_u64());
        schema.max = static_cast<int64_t>(*reader.read_u64());
        break;
      }
      case SCHEMA_FLOAT: schema.type = ColumnType::Float; break;
      case SCHEMA_BOOLEAN: schema.type = ColumnType::Boolean; break;
      case SCHEMA_TIMESTAMP_ISO:
      case SCHEMA_TIMESTAMP_SECONDS:
      case SCHEMA_TIMESTAMP_MILLIS:
        schema.type = ColumnType::Timestamp;
        schema.timestamp_format = static_cast<TimestampFormat>(code - SCHEMA_TIMESTAMP_ISO);
        break;
      case SCHEMA_UUID: schema.type = ColumnType::Uuid; break;
      case SCHEMA_ENUM: {
        const std::optional<uint16_t> distinct = reader.read_u16();
        if (!distinct) return schemas;
        schema.type = ColumnType::Enum;
        schema.distinct_count = *distinct;
        break;
      }
      default: schema.type = ColumnType::String; break;
    }
    schemas.push_back(schema);
  }
  return schemas;
}

}  // namespace qlv
