// Schema inference over column data: every value is classed by its bytes
// alone (no unescaping, no decoding) and the classes of a column decide its
// type in a fixed order of tests. The schema header written at the head of
// the typed stream lists one entry per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace qlv {

enum class ValueClass : uint8_t {
  Null = 0,
  Boolean = 1,
  Integer = 2,
  Float = 3,
  IsoTimestamp = 4,
  EpochSeconds = 5,
  EpochMillis = 6,
  Uuid = 7,
  String = 8,
};

struct ClassifiedValue {
  ValueClass value_class = ValueClass::String;
  int64_t value = 0;  // the parsed integer for Integer, EpochSeconds and EpochMillis
};

enum class TimestampFormat : uint8_t { Iso8601 = 0, EpochSeconds = 1, EpochMillis = 2 };

enum class ColumnType : uint8_t { Integer = 0, Float, Boolean, Timestamp, Uuid, Enum, String, Null };

struct ColumnSchema {
  ColumnType type = ColumnType::String;
  bool nullable = false;  // always false for Null
  int64_t min = 0;        // Integer only
  int64_t max = 0;
  TimestampFormat timestamp_format = TimestampFormat::Iso8601;  // Timestamp only
  uint16_t distinct_count = 0;                                  // Enum only

  bool operator==(const ColumnSchema&) const = default;
};

// 257 or more distinct values make an all-string column String, not Enum.
inline constexpr size_t MAX_ENUM_DISTINCT = 256;

enum SchemaCode : uint8_t {
  SCHEMA_NULL = 0,
  SCHEMA_INTEGER = 1,  // payload: minimum and maximum, i64 LE each
  SCHEMA_FLOAT = 2,
  SCHEMA_BOOLEAN = 3,
  SCHEMA_TIMESTAMP_ISO = 4,  // the timestamp codes are 4 + TimestampFormat
  SCHEMA_TIMESTAMP_SECONDS = 5,
  SCHEMA_TIMESTAMP_MILLIS = 6,
  SCHEMA_UUID = 7,
  SCHEMA_ENUM = 8,  // payload: distinct count, u16 LE
  SCHEMA_STRING = 9,
};

// The epoch ranges of 2000-01-01T00:00:00Z to 2100-01-01T00:00:00Z.
inline constexpr int64_t EPOCH_SECONDS_MIN = 946'684'800;
inline constexpr int64_t EPOCH_SECONDS_MAX = 4'102'444'800;
inline constexpr int64_t EPOCH_MILLIS_MIN = 946'684'800'000;
inline constexpr int64_t EPOCH_MILLIS_MAX = 4'102'444'800'000;

// A value of at least 2 bytes with a quote byte first and last.
inline bool is_quoted(ByteSpan value) { return value.size() >= 2 && value.front() == '"' && value.back() == '"'; }

// The JSON null literal, as values hold it.
inline constexpr std::string_view NULL_TEXT = "null";

// Exactly the 4 bytes null.
inline bool is_null_value(ByteSpan value) {
  return value.size() == 4 && value[0] == 'n' && value[1] == 'u' && value[2] == 'l' && value[3] == 'l';
}

// An optional sign and one or more ASCII digits whose value fits 64 bits;
// nothing for anything else, overflow included.
std::optional<int64_t> parse_i64(ByteSpan text);

ClassifiedValue classify_value(ByteSpan value);

// One schema per column of the column data; the empty list for empty data.
std::vector<ColumnSchema> infer_schema(ByteSpan column_data);

// Column count u16 LE, then per column its code, a flag byte (1 when
// nullable) and the code's payload. Takes at most 65,535 schemas.
Bytes serialize_schema(const std::vector<ColumnSchema>& schemas);

// Reads up to the stored count of entries, stopping at the first entry that
// does not fit; codes 10 to 255 read as String.
std::vector<ColumnSchema> parse_schema(ByteSpan header);

}  // namespace qlv
