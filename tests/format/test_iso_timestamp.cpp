// Quoted ISO date-times: parsing into UTC microseconds, the canonical
// texts that print back byte for byte, and the calendar arithmetic.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "format/iso_timestamp.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;

// Wraps the text in double quotes, because the parser and the canonical check take a quoted JSON
// string value; the same text without quotes is among the rejected cases.
std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Prints a parsed timestamp back through format_iso_timestamp from all four of its fields. The
// output carries its own quotes, so results are compared against in_quotes of the expected text.
std::string format_text(const IsoTimestamp& t) {
  Bytes out;
  format_iso_timestamp(out, t.microseconds, t.offset, t.kind, t.fraction_digits);
  return std::string(out.begin(), out.end());
}

// Each case fixes the UTC microseconds, the offset in minutes, the zone kind and the fraction
// digit count, then requires the text to be canonical and to print back unchanged. An offset is
// subtracted to reach UTC: 07:08:09.5+02:00 is 1,709,622,489,500,000 − 7,200,000,000 =
// 1,709,615,289,500,000. A text with no zone reads as UTC without any shift.
TEST(IsoTimestamp, ParsesAndPrintsBack) {
  struct Case {
    std::string text;
    int64_t microseconds;
    int16_t offset;
    uint8_t kind;
    uint8_t fraction_digits;
  };
  const std::vector<Case> cases = {
      {"2024-03-05T07:08:09Z", 1'709'622'489'000'000, 0, TZ_UTC, 0},
      {"2024-03-05T07:08:09.5+02:00", 1'709'615'289'500'000, 120, TZ_OFFSET, 1},
      {"2024-03-05T07:08:09.000120", 1'709'622'489'000'120, 0, TZ_NONE, 6},
      {"1970-01-01T00:00:00", 0, 0, TZ_NONE, 0},
      {"1970-01-01T00:00:00+01:00", -3'600'000'000, 60, TZ_OFFSET, 0},
      {"2000-02-29T23:59:59.999999-08:30", 951'899'399'999'999, -510, TZ_OFFSET, 6},
      {"9999-12-31T23:59:59Z", 253'402'300'799'000'000, 0, TZ_UTC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes text = bytes_of(in_quotes(c.text));
    const std::optional<IsoTimestamp> t = parse_iso_timestamp(text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->microseconds, c.microseconds);
    EXPECT_EQ(t->offset, c.offset);
    EXPECT_EQ(t->kind, c.kind);
    EXPECT_EQ(t->fraction_digits, c.fraction_digits);
    EXPECT_TRUE(is_canonical_iso_timestamp(text));
    EXPECT_EQ(format_text(*t), in_quotes(c.text));
  }
}

// These parse but are not canonical, so they would not print back as written. For example,
// 2024-02-30 gets the same day number as 2024-03-01 (see DaysFromCivil) and would print as March
// 1st. The list also covers hour 24, minute or second 60, a dot with no digits, "-00:00", offset
// minute 60 and an instant before the epoch.
TEST(IsoTimestamp, AcceptedButNotCanonical) {
  const std::vector<std::string> texts = {
      "2024-02-30T00:00:00Z",          "2023-02-29T00:00:00Z",     "1900-02-29T00:00:00Z",
      "2024-03-05T24:00:00Z",          "2024-03-05T07:60:00Z",     "2024-03-05T07:08:60Z",
      "2024-03-05T07:08:09.1234567Z",  "2024-03-05T07:08:09.Z",    "2024-03-05T07:08:09.",
      "2024-03-05T07:08:09-00:00",     "2024-03-05T07:08:09+01:60", "1969-12-31T23:59:59Z",
      "2024-04-31T00:00:00",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Bytes value = bytes_of(in_quotes(text));
    EXPECT_TRUE(parse_iso_timestamp(value).has_value());
    EXPECT_FALSE(is_canonical_iso_timestamp(value));
  }
  // Seven digits keep the first six as the fraction, and the count itself.
  const std::optional<IsoTimestamp> seven = parse_iso_timestamp(bytes_of(in_quotes("1970-01-01T00:00:00.1234567")));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->microseconds, 123456);
  EXPECT_EQ(seven->fraction_digits, 7);
}

// Each text must fail both the parser and the canonical check. The list covers a space or
// lowercase separator, an offset without a colon or with one minute digit, and bytes after the
// zone. It also covers month or day 0, day 32, month 13, missing seconds, and a missing quote at
// either end.
TEST(IsoTimestamp, RejectedTexts) {
  const std::vector<std::string> values = {
      in_quotes("2024-03-05 07:08:09Z"),  in_quotes("2024-03-05T07:08:09z"),  in_quotes("2024-03-05T07:08:09+0200"),
      in_quotes("2024-03-05t07:08:09"),   in_quotes("2024-03-05T07:08:09Z "), in_quotes("2024-03-05T07:08:09+02:00Z"),
      in_quotes("2024-00-05T07:08:09"),   in_quotes("2024-03-00T07:08:09"),   in_quotes("2024-03-32T07:08:09"),
      in_quotes("2024-13-05T07:08:09"),   in_quotes("2024-03-05T07:08"),      "2024-03-05T07:08:09Z",
      "\"2024-03-05T07:08:09Z",        in_quotes("2024-03-05T07:08:09+02:0"), in_quotes("2024-03-05T07:08:09\"Z"),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(parse_iso_timestamp(bytes_of(value)).has_value());
    EXPECT_FALSE(is_canonical_iso_timestamp(bytes_of(value)));
  }
}

// Days are counted from 1970-01-01. The result is empty only for a month outside 1..12 or a day
// outside 1..31. A day that does not exist in its month still counts on: 2024-02-30 is 19,783, the
// same as 2024-03-01. March 1st of year 0 is −719,468.
TEST(IsoTimestamp, DaysFromCivil) {
  struct Case {
    int64_t year, month, day;
    std::optional<int64_t> days;
  };
  const std::vector<Case> cases = {
      {1970, 1, 1, 0},        {2000, 3, 1, 11'017},   {2024, 3, 5, 19'787},  {1969, 12, 31, -1},
      {2000, 2, 29, 11'016},  {2024, 2, 30, 19'783},  {2024, 3, 1, 19'783},  {0, 3, 1, -719'468},
      {1970, 0, 1, {}},       {1970, 13, 1, {}},      {1970, 1, 0, {}},      {1970, 1, 32, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
  }
}

// Leading zeros pad up to the width and nothing is ever cut: 12345 at width 2 keeps all five
// digits, zero at width 0 still writes "0", and UINT64_MAX writes all twenty digits.
TEST(IsoTimestamp, AppendPaddedDecimal) {
  struct Case {
    uint64_t number;
    unsigned width;
    std::string expected;
  };
  const std::vector<Case> cases = {{0, 0, "0"}, {0, 2, "00"}, {7, 4, "0007"}, {12345, 2, "12345"},
                                   {UINT64_MAX, 1, "18446744073709551615"}};
  for (const Case& c : cases) {
    Bytes out;
    append_padded_decimal(out, c.number, c.width);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
  }
}

// Damaged data may ask for instants that the encoder never stores; they
// still print as a quoted text without undefined arithmetic.
TEST(IsoTimestamp, FormatsDamagedFieldsSafely) {
  // With no fraction digits, −1 µs prints as the epoch itself rather than 23:59:59 of the day
  // before.
  EXPECT_EQ(format_text({-1, 0, TZ_UTC, 0}), in_quotes("1970-01-01T00:00:00Z"));
  // Extreme instants and offsets, an unknown kind 7 and out-of-range digit counts must not
  // overflow. Only the enclosing quotes are checked, since the body of such a text is not fixed.
  for (const IsoTimestamp& t : {IsoTimestamp{INT64_MAX, INT16_MAX, TZ_OFFSET, 200},
                                IsoTimestamp{INT64_MIN, INT16_MIN, 7, 9}, IsoTimestamp{INT64_MIN, 1, TZ_OFFSET, 0}}) {
    const std::string text = format_text(t);
    EXPECT_EQ(text.front(), '"');
    EXPECT_EQ(text.back(), '"');
  }
  // A fraction count of nine is capped at six: 1,500,000 µs prints one second and ".500000".
  EXPECT_EQ(format_text({1'500'000, 0, TZ_NONE, 9}), in_quotes("1970-01-01T00:00:01.500000"));
}

// Every canonical text prints back byte for byte; the encoder counts on it.
TEST(IsoTimestamp, CanonicalTextsRoundTrip) {
  // The fixed seed makes every run draw the same texts. The fields deliberately overshoot their
  // ranges so that many texts are not canonical.
  std::mt19937_64 rng(0x7157);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  int canonical = 0;
  for (int i = 0; i < 20000; ++i) {
    // Years run 1960–9999, months 0–13, days 0–32, hours 0–25, minutes and seconds 0–61. Up to
    // eight fraction digits follow, and offsets can reach hour 23 and minute 61.
    std::string text = std::to_string(1960 + pick(8040)) + "-" + two(pick(14)) + "-" + two(pick(33)) + "T" +
                       two(pick(26)) + ":" + two(pick(62)) + ":" + two(pick(62));
    if (pick(2)) {
      text += ".";
      for (int d = pick(9); d > 0; --d) text += static_cast<char>('0' + pick(10));
    }
    switch (pick(4)) {
      case 0: text += "Z"; break;
      case 1: text += std::string(pick(2) ? "+" : "-") + two(pick(24)) + ":" + two(pick(62)); break;
      case 2: text += "-00:00"; break;
      default: break;
    }
    const Bytes value = bytes_of(in_quotes(text));
    // Only texts the check accepts must parse and print back byte for byte; the others are
    // skipped, not failed.
    if (!is_canonical_iso_timestamp(value)) continue;
    ++canonical;
    const std::optional<IsoTimestamp> t = parse_iso_timestamp(value);
    ASSERT_TRUE(t.has_value()) << text;
    ASSERT_EQ(format_text(*t), in_quotes(text));
  }
  // Requiring over 1000 canonical texts keeps a check that refused everything from passing without
  // testing anything.
  EXPECT_GT(canonical, 1000);
}

}  // namespace
}  // namespace qlv
