/*
 * Tests the transform pipeline: the wire form of the transform record list, which chain of
 * transforms apply_transforms picks for each format and mode, and how reverse_transforms undoes
 * records within an output budget. FakeChain fills a TransformFunctions table with test transforms
 * that log their calls and mark their output. apply_transforms_with then runs the chain logic on
 * that table, so the records, the final data and the bytes each step received can all be checked.
 * logging_inverses does the same for reverse_transforms_with. The key-dictionary and reverse-order
 * tests use the real transforms.
 */
#include "format/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "codec/container.h"
#include "format/json.h"
#include "format/json_scan.h"
#include "format/value_dict.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex;

// Passing UINT64_MAX as the budget keeps size limits out of the tests that check chain behaviour.
constexpr uint64_t NO_LIMIT = UINT64_MAX;

// The transforms take (format, mode) and the drivers (mode, format): the
// two in each other's place, or bare bytes, must not compile.
template <class F, class M>
constexpr bool apply_takes = requires(ByteSpan data, F f, M m) { apply_transforms(data, f, m); };
// The requires expression is true only when the call compiles. These asserts therefore prove at
// compile time that Format and Mode cannot trade places, that neither converts to the other, and
// that plain uint8_t values are not accepted.
static_assert(apply_takes<Format, Mode>);
static_assert(!apply_takes<Mode, Format>);
static_assert(!apply_takes<uint8_t, uint8_t>);
static_assert(!std::is_convertible_v<Mode, Format> && !std::is_convertible_v<Format, Mode>);

std::vector<uint8_t> kinds_of(const TransformRecords& records) {
  std::vector<uint8_t> kinds;
  for (const TransformRecord& r : records) kinds.push_back(r.kind);
  return kinds;
}

// error holds the exact message expected from the parser; an empty string means the list must
// parse.
struct ReaderCase {
  std::string name;
  std::string metadata;  // hex
  std::vector<uint8_t> kinds;
  std::string error;  // empty when the list parses
};

// A list is a count byte, then for each record a kind byte, a four-byte little-endian metadata
// length and the metadata. Empty input reads as an empty list, and unknown kinds are kept. Bytes
// after the last announced record are ignored. A count or length that reaches past the input fails
// with InvalidData, and the message tells a cut header apart from cut metadata.
TEST(TransformRecords, ReaderCases) {
  const std::vector<ReaderCase> cases = {
      {"empty metadata", "", {}, ""},
      {"count zero", "00", {}, ""},
      {"count without record", "01", {}, "transform record truncated"},
      {"metadata runs past the end", "01 02 05 00 00 00 AA", {}, "transform metadata truncated"},
      {"unknown kind parses", "01 09 00 00 00 00", {9}, ""},
      {"trailing bytes ignored", "02 01 00 00 00 00 0D 01 00 00 00 AA FF FF", {1, 13}, ""},
      {"second header cut short", "02 01 00 00 00 00 0D 01 00", {}, "transform record truncated"},
      {"huge length", "01 01 FF FF FF FF 00", {}, "transform metadata truncated"},
      {"255 records announced, one present", "FF 01 00 00 00 00", {}, "transform record truncated"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TransformRecords> got = parse_transform_records(hex(c.metadata));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(kinds_of(*got), c.kinds);
  }
}

// Kind 15 with empty metadata still writes a zero length. The three records therefore come back
// with the same kinds, metadata and order.
TEST(TransformRecords, WriterAndReaderAgree) {
  const TransformRecords records = {{7, hex("01 02 03")}, {15, {}}, {13, hex("FF")}};
  const Bytes wire = serialize_transform_records(records);
  EXPECT_EQ(to_hex(wire), "03 07 03 00 00 00 01 02 03 0F 00 00 00 00 0D 01 00 00 00 FF");
  Result<TransformRecords> back = parse_transform_records(wire);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ((*back)[i].kind, records[i].kind);
    EXPECT_EQ((*back)[i].metadata, records[i].metadata);
  }
}

