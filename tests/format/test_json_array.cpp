/*
 * Tests the JSON array transform and its place in the transform chain. json_array_encode picks the
 * array of template-sharing objects with the most rows; the values go into the data, split by a
 * one-byte separator, and the prefix, suffix, template pieces and separators go into the metadata.
 * json_array_decode rebuilds the text, returns the data unchanged when the metadata does not fit
 * it, and keeps to an output budget. find_object_end, the array choice and
 * split_array_object_template are each checked against a direct reference walk. Pipeline tests
 * apply the chain, pass the record list through its wire form and undo it, checking which
 * transforms were kept.
 */
#include "format/json_array.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "codec/container.h"
#include "format/json_scan.h"
#include "format/nested_flatten.h"
#include "format/pipeline.h"
#include "test_files.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

std::string text_of(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

// Puts separator only between copies, never before the first or after the last; a count of 0 gives
// an empty string.
std::string repeat_joined(const std::string& item, int count, const std::string& separator = ",") {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? separator : "") + item;
  return out;
}

// "[{"a":0},{"a":1},...]" with the given number of objects.
std::string digit_objects(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ",{\"a\":" : "{\"a\":") + std::to_string(i % 10) + "}";
  return out + "]";
}

// Kinds come out in record order, the order in which the transforms were applied.
std::vector<uint8_t> kinds_of(const TransformRecords& records) {
  std::vector<uint8_t> kinds;
  for (const TransformRecord& r : records) kinds.push_back(r.kind);
  return kinds;
}

// apply_transforms, the record list on the wire and back, and the inverse walk.
Bytes round_trip(const Bytes& input, Mode mode, std::vector<uint8_t>* kinds = nullptr) {
  // Records the kinds before undoing, so callers can check which transforms were kept; a failed
  // undo is recorded by EXPECT and yields empty bytes.
  TransformedData applied = apply_transforms(input, FORMAT_JSON, mode);
  if (kinds) *kinds = kinds_of(applied.records);
  Result<Bytes> back = test::undo_through_wire(applied, input.size());
  EXPECT_TRUE(back.ok());
  return back.ok() ? *back : Bytes{};
}

// Each row has one single-digit value, so the data is just the ten digits with a 01 byte between
// each pair. The metadata opens with the form byte and the u32 row count 10.
TEST(JsonArrayEncode, TenDigitObjectsGiveTheUniformForm) {
  const Bytes input = bytes_of(digit_objects(10));
  // 81 bytes: two brackets, ten seven-byte objects and nine commas.
  ASSERT_EQ(input.size(), 81u);
  std::optional<TransformOutput> out = json_array_encode(input);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(to_hex(out->data), "30 01 31 01 32 01 33 01 34 01 35 01 36 01 37 01 38 01 39");
  EXPECT_EQ(to_hex(out->metadata), to_hex(hex("01 0A 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 05 00 "
                                              "7B 22 61 22 3A 01 00 7D 01 01 00 2C")));
  Result<Bytes> back = json_array_decode(out->data, out->metadata, input.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, input);
}

struct DeclineCase {
  std::string name;
  std::string input;
};

// The cases cover too few rows, a size test that five rows fail, and a string left open after the
// array. They also cover raw 0x00 or 0x01 bytes, an element that is not an object, a missing or
// wrong closing bracket, a trailing comma, and templates differing in one space. The length cases
// sit at the u16 fields: 65,535 values would need 65,536 pieces, and a piece of 65,536 key bytes
// or a separator of 65,536 bytes cannot have its length stored.
TEST(JsonArrayEncode, Declines) {
  const std::string ten = digit_objects(10);
  const std::vector<DeclineCase> cases = {
      {"empty input", ""},
      {"five objects fail the size test", digit_objects(5)},
      {"four objects are too few", digit_objects(4)},
      {"unclosed string after the array", ten + " \"tail"},
      {"quote as the last byte", ten + "\""},
      {"raw 0x01 in an object", "[{\"a\":\"\x01\"}," + repeat_joined("{\"a\":\"x\"}", 9) + "]"},
      {"raw 0x00 in an object", std::string("[{\"a\":\"\0\"},", 11) + repeat_joined("{\"a\":\"x\"}", 9) + "]"},
      {"an element that is not an object", "[" + repeat_joined("{\"a\":1}", 9) + ",3]"},
      {"array not closed", "[" + repeat_joined("{\"a\":1}", 9)},
      {"array closed by a brace", "[" + repeat_joined("{\"a\":1}", 9) + "}"},
      {"trailing comma in the array", "[" + repeat_joined("{\"a\":1}", 9) + ",]"},
      {"templates differ", "[{\"a\": 1}," + repeat_joined("{\"a\":1}", 9) + "]"},
      {"an empty object", "[{}," + repeat_joined("{\"a\":1}", 9) + "]"},
      {"no array", "{\"a\":1}"},
      {"array of arrays", "[" + repeat_joined("[1]", 9) + "]"},
      {"too many values per object",
       "[" + repeat_joined("{" + [] {
         std::string members;
         for (int k = 0; k < 65535; ++k) members += (k ? ",\"" : "\"") + std::to_string(k) + "\":1";
         return members;
       }() + "}", 5) + "]"},
      {"piece too long", "[" + repeat_joined("{\"" + std::string(65536, 'k') + "\":1}", 5) + "]"},
      {"separator too long", "[" + repeat_joined("{\"a\":1}", 20, "," + std::string(65535, ' ')) + "]"},
  };
  for (const DeclineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(json_array_encode(bytes_of(c.input)).has_value());
  }
}

