/*
 * Reads quoted ISO-8601 date-times into UTC microseconds and prints them back.
 * read_written_timestamp takes every field exactly as written, without range checks.
 * parse_iso_timestamp turns the date into a day count with days_from_civil and subtracts the
 * offset to reach UTC. is_canonical_iso_timestamp adds the range rules under which
 * format_iso_timestamp reproduces the text byte for byte. format_iso_timestamp adds the offset
 * back and rebuilds the civil date in 400-year eras counted from 0000-03-01.
 */
#include "format/iso_timestamp.h"

namespace qlv {

namespace {

constexpr int64_t MICROS_PER_SECOND = 1'000'000;
constexpr int64_t SECONDS_PER_DAY = 86'400;
constexpr int64_t MICROS_PER_DAY = SECONDS_PER_DAY * MICROS_PER_SECOND;
// Day number of 1970-01-01 counted from 0000-03-01.
constexpr int64_t EPOCH_DAY_FROM_MARCH_0000 = 719'468;
// The opening quote, the 19 characters of YYYY-MM-DDTHH:MM:SS and the closing quote make 1 + 19 +
// 1 = 21. Position 20 is the first byte after the seconds.
constexpr size_t MIN_TIMESTAMP_LENGTH = 21;
constexpr size_t FRACTION_POSITION = 20;
constexpr unsigned MAX_FRACTION_DIGITS = 6;

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// Reads raw bytes without checking them, so callers first confirm that both are digits.
int64_t two_digits(ByteSpan v, size_t pos) { return (v[pos] - '0') * 10 + (v[pos + 1] - '0'); }

// Rounds toward negative infinity, unlike plain division: floor_div(-1, 4) is -1 where -1 / 4 is
// 0. This matters when year 0000 with a month up to February makes y negative.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int64_t days_in_month(int64_t year, int64_t month) {
  static constexpr int64_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Expects month in 1..12; is_canonical_iso_timestamp checks that range before it calls here.
  return month == 2 && is_leap_year(year) ? 29 : lengths[month - 1];
}

// Every field of an accepted text as written, before any range check.
struct WrittenTimestamp {
  int64_t year, month, day, hour, minute, second;
  bool has_fraction = false;
  size_t fraction_digit_count = 0;  // the full count, not reduced modulo 256
  int64_t fraction_micros = 0;
  uint8_t kind = TZ_NONE;
  bool negative_offset = false;
  int64_t offset_hours = 0;
  int64_t offset_minutes = 0;

  int64_t offset() const {
    const int64_t minutes = offset_hours * 60 + offset_minutes;
    return negative_offset ? -minutes : minutes;
  }
};

std::optional<WrittenTimestamp> read_written_timestamp(ByteSpan v) {
  if (!has_iso_date_time_prefix(v)) return std::nullopt;
  WrittenTimestamp t;
  // Four digits as two pairs: "2024" gives 20 x 100 + 24.
  t.year = two_digits(v, 1) * 100 + two_digits(v, 3);
  t.month = two_digits(v, 6);
  t.day = two_digits(v, 9);
  t.hour = two_digits(v, 12);
  t.minute = two_digits(v, 15);
  t.second = two_digits(v, 18);

  // The prefix check guarantees at least 21 bytes, so end is at least 20 and the scan below stays
  // inside the text.
  const size_t end = v.size() - 1;  // the closing quote
  size_t pos = FRACTION_POSITION;
  if (pos < end && v[pos] == '.') {
    t.has_fraction = true;
    ++pos;
    int64_t value = 0;
    while (pos < end && is_digit(v[pos])) {
      // Only the first six digits enter the value; later ones are only counted. ".1234567" gives
      // 123456 µs with a count of 7.
      if (t.fraction_digit_count < MAX_FRACTION_DIGITS) value = value * 10 + (v[pos] - '0');
      ++t.fraction_digit_count;
      ++pos;
    }
    // Scales a short fraction up to microseconds: ".5" reads 5, then times 10^5 gives 500000.
    for (size_t n = t.fraction_digit_count; n < MAX_FRACTION_DIGITS; ++n) value *= 10;
    t.fraction_micros = value;
  }
  if (pos == end) return t;
  if (v[pos] == 'Z') {
    t.kind = TZ_UTC;
    ++pos;
  } else if (v[pos] == '+' || v[pos] == '-') {
    // An offset needs all six bytes +HH:MM before the closing quote, which also keeps pos + 5
    // below end.
    if (end - pos < 6 || !is_digit(v[pos + 1]) || !is_digit(v[pos + 2]) || v[pos + 3] != ':' ||
        !is_digit(v[pos + 4]) || !is_digit(v[pos + 5])) {
      return std::nullopt;
    }
    t.kind = TZ_OFFSET;
    t.negative_offset = v[pos] == '-';
    t.offset_hours = two_digits(v, pos + 1);
    t.offset_minutes = two_digits(v, pos + 4);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any byte left between the zone and the closing quote rejects the text.
  if (pos != end) return std::nullopt;
  return t;
}

}  // namespace

bool has_iso_date_time_prefix(ByteSpan v) {
  if (v.size() < MIN_TIMESTAMP_LENGTH || v.front() != '"' || v.back() != '"') return false;
  static constexpr char pattern[] = "\"DDDD-DD-DDTDD:DD:DD";
  for (size_t i = 1; i < FRACTION_POSITION; ++i) {
    if (pattern[i] == 'D' ? !is_digit(v[i]) : v[i] != static_cast<uint8_t>(pattern[i])) return false;
  }
  return true;
}

std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // The year is counted from March, so a leap day falls at its end. m runs 0..11 from March, and
  // (153 m + 2) / 5 gives the days before month m: 0 for March, 31 for April. For 1970-01-01: y =
  // 1969, m = 10, and 718685 + 492 - 19 + 4 + 306 + 0 - 719468 = 0.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t m = month <= 2 ? month + 9 : month - 3;
  return 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + (153 * m + 2) / 5 + day - 1 -
         EPOCH_DAY_FROM_MARCH_0000;
}