// Empty input gives empty data and no records for every format and mode. Generic, Markdown, CSV
// and XML input comes back as an unchanged copy with no records.
TEST(ApplyTransforms, EmptyInputAndGenericFormatGiveACopy) {
  const Bytes json = bytes_of(R"([{"a":1},{"a":2},{"a":3}])");
  for (Mode mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
    for (Format format : {FORMAT_GENERIC, FORMAT_JSON, FORMAT_NDJSON}) {
      TransformedData got = apply_transforms({}, format, mode);
      EXPECT_TRUE(got.data.empty());
      EXPECT_TRUE(got.records.empty());
    }
    for (Format format : {FORMAT_GENERIC, FORMAT_MARKDOWN, FORMAT_CSV, FORMAT_XML}) {
      TransformedData got = apply_transforms(json, format, mode);
      EXPECT_EQ(got.data, json);
      EXPECT_TRUE(got.records.empty());
    }
  }
}

// A top-level object has no columnar form. MODE_MAX and MODE_BALANCED therefore fall back to the
// key dictionary alone, which must round-trip, while MODE_FAST applies nothing.
TEST(ApplyTransforms, KeyDictionaryWhenNoColumnarFormApplies) {
  const Bytes json = bytes_of(R"({"name":1,"list":[{"name":2},{"name":3}]})");
  for (Format format : {FORMAT_JSON, FORMAT_NDJSON}) {
    for (Mode mode : {MODE_MAX, MODE_BALANCED}) {
      TransformedData got = apply_transforms(json, format, mode);
      ASSERT_EQ(kinds_of(got.records), std::vector<uint8_t>{TRANSFORM_KEY_DICTIONARY});
      Result<Bytes> back = reverse_transforms(got.data, got.records, NO_LIMIT);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, json);
    }
    TransformedData fast = apply_transforms(json, format, MODE_FAST);
    EXPECT_TRUE(fast.records.empty());
    EXPECT_EQ(fast.data, json);
  }
}

// Stand-in transforms that mark their output, so that each chain and the
// data every step received can be checked.
struct FakeChain {
  // Columnar selects what both columnar encoders return, and Flatten selects what the flattening
  // and its check return. The two bools say whether typed and value-dictionary encoding apply.
  enum Columnar { DECLINES, UNIFORM, GROUPED, SHORT_METADATA };
  enum Flatten { NO_FLATTENING, VERIFIED, NOT_VERIFIED, TOO_LARGE };

  Columnar columnar = UNIFORM;
  Flatten flatten = NO_FLATTENING;
  bool typed_applies = false;
  bool value_dictionary_applies = false;

  // calls logs each step in order. value_dictionary_input keeps the exact bytes the value
  // dictionary received, and stays empty if it never ran.
  std::vector<std::string> calls;
  Bytes value_dictionary_input;

  static std::optional<TransformOutput> output(std::string data, Bytes metadata = {}) {
    return TransformOutput{bytes_of(data), std::move(metadata)};
  }