// Rows and prefix of the uniform form name the array that was chosen.
struct ChoiceCase {
  std::string name;
  std::string input;
  uint32_t rows;
  std::string prefix;
  std::string suffix;
  uint8_t separator_form;
};

// More rows wins, and of two equal arrays the earlier is kept. An array nested inside elements can
// win, and then the prefix takes in the outer text up to it. An outer array with more rows beats
// its inner ones, and brackets inside strings are skipped. Whitespace inside the brackets goes
// into the prefix and suffix, and separators that vary force the listed form.
TEST(JsonArrayEncode, ChoosesTheLargestArray) {
  const std::string six = "[" + repeat_joined("{\"a\":1}", 6) + "]";
  const std::string seven = "[" + repeat_joined("{\"b\":2}", 7) + "]";
  const std::string nested = "[" + repeat_joined("{\"x\":" + seven + "}", 5) + "]";
  const std::vector<ChoiceCase> cases = {
      {"text around the array", "{\"data\":" + six + ",\"n\":5}", 6, "{\"data\":[", "],\"n\":5}", SEPARATORS_SHARED},
      {"the earlier of two equal arrays", "{\"p\":" + six + ",\"q\":" + repeat_joined("{\"c\":3}", 1) + six + "}",
       6, "{\"p\":[", "],\"q\":{\"c\":3}" + six + "}", SEPARATORS_SHARED},
      {"a larger array nested in an element", nested, 7, "[{\"x\":[", "]}," + repeat_joined("{\"x\":" + seven + "}", 4) + "]",
       SEPARATORS_SHARED},
      {"an outer array with more objects", "[" + repeat_joined("{\"x\":" + six + "}", 8) + "]", 8, "[", "]",
       SEPARATORS_SHARED},
      {"brackets inside strings are text", "[\"[{\\\"\"," + six + "]", 6, "[\"[{\\\"\",[", "]]", SEPARATORS_SHARED},
      {"whitespace after the bracket",
       "[ \n" + repeat_joined("{\"alpha\":1}", 9, ", ") + ",\n  {\"alpha\":1} ]", 10, "[ \n", " ]",
       SEPARATORS_LISTED},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = bytes_of(c.input);
    std::optional<TransformOutput> out = json_array_encode(input);
    ASSERT_TRUE(out.has_value());
    const Bytes& m = out->metadata;
    EXPECT_EQ(m[0], COLUMNAR_UNIFORM);
    EXPECT_EQ(load_u32(m.data() + 1), c.rows);
    const uint32_t prefix_length = load_u32(m.data() + 7);
    EXPECT_EQ(text_of(ByteSpan(m).subspan(11, prefix_length)), c.prefix);
    const uint32_t suffix_length = load_u32(m.data() + 11 + prefix_length);
    EXPECT_EQ(text_of(ByteSpan(m).subspan(15 + prefix_length, suffix_length)), c.suffix);
    Result<Bytes> back = json_array_decode(out->data, m, input.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(text_of(*back), c.input);
  }
}

TEST(JsonArrayEncode, SeparatorForms) {
  const std::string object = "{\"a\":\"some value\"}";
  const std::string shared = "[" + repeat_joined(object, 10) + "]";
  std::optional<TransformOutput> out = json_array_encode(bytes_of(shared));
  ASSERT_TRUE(out.has_value());
  // The shared form ends the metadata with form byte 01, a u16 length of 1 and the comma.
  EXPECT_EQ(to_hex(ByteSpan(out->metadata).last(4)), "01 01 00 2C");

  const std::string mixed = "[" + object + "," + object + ", " + object + ",\n  " + repeat_joined(object, 7) + "]";
  out = json_array_encode(bytes_of(mixed));
  ASSERT_TRUE(out.has_value());
  // Listed: nine separators, each a u16 length and its bytes, after form byte 0.
  const std::string listed = "00 01 00 2C 02 00 2C 20 04 00 2C 0A 20 20" + std::string(6, ' ') +
                             [] {
                               std::string s;
                               for (int i = 0; i < 6; ++i) s += " 01 00 2C";
                               return s;
                             }();
  EXPECT_EQ(to_hex(ByteSpan(out->metadata).last(hex(listed).size())), to_hex(hex(listed)));
  Result<Bytes> back = json_array_decode(out->data, out->metadata, mixed.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(text_of(*back), mixed);
}

struct ObjectEndCase {
  std::string name;
  std::string text;
  size_t pos;
  std::optional<size_t> end;
};

// The result is one past the closing brace. Inside an object only braces count, and inside an
// array only brackets count, with each element object walked whole. A brace or bracket left open
// at the end returns the text size, as if found. An unclosed string, a start that is not a brace,
// or a start past the end returns nothing.
TEST(FindObjectEnd, Cases) {
  const std::vector<ObjectEndCase> cases = {
      {"flat", R"({"a":1} )", 0, 7},
      {"brace in a string", R"({"a":"}"})", 0, 9},
      {"escaped quote", R"({"a":"\"}"})", 0, 11},
      {"nested objects", R"({"a":{"b":{}}}x)", 0, 14},
      {"stray brace inside an array", R"({"a":[}],"b":1})", 0, 15},
      {"bracket inside an element object", R"({"a":[{]}]})", 0, 11},
      {"element object left open", R"({"a":[{"b":1]})", 0, 14},
      {"open at the end counts as found", R"({"a":[1,2)", 0, 9},
      {"lone brace", "{", 0, 1},
      {"from an inner brace", R"([{"a":1},{"b":2}])", 9, 16},
      {"unclosed string", R"({"a)", 0, std::nullopt},
      {"quote as last byte", R"({"a":")", 0, std::nullopt},
      {"unclosed string inside an array", R"({"a":["x)", 0, std::nullopt},
      {"not a brace", R"([{"a":1}])", 0, std::nullopt},
      {"past the end", "{}", 2, std::nullopt},
  };
  for (const ObjectEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_object_end(as_span(c.text), c.pos), c.end);
  }
}