std::optional<IsoTimestamp> parse_iso_timestamp(ByteSpan value) {
  const std::optional<WrittenTimestamp> t = read_written_timestamp(value);
  if (!t) return std::nullopt;
  const std::optional<int64_t> days = days_from_civil(t->year, t->month, t->day);
  if (!days) return std::nullopt;
  // Four-digit years and two-digit fields keep every term far inside 64 bits.
  IsoTimestamp result;
  // Two-digit fields give at most 99 x 60 + 99 = 6039 minutes, which fits int16.
  result.offset = static_cast<int16_t>(t->offset());
  result.kind = t->kind;
  result.fraction_digits = static_cast<uint8_t>(t->fraction_digit_count);
  // Subtracting the offset turns local time into UTC: 12:00 at +02:00 (offset 120) becomes 10:00.
  result.microseconds =
      (*days * SECONDS_PER_DAY + t->hour * 3600 + (t->minute - result.offset) * 60 + t->second) * MICROS_PER_SECOND +
      t->fraction_micros;
  return result;
}

bool is_canonical_iso_timestamp(ByteSpan value) {
  const std::optional<WrittenTimestamp> t = read_written_timestamp(value);
  if (!t || t->year < 1970 || t->month < 1 || t->month > 12 || t->day < 1 ||
      t->day > days_in_month(t->year, t->month)) {
    return false;
  }
  if (t->hour > 23 || t->minute > 59 || t->second > 59) return false;
  if (t->has_fraction && (t->fraction_digit_count < 1 || t->fraction_digit_count > MAX_FRACTION_DIGITS)) return false;
  // -00:00 is rejected because format_iso_timestamp prints a zero offset with '+'.
  if (t->kind == TZ_OFFSET && (t->offset_minutes > 59 || (t->negative_offset && t->offset() == 0))) return false;
  return true;
}

void append_padded_decimal(Bytes& out, uint64_t number, unsigned width) {
  char digits[20];
  unsigned count = 0;
  // A do-while loop, so that zero still writes one digit.
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  for (unsigned i = count; i < width; ++i) out.push_back('0');
  while (count > 0) out.push_back(static_cast<uint8_t>(digits[--count]));
}

void format_iso_timestamp(Bytes& out, int64_t microseconds, int16_t offset, uint8_t kind, uint8_t fraction_digits) {
  // Wrapping arithmetic: damaged data may hold any instant.
  int64_t local = static_cast<int64_t>(static_cast<uint64_t>(microseconds) +
                                       static_cast<uint64_t>(int64_t{offset} * 60 * MICROS_PER_SECOND));
  if (local < 0) local = 0;

  // Civil date from a day count, counted in 400-year eras from 0000-03-01.
  const int64_t z = local / MICROS_PER_DAY + EPOCH_DAY_FROM_MARCH_0000;
  const int64_t era = z / 146'097;
  const int64_t day_of_era = z - era * 146'097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // 0 is March; values 10 and 11 are January and February of the following year, hence the + 1 on
  // the year below.
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  // local is not negative here, so the remainder is 0..86399.
  const int64_t second_of_day = (local / MICROS_PER_SECOND) % SECONDS_PER_DAY;
  out.push_back('"');
  append_padded_decimal(out, static_cast<uint64_t>(year), 4);
  out.push_back('-');
  append_padded_decimal(out, static_cast<uint64_t>(month), 2);
  out.push_back('-');
  append_padded_decimal(out, static_cast<uint64_t>(day), 2);
  out.push_back('T');
  append_padded_decimal(out, static_cast<uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_padded_decimal(out, static_cast<uint64_t>(second_of_day % 3600 / 60), 2);
  out.push_back(':');
  append_padded_decimal(out, static_cast<uint64_t>(second_of_day % 60), 2);

  const unsigned digits = fraction_digits < MAX_FRACTION_DIGITS ? fraction_digits : MAX_FRACTION_DIGITS;
  if (digits > 0) {
    uint64_t divisor = 1;
    // Drops the unwanted precision. With 3 digits the divisor is 1000, so 123456 µs prints "123"
    // and 5000 µs prints "005".
    for (unsigned i = digits; i < MAX_FRACTION_DIGITS; ++i) divisor *= 10;
    out.push_back('.');
    append_padded_decimal(out, static_cast<uint64_t>(local % MICROS_PER_SECOND) / divisor, digits);
  }

  if (kind == TZ_UTC) {
    out.push_back('Z');
  } else if (kind == TZ_OFFSET) {
    // The negation is done in int64, so even the lowest int16 offset turns positive.
    const int64_t magnitude = offset < 0 ? -int64_t{offset} : int64_t{offset};
    out.push_back(offset < 0 ? '-' : '+');
    append_padded_decimal(out, static_cast<uint64_t>(magnitude / 60), 2);
    out.push_back(':');
    append_padded_decimal(out, static_cast<uint64_t>(magnitude % 60), 2);
  }
  out.push_back('"');
}

}  // namespace qlv