  // The table starts from the defaults, so any entry not replaced below keeps its real function.
  TransformFunctions functions() {
    TransformFunctions f = default_transform_functions();
    // One lambda serves both columnar encoders and differs only in the name it logs. UNIFORM
    // metadata carries the row count 5 in bytes 1 to 4. SHORT_METADATA ends before those four
    // bytes are complete, so the pipeline has no row count and flattening is not kept.
    auto columnar_encode = [this](std::string name) {
      return [this, name](ByteSpan) -> std::optional<TransformOutput> {
        calls.push_back(name);
        switch (columnar) {
          case UNIFORM: return output("columns", hex("01 05 00 00 00 02 00"));
          case GROUPED: return output("groups", hex("02 00"));
          case SHORT_METADATA: return output("columns", hex("01 05 00"));
          default: return std::nullopt;
        }
      };
    };
    f.ndjson_columnar_encode = columnar_encode("ndjson");
    f.json_array_encode = columnar_encode("array");
    // The data "flat\0ten\0ed" holds two 0x00 column separators, giving the three segments the
    // pipeline reports. The explicit length 11 keeps the literal from stopping at the first NUL.
    // TOO_LARGE makes the data one byte longer than max_flattened_size(7), where 7 is the length
    // of the "columns" output being flattened.
    f.flatten_nested_columns = [this](ByteSpan, uint32_t rows) -> std::optional<FlattenedColumns> {
      calls.push_back("flatten rows=" + std::to_string(rows));
      if (flatten == NO_FLATTENING) return std::nullopt;
      FlattenedColumns flat{bytes_of(std::string("flat\0ten\0ed", 11)), {}};
      if (flatten == TOO_LARGE) flat.data.assign(max_flattened_size(7) + 1, 'x');
      ColumnDescriptor d;
      d.keys = {bytes_of("k")};
      d.pieces = {bytes_of("{\"k\":"), bytes_of("}")};
      d.column_index = 1;
      flat.descriptors.push_back(d);
      return flat;
    };
    // The pipeline calls this to check a flattening before keeping it. Returning "columns" matches
    // the columnar output, so VERIFIED passes, while "other" makes NOT_VERIFIED differ and the
    // flattening is dropped.
    f.unflatten_nested_columns = [this](ByteSpan, const ColumnDescriptors& d, uint32_t rows, uint64_t segments,
                                        uint64_t) -> Result<Bytes> {
      calls.push_back("unflatten rows=" + std::to_string(rows) + " segments=" + std::to_string(segments) +
                      " descriptors=" + std::to_string(d.size()));
      return bytes_of(flatten == NOT_VERIFIED ? "other" : "columns");
    };
    f.typed_encode = [this](ByteSpan) -> std::optional<TransformOutput> {
      calls.push_back("typed");
      return typed_applies ? output("typed") : std::nullopt;
    };
    // The call is logged and its input kept even when the transform declines, so a case can tell
    // that it ran.
    f.value_dictionary_encode = [this](ByteSpan data) -> std::optional<TransformOutput> {
      calls.push_back("values");
      value_dictionary_input.assign(data.begin(), data.end());
      return value_dictionary_applies ? output("coded", hex("01")) : std::nullopt;
    };
    // The key dictionary always applies, so any chain that reaches it ends with kind 1.
    f.key_dictionary_encode = [this](ByteSpan) -> std::optional<TransformOutput> {
      calls.push_back("keys");
      return output("keyed", hex("01 00 00"));
    };
    return f;
  }
};

struct ChainCase {
  std::string name;
  Format format;
  Mode mode;
  FakeChain::Columnar columnar;
  FakeChain::Flatten flatten;
  bool typed;
  bool values;
  std::vector<uint8_t> kinds;
  std::string data;
  std::string value_dictionary_input;  // empty when the value dictionary never runs
};