// The recursive definition, kept here to check the explicit-stack walk.
std::optional<size_t> reference_object_end(ByteSpan text, size_t pos) {
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  int depth = 1;
  size_t i = pos + 1;
  // A brace as the last byte counts as running to the end.
  if (i >= text.size()) return text.size();
  while (i < text.size()) {
    const uint8_t b = text[i];
    if (b == '"') {
      std::optional<size_t> q = find_closing_quote(text, i);
      if (!q) return std::nullopt;
      // The index stops on the closing quote, and the shared check below then moves past it.
      i = *q;
    } else if (b == '{') {
      ++depth;
    } else if (b == '}') {
      --depth;
    } else if (b == '[') {
      int array_depth = 1;
      ++i;
      while (i < text.size()) {
        const uint8_t a = text[i];
        if (a == '"') {
          std::optional<size_t> q = find_closing_quote(text, i);
          if (!q) return std::nullopt;
          i = *q + 1;
        } else if (a == '{') {
          std::optional<size_t> end = reference_object_end(text, i);
          if (!end) return std::nullopt;
          i = *end;
        } else if (a == '[') {
          ++array_depth;
          ++i;
        } else if (a == ']') {
          ++i;
          if (--array_depth == 0) break;
        } else {
          ++i;
        }
      }
      // An array left open makes the object run to the end of the text.
      if (array_depth > 0) return text.size();
      // The index steps back one byte so the shared end check below sees the array's closing
      // bracket as the current byte.
      --i;  // the array's last byte
    }
    // Reaching the last byte while still open returns the text size: running off the end is
    // treated as found.
    if (i + 1 >= text.size()) return text.size();
    if (depth <= 0) return i + 1;
    ++i;
  }
  return text.size();
}

// Random texts over the structural bytes, the backslash and filler bytes. Every start position is
// compared, including positions not on a brace, which must give nothing from both.
TEST(FindObjectEnd, MatchesTheRecursiveDefinition) {
  std::mt19937_64 rng(0x0B1EC7);
  static const char alphabet[] = {'{', '}', '[', ']', '"', '\\', 'a', ',', ':'};
  for (int i = 0; i < 20000; ++i) {
    std::string text = "{";
    for (size_t n = rng() % 30; n > 0; --n) text.push_back(alphabet[rng() % sizeof alphabet]);
    for (size_t pos = 0; pos < text.size(); ++pos) {
      ASSERT_EQ(find_object_end(as_span(text), pos), reference_object_end(as_span(text), pos)) << text << " @" << pos;
    }
  }
}

// Too deep for the recursive reference, so only the result is checked. Position 6 is the second
// object, which ends two bytes before the end, just before the outermost "]}". Dropping the final
// brace leaves the outer object open, so it runs to the text size.
TEST(FindObjectEnd, MillionLevelsDeep) {
  const size_t levels = 1000000;
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += "{\"a\":[";
  text += "1";
  for (size_t i = 0; i < levels; ++i) text += "]}";
  EXPECT_EQ(find_object_end(as_span(text), 0), text.size());
  EXPECT_EQ(find_object_end(as_span(text), 6), text.size() - 2);
  text.resize(text.size() - 1);  // the outermost object left open
  EXPECT_EQ(find_object_end(as_span(text), 0), text.size());
}

