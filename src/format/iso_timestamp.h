// Quoted ISO-8601 date-times read into UTC microseconds and printed back.
// A fixed offset in minutes stands for a zone; no zone database is used.
// Only canonical texts are guaranteed to print back byte for byte, so the
// timestamp encoding accepts a column only when every value is canonical.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"

namespace qlv {

enum TimezoneKind : uint8_t {
  TZ_UTC = 0,     // written Z
  TZ_OFFSET = 1,  // written +HH:MM or -HH:MM
  TZ_NONE = 2,    // nothing written: read as if UTC
};

struct IsoTimestamp {
  int64_t microseconds = 0;  // the instant in UTC since 1970-01-01T00:00:00Z
  int16_t offset = 0;        // minutes east of UTC as written; 0 unless TZ_OFFSET
  uint8_t kind = TZ_NONE;
  uint8_t fraction_digits = 0;  // digits after the `.`, modulo 256
};

// True when the value is at least 21 bytes, quoted, and holds the digits and
// separators of "YYYY-MM-DDTHH:MM:SS at positions 1 to 19 (no range checks).
bool has_iso_date_time_prefix(ByteSpan value);

// Reads one quoted date-time with an optional fraction (any number of
// digits, the first six counted) and an optional zone; nothing when the
// text does not have that shape or its date is invalid.
std::optional<IsoTimestamp> parse_iso_timestamp(ByteSpan value);

// Day number of a proleptic Gregorian date counted from 1970-01-01; nothing
// unless month is 1..12 and day 1..31. A day past its month's end counts on
// into the next month.
std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day);

// True when the text parses and prints back byte for byte: the day exists
// in its month, the time is within 00:00:00..23:59:59, a fraction has 1 to 6
// digits, an offset has minutes below 60 and is not -00:00, and the written
// date-time is not before 1970-01-01T00:00:00.
bool is_canonical_iso_timestamp(ByteSpan value);

// Appends the quoted text of a timestamp. A local time before 1970 prints as
// 1970-01-01T00:00:00 and more than six fraction digits print as six: only
// damaged data can ask for either.
void format_iso_timestamp(Bytes& out, int64_t microseconds, int16_t offset, uint8_t kind, uint8_t fraction_digits);

// Appends the decimal digits of number, padded on the left with `0` to at
// least width digits.
void append_padded_decimal(Bytes& out, uint64_t number, unsigned width);

}  // namespace qlv