// Across the cases, the order is columnar (2 for NDJSON, 7 for JSON), then flattening (15, JSON
// only, kept only when verified and within size), then typed (14, MODE_FAST only), then value
// dictionary (13, any mode). A grouped columnar result ends the chain. When the columnar encoder
// declines, MODE_MAX and MODE_BALANCED use the key dictionary (1) and MODE_FAST leaves the input
// as it is. The generic format applies nothing.
TEST(ApplyTransforms, ChainsByFormatModeAndResult) {
  using F = FakeChain;
  const std::vector<ChainCase> cases = {
      {"ndjson grouped", FORMAT_NDJSON, MODE_MAX, F::GROUPED, F::NO_FLATTENING, true, true, {2}, "groups", ""},
      {"ndjson uniform", FORMAT_NDJSON, MODE_MAX, F::UNIFORM, F::VERIFIED, true, false, {2}, "columns", "columns"},
      {"ndjson uniform coded", FORMAT_NDJSON, MODE_BALANCED, F::UNIFORM, F::VERIFIED, true, true, {2, 13}, "coded",
       "columns"},
      {"ndjson fast typed", FORMAT_NDJSON, MODE_FAST, F::UNIFORM, F::NO_FLATTENING, true, false, {2, 14}, "typed",
       "typed"},
      {"ndjson fast typed coded", FORMAT_NDJSON, MODE_FAST, F::UNIFORM, F::NO_FLATTENING, true, true, {2, 14, 13},
       "coded", "typed"},
      {"ndjson fast coded", FORMAT_NDJSON, MODE_FAST, F::UNIFORM, F::NO_FLATTENING, false, true, {2, 13}, "coded",
       "columns"},
      {"array grouped", FORMAT_JSON, MODE_FAST, F::GROUPED, F::VERIFIED, true, true, {7}, "groups", ""},
      {"array uniform", FORMAT_JSON, MODE_MAX, F::UNIFORM, F::NO_FLATTENING, true, false, {7}, "columns", "columns"},
      {"array flattened", FORMAT_JSON, MODE_MAX, F::UNIFORM, F::VERIFIED, true, false, {7, 15},
       std::string("flat\0ten\0ed", 11), std::string("flat\0ten\0ed", 11)},
      {"array flattened coded", FORMAT_JSON, MODE_BALANCED, F::UNIFORM, F::VERIFIED, false, true, {7, 15, 13}, "coded",
       std::string("flat\0ten\0ed", 11)},
      {"array flattening not verified", FORMAT_JSON, MODE_MAX, F::UNIFORM, F::NOT_VERIFIED, false, true, {7, 13},
       "coded", "columns"},
      {"array flattening too large", FORMAT_JSON, MODE_MAX, F::UNIFORM, F::TOO_LARGE, false, true, {7, 13}, "coded",
       "columns"},
      {"array metadata too short to flatten", FORMAT_JSON, MODE_MAX, F::SHORT_METADATA, F::VERIFIED, false, true,
       {7, 13}, "coded", "columns"},
      {"array full fast chain", FORMAT_JSON, MODE_FAST, F::UNIFORM, F::VERIFIED, true, true, {7, 15, 14, 13}, "coded",
       "typed"},
      {"array fast flattened typed", FORMAT_JSON, MODE_FAST, F::UNIFORM, F::VERIFIED, true, false, {7, 15, 14},
       "typed", "typed"},
      {"json declined max", FORMAT_JSON, MODE_MAX, F::DECLINES, F::VERIFIED, true, true, {1}, "keyed", ""},
      {"ndjson declined balanced", FORMAT_NDJSON, MODE_BALANCED, F::DECLINES, F::VERIFIED, true, true, {1}, "keyed",
       ""},
      {"json declined fast", FORMAT_JSON, MODE_FAST, F::DECLINES, F::VERIFIED, true, true, {}, "input", ""},
      {"generic format", FORMAT_GENERIC, MODE_MAX, F::UNIFORM, F::VERIFIED, true, true, {}, "input", ""},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChain fake;
    fake.columnar = c.columnar;
    fake.flatten = c.flatten;
    fake.typed_applies = c.typed;
    fake.value_dictionary_applies = c.values;
    TransformedData got = apply_transforms_with(bytes_of("input"), c.format, c.mode, fake.functions());
    EXPECT_EQ(kinds_of(got.records), c.kinds);
    EXPECT_EQ(got.data, bytes_of(c.data));
    EXPECT_EQ(fake.value_dictionary_input, bytes_of(c.value_dictionary_input));
    // NDJSON output is never offered for flattening, so no logged call may start with "flatten".
    if (c.format == FORMAT_NDJSON) {
      for (const std::string& call : fake.calls) EXPECT_EQ(call.rfind("flatten", 0), std::string::npos);
    }
  }
}