// The array choice as first written: every candidate walks its objects
// afresh. Rows and prefix length of the chosen array; nothing for none.
std::optional<std::pair<size_t, size_t>> reference_choice(ByteSpan input) {
  std::optional<std::pair<size_t, size_t>> chosen;
  size_t i = 0;
  while (i < input.size()) {
    if (input[i] == '"') {
      std::optional<size_t> q = find_closing_quote(input, i);
      if (!q) return std::nullopt;
      i = *q + 1;
      continue;
    }
    if (input[i] != '[' || i + 1 == input.size()) {
      ++i;
      continue;
    }
    const size_t first = skip_whitespace(input, i + 1);
    if (first >= input.size()) break;
    // Scanning resumes at the first object rather than after the array, so arrays nested inside
    // its elements are candidates too.
    i = first;
    if (input[first] != '{') continue;
    size_t rows = 0;
    size_t start = first;
    for (;;) {
      std::optional<size_t> end = find_object_end(input, start);
      // An object that runs to the end of the input ends the walk without counting as a row.
      if (!end || *end >= input.size()) break;
      ++rows;
      const size_t next = skip_whitespace(input, *end);
      if (next >= input.size()) break;
      if (input[next] == ']') {
        // The strict comparison keeps the earlier of two arrays with equal rows. The first
        // object's offset is also the prefix length, since the prefix runs up to it.
        if (rows >= MIN_ARRAY_OBJECTS && (!chosen || rows > chosen->first)) chosen = {{rows, first}};
        break;
      }
      if (input[next] != ',') break;
      start = skip_whitespace(input, next + 1);
      if (start >= input.size() || input[start] != '{') break;
    }
  }
  return chosen;
}

// Nested arrays of objects that all share one template, cut anywhere.
std::string nested_document(std::mt19937_64& rng, int depth) {
  auto below = [&](uint64_t n) { return rng() % n; };
  std::string out = "[";
  for (uint64_t n = below(9), i = 0; i < n; ++i) {
    out += i ? (below(4) ? "," : " ,\n ") : "";
    out += "{\"kkkkkkkkkk\":";
    switch (depth > 4 ? below(2) : below(5)) {
      case 0: out += std::to_string(below(1000)); break;
      case 1: out += below(2) ? "\"[{]}\\\"\"" : "[1,{\"x\":}]"; break;
      case 2: out += "{\"kkkkkkkkkk\":" + nested_document(rng, depth + 1) + "}"; break;
      default: out += nested_document(rng, depth + 1);
    }
    out += "}";
  }
  return out + "]";
}

TEST(JsonArrayEncode, ChoiceMatchesAWalkPerCandidate) {
  std::mt19937_64 rng(0xC401CE);
  int applied = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string text = nested_document(rng, 0);
    // A third of the documents are cut at a random length, zero included.
    if (rng() % 3 == 0) text.resize(rng() % (text.size() + 1));
    const Bytes input = bytes_of(text);
    std::optional<std::pair<size_t, size_t>> expected = reference_choice(input);
    std::optional<TransformOutput> out = json_array_encode(input);
    ASSERT_EQ(out.has_value(), expected.has_value()) << text;
    if (!out) continue;
    ++applied;
    // The encoder's row count and prefix length must match the reference choice.
    EXPECT_EQ(load_u32(out->metadata.data() + 1), expected->first) << text;
    EXPECT_EQ(load_u32(out->metadata.data() + 7), expected->second) << text;
  }
  // At least 250 applied cases keep a run that rarely chose an array from passing with little
  // checked.
  EXPECT_GT(applied, 250);
}

struct CutCase {
  std::string name;
  std::string text;
  std::vector<std::string> pieces;  // empty: nothing
  std::vector<std::string> values;
};

// Pieces are all text between values: keys, colons, spacing, commas, and surrounding whitespace in
// the first and last piece. There is always one more piece than values. Nested objects and arrays
// are one value each. No template comes back for an empty object, a key without a colon, a value
// running to the end, an empty or doubled value, or an unclosed string.
TEST(SplitArrayObjectTemplate, Cases) {
  const std::vector<CutCase> cases = {
      {"flat", R"({"a":1,"b":"x"})", {R"({"a":)", R"(,"b":)", "}"}, {"1", "\"x\""}},
      {"space after the colon", R"({"a": 1})", {R"({"a": )", "}"}, {"1"}},
      {"leading whitespace", R"( {"a":1 } )", {R"( {"a":)", " } "}, {"1"}},
      {"trailing comma", R"({"a":1,})", {R"({"a":)", ",}"}, {"1"}},
      {"object value whole", R"({"a":{"b":[1,{"c":"]"}]}})", {R"({"a":)", "}"}, {R"({"b":[1,{"c":"]"}]})"}},
      {"array value with a stray brace", R"({"a":[1,}],"b":2})", {R"({"a":)", R"(,"b":)", "}"}, {"[1,}]", "2"}},
      {"array value with an element object", R"({"a":[{"x":"]"}]})", {R"({"a":)", "}"}, {R"([{"x":"]"}])"}},
      {"escaped key", R"({"a\"":true})", {R"({"a\"":)", "}"}, {"true"}},
      {"empty object", "{}", {}, {}},
      {"brace only", "{", {}, {}},
      {"not an object", "[1]", {}, {}},
      {"key without colon", R"({"a"})", {}, {}},
      {"value runs to the end", R"({"a":1)", {}, {}},
      {"array value runs to the end", R"({"a":[1})", {}, {}},
      {"empty scalar", R"({"a":,"b":1})", {}, {}},
      {"two values", R"({"a":1 2})", {}, {}},
      {"unclosed string value", R"({"a":"x})", {}, {}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ObjectTemplate> cut = split_array_object_template(as_span(c.text));
    ASSERT_EQ(cut.has_value(), !c.pieces.empty());
    if (!cut) continue;
    std::vector<std::string> pieces;
    std::vector<std::string> values;
    for (const Bytes& p : cut->pieces) pieces.push_back(text_of(p));
    for (const Bytes& v : cut->values) values.push_back(text_of(v));
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(values, c.values);
  }
}

