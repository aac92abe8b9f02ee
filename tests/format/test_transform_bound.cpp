// The decoder reads at most zstd_output_capacity(original size) bytes out of
// a payload, so the transform chain must never hand the coders more: the
// transformed data in every mode and, in mode "fast", the records embedded
// before it too. Checked on documents of every shape the transforms take
// and on the sparse wide objects whose flattening would multiply the data.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/container.h"
#include "format/pipeline.h"
#include "test_support.h"
#include "util/bytes.h"

namespace qlv {
namespace {

using test::bytes_of;

constexpr uint8_t KEYS = TRANSFORM_KEY_DICTIONARY;
constexpr uint8_t NDJSON = TRANSFORM_NDJSON_COLUMNAR;
constexpr uint8_t ARRAY = TRANSFORM_JSON_ARRAY;
constexpr uint8_t VALUES = TRANSFORM_VALUE_DICTIONARY;
constexpr uint8_t TYPED = TRANSFORM_TYPED_ENCODING;
constexpr uint8_t FLAT = TRANSFORM_NESTED_FLATTENING;

using Kinds = std::vector<uint8_t>;

Kinds kinds(const TransformedData& t) {
  Kinds out;
  for (const TransformRecord& r : t.records) out.push_back(r.kind);
  return out;
}

// What the embedded candidates of mode "fast" hand the coder: the metadata's
// u32 length, the metadata, the data.
uint64_t embedded_size(const TransformedData& t) {
  return 4 + serialize_transform_records(t.records).size() + t.data.size();
}

// Distinct keys as short as they come: 62 of one character, then two.
std::string short_key(size_t i) {
  static const std::string digits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string key;
  do {
    key.push_back(digits[i % digits.size()]);
    i /= digits.size();
  } while (i > 0);
  return key;
}

using Row = std::function<std::string(size_t)>;

std::string ndjson(size_t rows, const Row& row) {
  std::string out;
  for (size_t r = 0; r < rows; ++r) out += row(r) + "\n";
  return out;
}

std::string array(size_t rows, const Row& row, const std::string& separator = ",") {
  std::string out = "[";
  for (size_t r = 0; r < rows; ++r) out += (r > 0 ? separator : "") + row(r);
  return out + "]";
}

// {"a":v,"b":v,...} with `keys` distinct short keys.
std::string wide_object(size_t keys, const std::string& value) {
  std::string out = "{";
  for (size_t k = 0; k < keys; ++k) out += (k > 0 ? ",\"" : "\"") + short_key(k) + "\":" + value;
  return out + "}";
}

// One row holds every key of a nested object, the others hold null: each
// null row becomes a `null` cell in every sub-column.
Row sparse_wide_rows(size_t keys) {
  const std::string first = "{\"\":" + wide_object(keys, "0") + "}";
  return [first](size_t r) { return r == 0 ? first : std::string("{\"\":null}"); };
}

std::string uuid(size_t r) {
  char text[40];
  std::snprintf(text, sizeof text, "\"%08zx-0000-4000-8000-%012zx\"", r * 2654435761u % 0xFFFFFFFFu, r);
  return text;
}

std::string timestamp(size_t r) {
  char text[40];
  std::snprintf(text, sizeof text, "\"2024-03-%02zuT%02zu:%02zu:%02zuZ\"", 1 + r / 86400 % 28, r / 3600 % 24,
                r / 60 % 60, r % 60);
  return text;
}

// A row with a column of every type the typed encodings know.
std::string typed_row(size_t r) {
  static const char* kinds[] = {"\"red\"", "\"green\"", "\"blue\""};
  return "{\"id\":" + std::to_string(1000 + r * 7) + ",\"ok\":" + (r % 3 == 0 ? "true" : "false") +
         ",\"at\":" + timestamp(r * 17) + ",\"uuid\":" + uuid(r) + ",\"kind\":" + kinds[r % 3] +
         ",\"name\":\"user" + std::to_string(r) + "\",\"score\":" + std::to_string(r % 10) + ".5" +
         ",\"note\":" + (r % 4 == 0 ? "null" : "\"n" + std::to_string(r) + "\"") +
         ",\"count\":" + (r % 5 == 0 ? "null" : std::to_string(r)) + ",\"none\":null}";
}

// Rows of three layouts, and every eleventh fits none.
std::string layered_row(size_t r) {
  switch (r % 11 == 10 ? 3 : r % 3) {
    case 0: return "{\"type\":\"click\",\"x\":" + std::to_string(r) + ",\"y\":" + std::to_string(r * 3) + "}";
    case 1: return "{\"type\":\"view\",\"page\":\"/p/" + std::to_string(r % 9) + "\"}";
    case 2: return "{\"type\":\"buy\",\"sku\":" + std::to_string(r % 13) + ",\"qty\":1,\"price\":9.99}";
    default: return "{\"odd" + std::to_string(r) + "\":[" + std::to_string(r) + "]}";
  }
}

std::string nested_row(size_t r) {
  return "{\"id\":" + std::to_string(r) + ",\"user\":{\"name\":\"u" + std::to_string(r % 17) +
         "\",\"age\":" + std::to_string(20 + r % 50) + "},\"geo\":{\"lat\":" + std::to_string(r % 90) +
         ".25,\"lon\":-" + std::to_string(r % 180) + ".5}}";
}

// Nested objects that lack keys and are sometimes null: the descriptors
// carry an absent-key bitmap.
std::string sparse_nested_row(size_t r) {
  std::string user = r % 7 == 3 ? "null" : "{\"k" + std::to_string(r % 5) + "\":" + std::to_string(r) + "}";
  return "{\"id\":" + std::to_string(r) + ",\"user\":" + user + "}";
}

std::string deep_row(size_t r) {
  std::string value = std::to_string(r);
  for (int d = 0; d < 300; ++d) value = "{\"d\":" + value + "}";
  return "{\"id\":" + std::to_string(r) + ",\"deep\":" + value + "}";
}

std::string empty_columns_row(size_t) {
  std::string out = "{";
  for (size_t c = 0; c < 200; ++c) out += (c > 0 ? ",\"" : "\"") + short_key(c) + "\":\"\"";
  return out + "}";
}

// Objects under repeated keys but no array of objects: only the key
// dictionary applies.
std::string keyed_document(size_t entries) {
  std::string out = "{";
  for (size_t e = 0; e < entries; ++e) {
    out += (e > 0 ? ",\"" : "\"") + std::to_string(e) + "\":{\"name\":\"n" + std::to_string(e) +
           "\",\"value\":" + std::to_string(e * 3) + ",\"tags\":[\"a\",\"b\"]}";
  }
  return out + "}";
}

// One of `keys` keys per row, in turn: every row becomes a cell in each
// of the sub-columns.
Row one_key_per_row(size_t keys) {
  return [keys](size_t r) { return "{\"\":{\"" + short_key(r % keys) + "\":0}}"; };
}

struct BoundCase {
  std::string name;
  Format format;
  std::string text;
  Kinds max_kinds;  // "balanced" runs the same chain
  Kinds fast_kinds;
};

// Documents of every shape the transforms take.
std::vector<BoundCase> shape_cases() {
  const Row tiny = [](size_t r) { return "{\"a\":" + std::to_string(r % 10) + "}"; };
  const Row one_char = [](size_t r) {
    return "{\"a\":\"" + short_key(r % 62) + "\",\"b\":" + std::to_string(r % 10) + ",\"c\":\"x\"}";
  };
  const Row empty_strings = [](size_t) { return std::string("{\"a\":\"\",\"b\":\"\",\"c\":\"\"}"); };
  const Row status = [](size_t r) {
    static const char* states[] = {"processing_complete", "awaiting_confirmation", "rejected_by_review"};
    return std::string("{\"status\":\"") + states[r % 3] + "\",\"n\":" + std::to_string(r) + "}";
  };
  const Row grouped_nested = [](size_t r) {
    return r % 2 == 0 ? nested_row(r) : "{\"kind\":\"plain\",\"n\":" + std::to_string(r) + "}";
  };
  const Row unmatched = [](size_t r) {
    return "{\"f" + std::to_string(r % 400) + "\":1,\"common\":\"v\",\"g" + std::to_string(r) + "\":2}";
  };
  const Row pretty = [](size_t r) { return "{\n  \"id\": " + std::to_string(r) + ",\n  \"v\": \"x\"\n}"; };
  return {
      {"ndjson typed columns", FORMAT_NDJSON, ndjson(2000, typed_row), {NDJSON, VALUES}, {NDJSON, TYPED}},
      {"ndjson several layouts and unmatched rows", FORMAT_NDJSON, ndjson(3000, layered_row), {NDJSON}, {NDJSON}},
      {"ndjson rows that fit no group", FORMAT_NDJSON, ndjson(800, unmatched), {KEYS}, {}},
      {"ndjson nested objects", FORMAT_NDJSON, ndjson(2000, nested_row), {NDJSON, VALUES}, {NDJSON, TYPED, VALUES}},
      {"ndjson nested objects lacking keys", FORMAT_NDJSON, ndjson(3000, sparse_nested_row), {NDJSON},
       {NDJSON, TYPED}},
      {"ndjson value dictionary", FORMAT_NDJSON, ndjson(3000, status), {NDJSON, VALUES}, {NDJSON, TYPED}},
      {"ndjson many tiny rows", FORMAT_NDJSON, ndjson(20000, tiny), {NDJSON}, {NDJSON, TYPED}},
      {"ndjson one-character values", FORMAT_NDJSON, ndjson(5000, one_char), {NDJSON, VALUES}, {NDJSON, TYPED}},
      {"ndjson empty strings", FORMAT_NDJSON, ndjson(5000, empty_strings), {NDJSON, VALUES}, {NDJSON, TYPED}},
      {"ndjson many empty columns", FORMAT_NDJSON, ndjson(300, empty_columns_row), {NDJSON, VALUES},
       {NDJSON, TYPED}},
      {"ndjson deep nesting", FORMAT_NDJSON, ndjson(200, deep_row), {NDJSON}, {NDJSON}},
      // Fourteen keys in turn: flattening more than doubles the data, and
      // at this size that stays just within the capacity.
      {"ndjson one key of fourteen per row", FORMAT_NDJSON, ndjson(20000, one_key_per_row(14)), {NDJSON, VALUES},
       {NDJSON, TYPED}},
      {"array plain", FORMAT_JSON, array(3000, tiny), {ARRAY}, {ARRAY, TYPED}},
      {"array typed columns, listed separators", FORMAT_JSON, array(1500, typed_row, ",\n") + " ", {ARRAY, VALUES},
       {ARRAY, TYPED}},
      {"array pretty printed", FORMAT_JSON, array(2000, pretty, ",\n"), {ARRAY, VALUES}, {ARRAY, TYPED}},
      {"array grouped with residual objects", FORMAT_JSON, array(3000, layered_row), {ARRAY}, {ARRAY}},
      {"array nested objects", FORMAT_JSON, array(2000, nested_row), {ARRAY, FLAT, VALUES},
       {ARRAY, FLAT, TYPED, VALUES}},
      {"array grouped nested objects", FORMAT_JSON, array(2000, grouped_nested), {ARRAY}, {ARRAY}},
      {"key dictionary", FORMAT_JSON, keyed_document(3000), {KEYS}, {}},
  };
}

// Inputs whose flattening would pass the capacity: the chain runs again
// without the step that grew, and whatever still fits stays.
std::vector<BoundCase> worst_cases() {
  return {
      // A nested object whose keys all sit in one row, then null rows: each
      // null row costs ten input bytes and a `null` per key, up to the
      // flattening's own limit of 8x + 1 MiB. Under the capacity's slack
      // this multiplies the data 55 times; in mode "fast" the typed
      // encodings take it back under the capacity, so it stays.
      {"sparse wide ndjson under the slack", FORMAT_NDJSON, ndjson(383, sparse_wide_rows(548)), {},
       {NDJSON, TYPED}},
      {"sparse wide array under the slack", FORMAT_JSON, array(383, sparse_wide_rows(548)), {ARRAY, VALUES},
       {ARRAY, FLAT, TYPED}},
      // Sixteen rows of 20,000 keys: too few rows for the value dictionary
      // to shorten the sub-columns, enough to quadruple the data.
      {"sparse wide ndjson", FORMAT_NDJSON, ndjson(16, sparse_wide_rows(20000)), {}, {}},
      {"sparse wide array", FORMAT_JSON, array(16, sparse_wide_rows(20000)), {ARRAY}, {ARRAY, TYPED}},
      // Sixteen keys in turn: 2.5 times the input after the value dictionary.
      {"ndjson one key of sixteen per row", FORMAT_NDJSON, ndjson(20000, one_key_per_row(16)), {KEYS},
       {NDJSON, TYPED}},
      // Two rows: the flattened data is shorter than the input, but the
      // descriptors hold every key twice (key list and template pieces),
      // which the embedded form of mode "fast" carries in front of it.
      {"wide nested object in two rows", FORMAT_NDJSON,
       ndjson(2,
              [](size_t r) {
                return "{\"" + std::string(40, 'L') + "\":" + std::to_string(r) +
                       ",\"x\":" + (r == 0 ? wide_object(16000, "0") : "null") + "}";
              }),
       {NDJSON}, {}},
  };
}

TEST(TransformBound, EveryShapeStaysWithinTheDecoderCapacity) {
  std::vector<BoundCase> cases = shape_cases();
  for (BoundCase& c : worst_cases()) cases.push_back(std::move(c));
  for (const BoundCase& c : cases) {
    const Bytes input = bytes_of(c.text);
    const uint64_t capacity = zstd_output_capacity(input.size());
    for (Mode mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
      SCOPED_TRACE(c.name + ", mode " + std::to_string(mode));
      const TransformedData t = apply_transforms(input, c.format, mode);
      EXPECT_EQ(kinds(t), mode == MODE_FAST ? c.fast_kinds : c.max_kinds);
      EXPECT_LE(t.data.size(), capacity);
      if (mode == MODE_FAST && !t.records.empty()) {
        EXPECT_LE(embedded_size(t), capacity);
      }
      EXPECT_LE(serialize_transform_records(t.records).size(), metadata_output_capacity(input.size()));
      Result<Bytes> back = test::undo_through_wire(t, input.size());
      ASSERT_TRUE(back.ok());
      EXPECT_TRUE(*back == input);
    }
  }
}

// The context-mixing coders as a plain copy: what matters here is the
// length that the container announces, not the model.
CodecHooks copying_cm_hooks() {
  CodecHooks h = default_codec_hooks();
  h.cm_compress = [](ByteSpan in, CmMode) -> Result<Bytes> {
    return Bytes(in.begin(), in.end());
  };
  h.cm_decompress = [](ByteSpan stream, uint64_t n, CmMode) -> Result<Bytes> {
    if (n != stream.size()) return invalid_data("copied stream of another length");
    return Bytes(stream.begin(), stream.end());
  };
  return h;
}

TEST(TransformBound, ContainersOfTheWorstCasesDecode) {
  const CodecHooks hooks = copying_cm_hooks();
  for (const BoundCase& c : worst_cases()) {
    const Bytes input = bytes_of(c.text);
    for (Mode mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
      SCOPED_TRACE(c.name + ", mode " + std::to_string(mode));
      Bytes container;
      ASSERT_TRUE(compress_into(input, mode, c.format, std::nullopt, container, hooks).ok());
      Result<ContainerView> view = locate_container_parts(container);
      ASSERT_TRUE(view.ok());
      if (mode != MODE_FAST) {
        ASSERT_GE(view->payload.size(), 8u);
        EXPECT_LE(load_u64(view->payload.data()), zstd_output_capacity(input.size()));
      }
      Result<Bytes> back = decompress_container(container, hooks);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_TRUE(*back == input);
    }
  }
}

// Stand-ins around the capacity's edge: a JSON array transform and a
// flattening of a chosen length, or an NDJSON transform of a chosen length;
// no typed or value coding.
struct EdgeCase {
  std::string name;
  Format format;
  Mode mode;
  int64_t length_past_capacity;  // of the flattened or columnar data
  Kinds kinds;
};

TEST(TransformBound, ChainRunsAgainOnlyPastTheCapacity) {
  const Bytes input(40, 'x');
  const uint64_t capacity = zstd_output_capacity(input.size());
  // The embedded form's length field and record count, the array record
  // (5-byte metadata) and the flattening record (row count, segment count,
  // an empty descriptor list): 4 + 1 + (5 + 5) + (5 + 8).
  constexpr int64_t EMBEDDED_OVERHEAD = 28;
  const std::vector<EdgeCase> cases = {
      {"flattening at the capacity", FORMAT_JSON, MODE_MAX, 0, {ARRAY, FLAT}},
      {"flattening past the capacity", FORMAT_JSON, MODE_MAX, 1, {ARRAY}},
      {"flattening past the capacity, balanced", FORMAT_JSON, MODE_BALANCED, 1, {ARRAY}},
      {"embedded form at the capacity", FORMAT_JSON, MODE_FAST, -EMBEDDED_OVERHEAD, {ARRAY, FLAT}},
      {"embedded form past the capacity", FORMAT_JSON, MODE_FAST, 1 - EMBEDDED_OVERHEAD, {ARRAY}},
      {"no embedded form outside mode fast", FORMAT_JSON, MODE_MAX, 1 - EMBEDDED_OVERHEAD, {ARRAY, FLAT}},
      {"ndjson at the capacity", FORMAT_NDJSON, MODE_MAX, 0, {NDJSON}},
      {"ndjson past the capacity", FORMAT_NDJSON, MODE_MAX, 1, {KEYS}},
      {"ndjson past the capacity, fast", FORMAT_NDJSON, MODE_FAST, 1, {}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto length = static_cast<size_t>(static_cast<int64_t>(capacity) + c.length_past_capacity);
    TransformFunctions f = default_transform_functions();
    f.json_array_encode = [](ByteSpan) -> std::optional<TransformOutput> {
      return TransformOutput{bytes_of("columns"), test::hex("01 05 00 00 00")};
    };
    f.flatten_nested_columns = [length](ByteSpan, uint32_t) -> std::optional<FlattenedColumns> {
      return FlattenedColumns{Bytes(length, 'f'), {}};
    };
    f.unflatten_nested_columns = [](ByteSpan, const ColumnDescriptors&, uint32_t, uint64_t,
                                    uint64_t) -> Result<Bytes> { return bytes_of("columns"); };
    f.ndjson_columnar_encode = [length](ByteSpan) -> std::optional<TransformOutput> {
      return TransformOutput{Bytes(length, 'c'), test::hex("01")};
    };
    f.typed_encode = f.value_dictionary_encode = [](ByteSpan) -> std::optional<TransformOutput> {
      return std::nullopt;
    };
    f.key_dictionary_encode = [](ByteSpan) -> std::optional<TransformOutput> {
      return TransformOutput{bytes_of("keyed"), test::hex("01 00 00")};
    };
    const TransformedData t = apply_transforms_with(input, c.format, c.mode, f);
    EXPECT_EQ(kinds(t), c.kinds);
  }
}

}  // namespace
}  // namespace qlv