TEST(ApplyTransforms, FlatteningRecordCarriesRowsSegmentsAndDescriptors) {
  FakeChain fake;
  fake.flatten = FakeChain::VERIFIED;
  TransformedData got = apply_transforms_with(bytes_of("input"), FORMAT_JSON, MODE_MAX, fake.functions());
  ASSERT_EQ(kinds_of(got.records), (std::vector<uint8_t>{7, 15}));
  // Row count from bytes 1 to 4 of the array metadata, 3 segments, then
  // the descriptor list (kind 2: pieces, no bitmap).
  EXPECT_EQ(to_hex(got.records[1].metadata),
            "05 00 00 00 03 00 02 01 01 00 01 00 01 00 6B 02 00 05 00 7B 22 6B 22 3A 01 00 7D");
  // While applying, the check runs unflatten once with the same rows, segments and descriptor
  // count that go into the record, before the value dictionary runs.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"array", "flatten rows=5", "unflatten rows=5 segments=3 descriptors=1",
                                                  "values"}));

  // The inverse walk hands the same numbers and descriptors back.
  fake.calls.clear();
  // Given only the flattening record, the inverse reads rows, segments and descriptors back from
  // its metadata and calls the same unflatten exactly once.
  Result<Bytes> back = reverse_transforms_with(got.data, {got.records[1]}, NO_LIMIT, fake.functions());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes_of("columns"));
  EXPECT_EQ(fake.calls, std::vector<std::string>{"unflatten rows=5 segments=3 descriptors=1"});
}

// Stand-in inverses that log their kind and tag the data.
TransformFunctions logging_inverses(std::vector<std::string>& log) {
  // Each inverse appends its tag to the data and logs the tag with its metadata in hex, so the log
  // shows the call order and the result shows which inverses ran. The lambdas hold a reference to
  // log, so log must outlive the returned table.
  TransformFunctions f = default_transform_functions();
  auto tagging = [&log](std::string tag) {
    return [&log, tag](ByteSpan data, ByteSpan metadata, uint64_t) -> Result<Bytes> {
      log.push_back(tag + ":" + to_hex(metadata));
      Bytes out(data.begin(), data.end());
      append(out, bytes_of(tag));
      return out;
    };
  };
  f.key_dictionary_decode = tagging("1");
  f.ndjson_columnar_decode = tagging("2");
  f.json_array_decode = tagging("7");
  f.value_dictionary_decode = tagging("13");
  // The typed decode takes no metadata, and the unflatten gets parsed descriptors instead of raw
  // bytes, so both log only their tag.
  f.typed_decode = [&log](ByteSpan data, uint64_t) -> Result<Bytes> {
    log.push_back("14");
    Bytes out(data.begin(), data.end());
    append(out, bytes_of("14"));
    return out;
  };
  f.unflatten_nested_columns = [&log](ByteSpan data, const ColumnDescriptors&, uint32_t, uint64_t,
                                      uint64_t) -> Result<Bytes> {
    log.push_back("15");
    Bytes out(data.begin(), data.end());
    append(out, bytes_of("15"));
    return out;
  };
  return f;
}

struct InverseCase {
  std::string name;
  TransformRecords records;
  std::vector<std::string> log;
  std::string data;
};

// Records are undone from last to first, as "13:AA" being logged before "7:01" shows. Unknown
// kinds are passed over. A flattening record whose metadata is too short for rows and segments,
// whose list kind is invalid, or whose list is cut short is skipped too. The data stays unchanged
// and the call still succeeds.
TEST(ReverseTransforms, UndoesLastRecordFirstAndSkipsWhatItCannotRead) {
  const Bytes descriptors = hex("05 00 00 00 01 00 01 00");  // rows 5, 1 segment, empty kind-1 list
  const std::vector<InverseCase> cases = {
      {"full fast chain",
       {{7, hex("01")}, {15, descriptors}, {14, {}}, {13, hex("AA")}},
       {"13:AA", "14", "15", "7:01"},
       "d131415" "7"},
      {"no records", {}, {}, "d"},
      {"unknown kinds are skipped", {{9, hex("01")}, {1, {}}, {0, {}}, {255, hex("02")}}, {"1:"}, "d1"},
      {"flattening with five metadata bytes", {{15, hex("05 00 00 00 01")}}, {}, "d"},
      {"flattening list that does not parse", {{15, hex("05 00 00 00 01 00 04 00")}}, {}, "d"},
      {"flattening list cut short", {{15, hex("05 00 00 00 01 00 02 01 00")}}, {}, "d"},
      {"ndjson then keys", {{2, hex("02")}, {1, hex("01")}}, {"1:01", "2:02"}, "d12"},
  };
  for (const InverseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    Result<Bytes> got = reverse_transforms_with(bytes_of("d"), c.records, NO_LIMIT, logging_inverses(log));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(*got, bytes_of(c.data));
  }
}