// Array elements and NDJSON lines share one object grammar and differ only
// in where a nested value ends: an element's arrays pass over their element
// objects whole and its objects end where find_object_end says, a line's
// values count their own bracket kind only. Texts on which the two part.
TEST(SplitArrayObjectTemplate, DiffersFromLinesOnlyInNestedValueEnds) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> element_values;  // empty: nothing
    std::vector<std::string> line_values;
  };
  const std::vector<Case> cases = {
      {"bracket inside an element object", R"({"a":[{ ] }],"b":1})", {"[{ ] }]", "1"}, {"[{ ]"}},
      {"brace inside a nested array", R"({"a":{"b":[ } ]}})", {R"({"b":[ } ]})"}, {}},
      {"well-formed nesting", R"({"a":[{"x":"]"}],"b":{"c":[1]}})", {R"([{"x":"]"}])", R"({"c":[1]})"},
       {R"([{"x":"]"}])", R"({"c":[1]})"}},
      {"array open at the end", R"({"a":[1)", {}, {}},
  };
  // An empty vector stands for no template. This causes no ambiguity, since an object with no
  // values gives no template.
  auto values_of = [](const std::optional<ObjectTemplate>& cut) {
    std::vector<std::string> values;
    if (cut) {
      for (const Bytes& v : cut->values) values.push_back(text_of(v));
    }
    return values;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(values_of(split_array_object_template(as_span(c.text))), c.element_values);
    EXPECT_EQ(values_of(split_object_template(as_span(c.text))), c.line_values);
  }
}

struct DecodeCase {
  std::string name;
  std::string data;      // hex
  std::string metadata;  // hex
  std::string expected;  // hex; the data when the metadata does not fit
};

TEST(JsonArrayDecode, ShapesThatLeaveTheDataUnchanged) {
  // Two rows of one column: "[", "]", pieces "<" and ">", shared ",".
  const std::string data = "31 01 32";
  // Layout: form 01, u32 rows 2, u16 columns 1, u32 prefix length and prefix, u32 suffix length
  // and suffix. Then come a u16 piece count and each piece as a u16 length and its bytes. Last is
  // a separator form byte: 0 lists each separator with a u16 length, anything else gives one
  // shared separator.
  const std::string good = "01 02 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 01 00 3C 01 00 3E 01 01 00 2C";
  const std::vector<DecodeCase> cases = {
      {"well formed", data, good, "5B 3C 31 3E 2C 3C 32 3E 5D"},
      {"bytes after the separator block", data, good + " FF FF", "5B 3C 31 3E 2C 3C 32 3E 5D"},
      {"any form byte but 0 is shared", data,
       "01 02 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 01 00 3C 01 00 3E 07 01 00 2C",
       "5B 3C 31 3E 2C 3C 32 3E 5D"},
      {"listed separators", data,
       "01 02 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 01 00 3C 01 00 3E 00 02 00 2C 20",
       "5B 3C 31 3E 2C 20 3C 32 3E 5D"},
      {"one empty value", "", "01 01 00 00 00 01 00 00 00 00 00 00 00 00 00 02 00 01 00 3C 01 00 3E 01 00 00",
       "3C 3E"},
      {"empty metadata", data, "", data},
      {"first byte 3", data, "03" + good.substr(2), data},
      {"grouped form, too short", data, "02 00 00 00", data},
      {"grouped form", data, "02" + good.substr(2), data},
      {"shorter than 11 bytes", data, "01 02 00 00 00 01 00 01 00 00", data},
      {"rows 0", data, "01 00 00 00 00 01 00" + good.substr(20), data},
      {"columns 0", data, "01 02 00 00 00 00 00" + good.substr(20), data},
      {"prefix runs past the end", data, "01 02 00 00 00 01 00 FF 00 00 00 5B", data},
      {"suffix runs past the end", data, "01 02 00 00 00 01 00 01 00 00 00 5B 09 00 00 00 5D", data},
      {"piece count not columns + 1", data,
       "01 02 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 03 00 01 00 3C 01 00 3E 01 00 3E 01 01 00 2C", data},
      {"piece runs past the end", data, "01 02 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 01 00 3C 05 00 3E",
       data},
      {"no form byte", data, "01 02 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 01 00 3C 01 00 3E", data},
      {"shared separator runs past the end", data,
       "01 02 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 01 00 3C 01 00 3E 01 02 00 2C", data},
      {"listed separators missing", data,
       "01 02 00 00 00 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 01 00 3C 01 00 3E 00", data},
      {"a column too many", "31 01 32 00 33 01 34", good, "31 01 32 00 33 01 34"},
      {"a value too few", "31", good, "31"},
      {"a value too many", "31 01 32 01 33", good, "31 01 32 01 33"},
      {"huge row count, few bytes", data,
       "01 FF FF FF FF 01 00 01 00 00 00 5B 01 00 00 00 5D 02 00 01 00 3C 01 00 3E 00 01 00 2C", data},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every shape decodes without error. Metadata that is short, has a zero count, overruns, names
    // another form, or disagrees with the value count returns the data as it is. Bytes after the
    // separator block are ignored.
    Result<Bytes> got = json_array_decode(hex(c.data), hex(c.metadata), 1000);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(to_hex(*got), to_hex(hex(c.expected)));
  }
}

// Metadata: 1000 rows, one column, empty prefix, suffix and two pieces, and a shared separator of
// 60,000 bytes.
TEST(JsonArrayDecode, StaysWithinItsBudget) {
  // A one-byte data of 1000 empty rows with a 60,000-byte shared separator
  // would grow 60 MB; the budget stops it.
  Bytes metadata = hex("01 E8 03 00 00 01 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 01 60 EA");
  metadata.resize(metadata.size() + 60000, ' ');
  // 999 separator bytes split the data into 1000 empty values.
  const Bytes data(999, VALUE_SEPARATOR);
  Result<Bytes> got = json_array_decode(data, metadata, 1 << 20);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  // The output is exactly 999 × 60,000 separator bytes, and a budget of that size passes, so the
  // limit is inclusive. Data returned unchanged still counts: ten bytes fail a budget of nine.
  EXPECT_TRUE(json_array_decode(data, metadata, 60000ull * 999).ok());
  EXPECT_FALSE(json_array_decode(Bytes(10, 'x'), {}, 9).ok());
}

TEST(JsonArrayDecode, MutatedMetadataNeverBreaksIt) {
  std::mt19937_64 rng(0xDEC0DE);
  const std::string input = R"({"items":[)" + repeat_joined(R"({"id":1,"tags":["a","b"],"p":{"x":1}})", 12, ", ") + "]}";
  std::optional<TransformOutput> out = json_array_encode(bytes_of(input));
  ASSERT_TRUE(out.has_value());
  const uint64_t budget = 4096;
  for (int i = 0; i < 30000; ++i) {
    Bytes metadata = out->metadata;
    // One to four random byte overwrites, and a quarter of the time a truncation as well, which
    // may reach zero length.
    for (uint64_t n = rng() % 4 + 1; n > 0; --n) metadata[rng() % metadata.size()] = static_cast<uint8_t>(rng());
    if (rng() % 4 == 0) metadata.resize(rng() % (metadata.size() + 1));
    Bytes data = out->data;
    // A third of the time one data byte is replaced with 0, 1 or 2.
    if (rng() % 3 == 0) data[rng() % data.size()] = static_cast<uint8_t>(rng() % 3);
    Result<Bytes> got = json_array_decode(data, metadata, budget);
    if (got.ok()) {
      EXPECT_LE(got->size(), budget);
    } else {
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
    }
  }
}

// Rows of a uniform array whose flattening cannot be kept.
struct NoFlatteningCase {
  std::string name;
  std::vector<std::string> nested_values;
};

TEST(JsonArrayPipeline, FlatteningIsKeptOnlyWhenItRebuildsTheArray) {
  auto array = [](const std::vector<std::string>& nested) {
    std::string out = "[";
    for (size_t i = 0; i < nested.size(); ++i) {
      out += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(1000 + i) + R"(,"p":)" + nested[i] + "}";
    }
    return out + "]";
  };
  std::vector<uint8_t> kinds;
  const Bytes kept = bytes_of(array({R"({"x":1,"y":2})", R"({"x":3,"y":4})", "null", R"({"x":5})",
                                     R"({"x":6,"y":7})", R"({"x":8,"y":9})"}));
  // A nested column that has a null and a row without "y" still flattens and rebuilds exactly.
  EXPECT_EQ(round_trip(kept, MODE_MAX, &kinds), kept);
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], TRANSFORM_JSON_ARRAY);
  EXPECT_EQ(kinds[1], TRANSFORM_NESTED_FLATTENING);

  std::vector<std::string> sparse;  // every row a key of its own: 2000 x 2000 cells
  for (int r = 0; r < 2000; ++r) sparse.push_back("{\"k" + std::to_string(r) + "\":1}");
  std::string wide = "{";  // 65,535 keys and the id column: 65,536 segments
  for (int k = 0; k < 65535; ++k) wide += (k ? ",\"" : "\"") + std::to_string(k) + "\":1";
  wide += "}";
  const std::vector<NoFlatteningCase> cases = {
      {"key order", {R"({"x":1,"y":2})", R"({"y":3,"x":4})", R"({"x":5,"y":6})", R"({"x":7,"y":8})",
                     R"({"x":9,"y":0})"}},
      {"duplicate keys", {R"({"x":1,"x":2})", R"({"x":3,"x":4})", R"({"x":5,"x":6})", R"({"x":7,"x":8})",
                          R"({"x":9,"x":0})"}},
      {"spacing", {R"({"x": 1})", R"({"x":2})", R"({"x":3})", R"({"x":4})", R"({"x":5})"}},
      {"all values null", {R"({"x":null})", R"({"x":2})", R"({"x":3})", R"({"x":4})", R"({"x":5})"}},
      {"65,536 segments", {wide, wide, wide, wide, wide}},
      {"flattening would outgrow its bound", sparse},
  };
  for (const NoFlatteningCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = bytes_of(array(c.nested_values));
    EXPECT_EQ(round_trip(input, MODE_MAX, &kinds), input);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds[0], TRANSFORM_JSON_ARRAY);
    // Each case must still round trip through the array transform alone.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), TRANSFORM_NESTED_FLATTENING), 0);
  }
}