TEST(ReverseTransforms, RealInversesInReverseOrder) {
  // Values first, then keys over the coded bytes: only undoing the key
  // dictionary first gives the input back.
  Bytes input;
  // The first column holds ten equal values joined by 0x01, ahead of a column of ten small
  // objects.
  for (int i = 0; i < 10; ++i) append(input, bytes_of(i == 0 ? "alpha" : "\x01" "alpha"));
  input.push_back(COLUMN_SEPARATOR);
  for (int i = 0; i < 10; ++i) {
    if (i > 0) input.push_back(VALUE_SEPARATOR);
    append(input, bytes_of("{\"k\":" + std::to_string(i) + "}"));
  }
  std::optional<TransformOutput> coded = value_dictionary_encode(input);
  ASSERT_TRUE(coded.has_value());
  std::optional<TransformOutput> keyed = key_dictionary_encode(coded->data);
  ASSERT_TRUE(keyed.has_value());
  const TransformRecords records = {{TRANSFORM_VALUE_DICTIONARY, coded->metadata},
                                    {TRANSFORM_KEY_DICTIONARY, keyed->metadata}};
  // The records go through serialize and parse, so the walk reads them exactly as a decoder would
  // from stored metadata.
  Result<TransformRecords> parsed = parse_transform_records(serialize_transform_records(records));
  ASSERT_TRUE(parsed.ok());
  Result<Bytes> back = reverse_transforms(keyed->data, *parsed, reverse_output_budget(input.size()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, input);

  const TransformRecords swapped = {records[1], records[0]};
  // Undone in the wrong order, the walk still succeeds but gives other bytes. The order of records
  // in the list carries meaning that reverse_transforms does not check.
  Result<Bytes> wrong = reverse_transforms(keyed->data, swapped, NO_LIMIT);
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(*wrong, input);
}

// The budget is 8 bytes per input byte plus 1 MiB, so 1000 gives 8000 + 1048576. It saturates at
// UINT64_MAX where 8 × (UINT64_MAX / 4) would overflow. It also covers the largest flattening
// allowed for an input one byte smaller.
TEST(ReverseTransforms, OutputBudget) {
  EXPECT_EQ(reverse_output_budget(0), uint64_t{1} << 20);
  EXPECT_EQ(reverse_output_budget(1000), 8000 + (uint64_t{1} << 20));
  EXPECT_EQ(reverse_output_budget(UINT64_MAX / 4), UINT64_MAX);
  EXPECT_GE(reverse_output_budget(100), max_flattened_size(99));

  // Data that is already larger than the budget.
  Result<Bytes> big = reverse_transforms(Bytes(100, 'x'), {}, 99);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, ErrorKind::InvalidData);
  // The limit is inclusive: 100 bytes pass a budget of 100 and fail at 99, even with no record to
  // undo.
  EXPECT_TRUE(reverse_transforms(Bytes(100, 'x'), {}, 100).ok());

  // 255 chained key dictionaries, each doubling its input through a
  // one-key table, would grow 4 bytes to 2^256 times that; the walk stops
  // at the budget instead.
  TransformRecords records(255, TransformRecord{TRANSFORM_KEY_DICTIONARY, hex("01 01 00 04 00 00 00 00 00")});
  const Bytes data = hex("00 00 00 00");
  // The budget for 64 bytes is 512 + 1048576 = 1049088. Doubling from 4 bytes first passes it at
  // the 19th record, at 2097152 bytes, long before the 255th.
  const uint64_t budget = reverse_output_budget(64);
  Result<Bytes> refused = reverse_transforms(data, records, budget);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidData);
}

}  // namespace
}  // namespace qlv