TEST(JsonArrayPipeline, ChainsOfRealisticDocuments) {
  // Unique values: no dictionary pays.
  std::string plain = "[";
  // Repeated values: the value dictionary pays.
  std::string repeated = "[\n";
  // A nested address object with unique values, and one with repeated values.
  std::string nested = "{\"users\": [";
  std::string nested_repeated = "[";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i * 7919 % 100003);
    plain += (i ? "," : "") + std::string(R"({"id":)") + n + R"(,"hash":"h)" + n + "x" + n + R"("})";
    repeated += (i ? ",\n" : "") + std::string(R"(  {"status": ")") + (i % 3 ? "active" : "inactive") +
                R"(", "region": "eu-west-)" + std::to_string(i % 2) + "\"}";
    nested += (i ? ", " : "") + std::string(R"({"name":"user)") + n + R"(","address":{"street":")" + n +
              R"( Main St","zip":")" + n + R"("}})";
    nested_repeated += (i ? "," : "") + std::string(R"({"event":"click","geo":{"country":")") +
                       (i % 4 ? "DE" : "FR") + R"(","city":")" + (i % 4 ? "Berlin" : "Paris") + R"("}})";
  }
  plain += "]";
  repeated += "\n]\n";
  nested += "], \"count\": 40}";
  nested_repeated += "]";
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {plain, {TRANSFORM_JSON_ARRAY}},
      {repeated, {TRANSFORM_JSON_ARRAY, TRANSFORM_VALUE_DICTIONARY}},
      {nested, {TRANSFORM_JSON_ARRAY, TRANSFORM_NESTED_FLATTENING}},
      {nested_repeated, {TRANSFORM_JSON_ARRAY, TRANSFORM_NESTED_FLATTENING, TRANSFORM_VALUE_DICTIONARY}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    const Bytes input = bytes_of(text);
    for (Mode mode : {MODE_MAX, MODE_BALANCED}) {
      std::vector<uint8_t> kinds;
      EXPECT_EQ(round_trip(input, mode, &kinds), input);
      // The exact kind list must match in both max and balanced modes: each later transform is
      // kept only where the test expects it to pay.
      EXPECT_EQ(kinds, expected);
    }
  }
}

TEST(JsonArrayPipeline, MillionLevelNestingRoundTrips) {
  const size_t levels = 1000000;
  std::string deep_array;  // {"a":[{"a":[ ... 1 ... ]}]}
  std::string deep_object;  // {"a":{"a": ... 1 ... }}
  std::string open_arrays;  // [{"a":[{"a":[ ... never closed
  for (size_t i = 0; i < levels; ++i) {
    deep_array += "{\"a\":[";
    deep_object += "{\"a\":";
    open_arrays += "[{\"a\":";
  }
  deep_array += "1";
  deep_object += "1";
  for (size_t i = 0; i < levels; ++i) {
    deep_array += "]}";
    deep_object += "}";
  }
  // Whether the array transform applies, and then whether it is flattened.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"[" + deep_array + "," + repeat_joined("{\"a\":1}", 9) + "]", true, false},
      {"[" + deep_object + "," + repeat_joined("{\"a\":{\"a\":1}}", 9) + "]", true, true},
      {open_arrays, false, false},
      {"[" + std::string(levels, '[') + std::string(levels, ']') + "]", false, false},
  };
  // Every document must round trip at a million levels. The array transform applies when the nine
  // shallow rows set a template, and flattening follows only for nested objects. Open arrays and
  // bare brackets get no array transform.
  for (const auto& [text, array, flattened] : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    const Bytes input = bytes_of(text);
    std::vector<uint8_t> kinds;
    EXPECT_EQ(round_trip(input, MODE_MAX, &kinds), input);
    EXPECT_EQ(!kinds.empty() && kinds[0] == TRANSFORM_JSON_ARRAY, array);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), TRANSFORM_NESTED_FLATTENING), flattened ? 1 : 0);
  }
}

// Arrays of objects with a shared template and varied values.
class RandomArrays {
 public:
  explicit RandomArrays(uint64_t seed) : rng_(seed) {}

  // n must be positive; every caller passes a nonzero size.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string scalar() {
    static const std::vector<std::string> values = {
        "1.0", "1e5", "-0", "0", "-12.5E-3", "true", "false", "null", "123456789012345678901234567890",
        R"("")", R"("plain")", R"("esc \" \\ \/ \n \u00e9")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
        R"("]}[{,:")", R"("tab	in")"};
    return values[below(values.size())];
  }

  std::string value(int depth) {
    // Beyond depth 2 every value is a scalar, which bounds the recursion of object_with.
    switch (depth > 2 ? 0 : below(6)) {
      case 0:
      case 1:
      case 2: return scalar();
      case 3: return "[" + scalar() + ", " + scalar() + "]";
      case 4: return "null";
      default: return object_with({"k", "v"}, depth + 1);
    }
  }

  std::string object_with(const std::vector<std::string>& keys, int depth) {
    std::string out = "{";
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? ",\"" : "\"") + keys[i] + "\":" + value(depth);
    return out + "}";
  }

  // A nested column value: an object of the column's keys (some left out)
  // or null.
  std::string nested(const std::vector<std::string>& keys) {
    // One nested value in six is null. Each other key is kept with chance seven in eight, and the
    // first key is used if none is kept, so the object is never empty.
    if (below(6) == 0) return "null";
    std::vector<std::string> present;
    for (const std::string& k : keys) {
      if (below(8) > 0) present.push_back(k);
    }
    if (present.empty()) present.push_back(keys[0]);
    return object_with(present, 1);
  }

  std::string document() {
    // From 5 to 44 rows. A quarter of the documents put a space after the "id" colon, and a third
    // wrap the array in an object. A tenth of separators carry a newline, and a tenth of the
    // documents are cut anywhere.
    const size_t rows = 5 + below(40);
    const bool spaced = below(4) == 0;
    std::string out = below(3) == 0 ? "{\"data\": [" : "[";
    for (size_t r = 0; r < rows; ++r) {
      if (r > 0) out += below(10) == 0 ? ",\n " : ",";
      out += std::string("{\"id\":") + (spaced ? " " : "") + value(1) + ",\"name\":" + scalar() +
             ",\"geo\":" + nested({"lat", "lon", "tz"}) + "}";
    }
    out += below(3) == 0 ? "], \"n\": 1}" : "]";
    if (below(10) == 0) out.resize(below(out.size()));  // cut anywhere
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(JsonArrayPipeline, RandomArraysRoundTripInEveryMode) {
  RandomArrays random(0xA77A);
  int arrays = 0;
  int flattened = 0;
  for (int i = 0; i < 400; ++i) {
    const Bytes input = bytes_of(random.document());
    for (Mode mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
      SCOPED_TRACE("document " + std::to_string(i) + " mode " + std::to_string(mode));
      std::vector<uint8_t> kinds;
      ASSERT_EQ(round_trip(input, mode, &kinds), input);
      if (mode == MODE_MAX && !kinds.empty() && kinds[0] == TRANSFORM_JSON_ARRAY) ++arrays;
      if (mode == MODE_MAX) flattened += static_cast<int>(std::count(kinds.begin(), kinds.end(), 15));
    }
  }
  // Lower bounds that keep the test from passing while rarely reaching the transform or
  // flattening.
  EXPECT_GT(arrays, 100);  // the documents do reach the transform
  EXPECT_GT(flattened, 20);
}

TEST(JsonArrayPipeline, MutatedRecordsNeverBreakTheInverseWalk) {
  RandomArrays random(0x15);
  std::mt19937_64 rng(0x7E57);
  const uint64_t budget = 8192;
  int walks = 0;
  for (int i = 0; i < 300; ++i) {
    const Bytes input = bytes_of(random.document());
    TransformedData applied = apply_transforms(input, FORMAT_JSON, MODE_MAX);
    if (applied.records.empty()) continue;
    const Bytes wire = serialize_transform_records(applied.records);
    for (int m = 0; m < 40; ++m) {
      Bytes mutated = wire;
      // One to three bit flips, never in the first byte. Only mutated lists that still parse are
      // walked back, and each walk must stay within the budget or fail with InvalidData.
      for (uint64_t n = rng() % 3 + 1; n > 0; --n) mutated[1 + rng() % (mutated.size() - 1)] ^= 1u << (rng() % 8);
      Result<TransformRecords> records = parse_transform_records(mutated);
      if (!records.ok()) continue;
      ++walks;
      Result<Bytes> back = reverse_transforms(applied.data, *records, budget);
      if (back.ok()) {
        EXPECT_LE(back->size(), budget);
      } else {
        EXPECT_EQ(back.error().kind, ErrorKind::InvalidData);
      }
    }
  }
  // At least 1000 parsed mutations must be walked, so parsing that rejected almost every change
  // cannot leave the walk untested.
  EXPECT_GT(walks, 1000);
}

void expect_json_files_round_trip(const std::vector<std::filesystem::path>& files) {
  int json_files = 0;
  for (const std::filesystem::path& path : files) {
    // Only .json files are read. At least one must be found, or the test fails rather than passing
    // over an empty folder.
    if (path.extension() != ".json") continue;
    const Bytes input = test::read_file(path);
    for (Mode mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
      SCOPED_TRACE(path.filename().string() + " mode " + std::to_string(mode));
      ASSERT_EQ(round_trip(input, mode), input);
    }
    ++json_files;
  }
  EXPECT_GT(json_files, 0);
}

TEST(JsonArrayPipeline, FixtureJsonFilesRoundTrip) { expect_json_files_round_trip(test::json_files_in(test::fixture_dir())); }

TEST(JsonArrayPipeline, CorpusJsonFilesRoundTrip) {
  const test::Corpus corpus = test::find_corpus();
  // The corpus is optional: without it the test is skipped with the reason given.
  if (!corpus.found()) GTEST_SKIP() << corpus.skip_reason;
  expect_json_files_round_trip(test::json_files_in(corpus.dir));
}

}  // namespace
}  // namespace qlv
