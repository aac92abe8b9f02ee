// Property tests over random inputs: every format and mode round-trips byte
// for byte, every applied transform met its size test, and every inverse
// survives random or mutated metadata within its output budget.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/container.h"
#include "format/json.h"
#include "format/json_scan.h"
#include "format/pipeline.h"
#include "format/value_dict.h"
#include "test_files.h"
#include "test_support.h"

namespace qlv {
namespace {

using test::bytes_of;

// Seeded generator for the property tests. Every input and mutation comes from one mt19937_64, so
// a given seed always yields the same sequence and a failing case can be rerun by its iteration
// index.
class RandomJson {
 public:
  explicit RandomJson(uint64_t seed) : rng_(seed) {}

  // Takes the draw modulo n, so n must be nonzero. Callers pass at least 1, as in below(size() +
  // 1).
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  // Compares a draw in 0..99 with percent, so chance(70) holds for 70 of the 100 outcomes, and
  // chance(0) never holds.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  void whitespace(Bytes& out) {
    static const char spaces[] = {' ', '\t', '\n', '\r'};
    // Returns early 70% of the time, so most separators stay empty. The rest add one to three
    // characters.
    if (chance(70)) return;
    for (size_t n = below(3) + 1; n > 0; --n) out.push_back(spaces[below(4)]);
  }

  void string(Bytes& out) {
    // The pool includes an escaped quote, an escaped backslash and the empty string, so escapes
    // and zero-length keys reach the scanners.
    static const std::vector<std::string> words = {"id", "name", "value", "a", "b\\\"c", "tags", "x\\\\", "", "ok"};
    out.push_back('"');
    append(out, bytes_of(words[below(words.size())]));
    if (chance(10)) out.push_back(static_cast<uint8_t>(below(256) == '"' ? 'q' : below(256) & 0x7F));
    // A raw NUL inside a string, which is not valid JSON, so the transforms must also cope with
    // malformed text.
    if (chance(5)) out.push_back(0x00);
    out.push_back('"');
  }

  void value(Bytes& out, int depth) {
    // Beyond depth 3 only picks 0..2 (number, string, literal) remain, which bounds the nesting.
    const size_t pick = depth > 3 ? below(3) : below(5);
    switch (pick) {
      // Integers from -1000 to 999.
      case 0: append(out, bytes_of(std::to_string(static_cast<int64_t>(rng_() % 2000) - 1000))); break;
      case 1: string(out); break;
      case 2: append(out, bytes_of(chance(50) ? "true" : "null")); break;
      case 3: object(out, depth + 1); break;
      default: {
        out.push_back('[');
        for (size_t n = below(4), i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          whitespace(out);
          value(out, depth + 1);
        }
        out.push_back(']');
      }
    }
  }

  void object(Bytes& out, int depth) {
    out.push_back('{');
    // Top-level objects get one to five members, so each array element has at least one key.
    // Nested objects may be empty.
    for (size_t n = below(5) + (depth == 0 ? 1 : 0), i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      whitespace(out);
      string(out);
      whitespace(out);
      out.push_back(':');
      whitespace(out);
      value(out, depth);
    }
    out.push_back('}');
  }

  Bytes json_document() {
    Bytes out;
    out.push_back('[');
    // Zero to 29 objects, so "[]" is possible.
    for (size_t n = below(30), i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      whitespace(out);
      object(out, 0);
    }
    out.push_back(']');
    // below(size + 1) can also truncate to empty, which leaves a document that is no longer valid
    // JSON.
    if (chance(20)) out.resize(below(out.size() + 1));  // cut anywhere, also inside a string
    return out;
  }

  Bytes ndjson_document() {
    Bytes out;
    for (size_t n = below(30), i = 0; i < n; ++i) {
      object(out, 0);
      // One line in ten ends in CRLF.
      if (chance(10)) out.push_back('\r');
      out.push_back('\n');
    }
    return out;
  }

  Bytes binary(size_t max_length) {
    static const uint8_t skewed[] = {0x00, 0x01, 0x22, 0x3A, 0x5C, 0xFD, 0xFE, 0xFF, 0x20, 0x7B};
    // Length is anywhere from 0 to max_length inclusive.
    Bytes out(below(max_length + 1));
    // 40% of bytes come from a small fixed set and the rest are uniform.
    for (uint8_t& b : out) b = chance(40) ? skewed[below(sizeof skewed)] : static_cast<uint8_t>(rng_());
    return out;
  }

  // Column data whose values come from small pools, so dictionaries pay.
  Bytes column_data() {
    ColumnDataWriter writer;
    const size_t columns = below(6) + 1;
    const size_t rows = below(60) + 1;
    for (size_t c = 0; c < columns; ++c) {
      writer.start_column();
      // Even columns draw from 1 to 4 distinct values and odd ones from up to 300. The same input
      // thus holds both cheap and costly dictionary columns. Values look like "3v".
      const size_t pool = below(c % 2 == 0 ? 4 : 300) + 1;
      for (size_t r = 0; r < rows; ++r) {
        std::string v = std::to_string(below(pool));
        v.push_back('v');
        // Empty values and a trailing 0xFF byte test value boundaries. Either one may also change
        // the value's pool membership.
        if (chance(5)) v.clear();
        if (chance(5)) v.push_back(static_cast<char>(0xFF));
        writer.add_value(bytes_of(v));
      }
    }
    return writer.take();
  }

  // Applies one edit: overwrite a byte, truncate, append a byte, or flip one to four bits. On
  // empty input only the append changes anything.
  Bytes mutate(Bytes bytes) {
    switch (below(4)) {
      case 0:
        if (!bytes.empty()) bytes[below(bytes.size())] = static_cast<uint8_t>(rng_());
        break;
      case 1: bytes.resize(below(bytes.size() + 1)); break;
      case 2: bytes.push_back(static_cast<uint8_t>(rng_())); break;
      default:
        for (size_t n = below(4) + 1; n > 0 && !bytes.empty(); --n) bytes[below(bytes.size())] ^= 1u << below(8);
    }
    return bytes;
  }

 private:
  std::mt19937_64 rng_;
};

// The default transforms, each wrapped to check its size test whenever it applies.
struct SizeTestedTransforms {
  // Names of transforms whose output was not strictly smaller than their input. The tests expect
  // this list to stay empty.
  std::vector<std::string> failures;
  // Counts every encode that returned output, so a test can show the transforms were reached.
  int applied = 0;

  TransformFunctions functions() {
    TransformFunctions f = default_transform_functions();
    // The wrappers capture this, so the SizeTestedTransforms must outlive the functions it
    // returns. counts_metadata decides whether metadata is part of the measured size.
    auto checked = [this](std::string name, TransformFunctions::Encode encode, bool counts_metadata) {
      return [this, name, encode, counts_metadata](ByteSpan input) {
        std::optional<TransformOutput> out = encode(input);
        if (out) {
          ++applied;
          const size_t size = out->data.size() + (counts_metadata ? out->metadata.size() : 0);
          // Equal size counts as a failure. For example, input 100 with data 90 and metadata 10
          // fails when metadata counts, but passes for key dictionary or typed encoding, which are
          // measured on data alone.
          if (size >= input.size()) failures.push_back(name);
        }
        return out;
      };
    };
    // Key dictionary and typed encoding are checked on data size alone. The other three are
    // checked on data plus metadata.
    f.key_dictionary_encode = checked("key dictionary", f.key_dictionary_encode, false);
    f.value_dictionary_encode = checked("value dictionary", f.value_dictionary_encode, true);
    f.typed_encode = checked("typed encoding", f.typed_encode, false);
    f.ndjson_columnar_encode = checked("ndjson", f.ndjson_columnar_encode, true);
    f.json_array_encode = checked("json array", f.json_array_encode, true);
    return f;
  }
};

// Runs all 12 format and mode pairs whether or not the input matches the format. Each result goes
// through the records' wire form and back with the input size as the budget. An ASSERT leaves only
// this helper, so the caller continues.
void expect_round_trip(const Bytes& input, const std::string& what, SizeTestedTransforms& sized) {
  const TransformFunctions functions = sized.functions();
  for (Format format : {FORMAT_GENERIC, FORMAT_JSON, FORMAT_NDJSON, FORMAT_CSV}) {
    for (Mode mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
      SCOPED_TRACE(what + " format " + std::to_string(format) + " mode " + std::to_string(mode));
      TransformedData applied = apply_transforms_with(input, format, mode, functions);
      Result<Bytes> back = test::undo_through_wire(applied, input.size());
      ASSERT_TRUE(back.ok());
      ASSERT_EQ(*back, input);
    }
  }
}

TEST(TransformProperties, RandomInputsRoundTripInEveryFormatAndMode) {
  RandomJson random(0x5EED);
  SizeTestedTransforms sized;
  // 300 rounds of three inputs in 12 combinations each. Size failures are gathered and checked
  // once at the end.
  for (int i = 0; i < 300; ++i) {
    expect_round_trip(random.json_document(), "json " + std::to_string(i), sized);
    expect_round_trip(random.ndjson_document(), "ndjson " + std::to_string(i), sized);
    expect_round_trip(random.binary(300), "binary " + std::to_string(i), sized);
  }
  EXPECT_EQ(sized.failures, std::vector<std::string>{});
  // Requires at least 101 applied encodes across all rounds.
  EXPECT_GT(sized.applied, 100);  // the inputs do exercise the transforms
}

TEST(TransformProperties, ValueDictionaryRoundTripsColumnData) {
  RandomJson random(0xC01);
  int applied = 0;
  for (int i = 0; i < 500; ++i) {
    // Every fifth input is random binary, and the rest is dictionary-friendly column data.
    const Bytes input = i % 5 == 4 ? random.binary(400) : random.column_data();
    std::optional<TransformOutput> coded = value_dictionary_encode(input);
    // Declined inputs are skipped, and only applied encodes are counted and checked.
    if (!coded) continue;
    ++applied;
    // The applied output must be strictly smaller, counting metadata.
    ASSERT_LT(coded->data.size() + coded->metadata.size(), input.size());
    // The budget is exactly the input size, so any overlong decode would fail here.
    Result<Bytes> back = value_dictionary_decode(coded->data, coded->metadata, input.size());
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(*back, input);
  }
  EXPECT_GT(applied, 100);
}

Format format_of(const std::filesystem::path& path) {
  // Any extension other than .ndjson is treated as JSON.
  return path.extension() == ".ndjson" ? FORMAT_NDJSON : FORMAT_JSON;
}

// The transforms that one mode applies to a file, after checking that they
// come back through the records' wire form and the inverse walk; a columnar
// kind is followed by 'u' (uniform form) or 'g' (grouped form).
std::string chain_after_round_trip(const Bytes& input, Format format, Mode mode) {
  const TransformedData applied = apply_transforms(input, format, mode);
  Result<Bytes> back = test::undo_through_wire(applied, input.size());
  // EXPECT rather than ASSERT, so the chain is still built and compared after a round-trip
  // failure.
  EXPECT_TRUE(back.ok());
  if (back.ok()) {
    EXPECT_TRUE(*back == input);
  }
  std::string chain;
  for (const TransformRecord& r : applied.records) {
    if (!chain.empty()) chain += ' ';
    chain += std::to_string(r.kind);
    if (r.kind == TRANSFORM_NDJSON_COLUMNAR || r.kind == TRANSFORM_JSON_ARRAY) {
      // Empty metadata also yields "g", so only a first byte equal to COLUMNAR_UNIFORM gives "u".
      chain += !r.metadata.empty() && r.metadata[0] == COLUMNAR_UNIFORM ? "u" : "g";
    }
  }
  return chain;
}

// The fixtures stand in for the corpus: together they reach every chain of
// transforms the pipeline builds.
TEST(TransformProperties, FixtureFilesReachEveryChainAndRoundTrip) {
  struct Case {
    const char* file;
    const char* fast;
    const char* max;
  };
  // 1 key dictionary, 2 NDJSON columnar, 7 JSON array, 13 value dictionary,
  // 14 typed encoding, 15 nested-object flattening.
  const std::vector<Case> cases = {
      {"zeek-ntp-head.ndjson", "2u 14 13", "2u 13"},
      {"zeek-known_hosts.ndjson", "2u 14", "2u 13"},
      {"zeek-ssh.ndjson", "2g", "2g"},
      {"zeek-kerberos.ndjson", "2g", "2g"},
      {"attack-relationships-head.ndjson", "2g", "2g"},
      {"zeek-ocsp-head.json", "7u 14", "7u 13"},
      {"webhook-repositories.json", "7u 15 14", "7u 15 13"},
      {"webhook-repositories-mixed.json", "7g", "7g"},
      {"webhook-pull-request.json", "", "1"},
  };
  // Each fixture is checked in fast and max mode. An empty expected chain means the mode applied
  // no transform.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::filesystem::path path = test::fixture_dir() / c.file;
    const Bytes input = test::read_file(path);
    // An empty read means the fixture is missing, which would otherwise pass trivially with an
    // empty chain.
    ASSERT_FALSE(input.empty());
    EXPECT_EQ(chain_after_round_trip(input, format_of(path), MODE_FAST), c.fast);
    EXPECT_EQ(chain_after_round_trip(input, format_of(path), MODE_MAX), c.max);
  }
}

TEST(TransformProperties, CorpusFilesRoundTrip) {
  const test::Corpus corpus = test::find_corpus();
  if (!corpus.found()) GTEST_SKIP() << corpus.skip_reason;
  int files = 0;
  for (const std::filesystem::path& path : test::json_files_in(corpus.dir)) {
    // Skips files over 1 MiB (1,048,576 bytes) to bound run time.
    if (std::filesystem::file_size(path) > (1u << 20)) continue;
    const Bytes input = test::read_file(path);
    for (Mode mode : {MODE_MAX, MODE_FAST}) {
      SCOPED_TRACE(path.filename().string() + " mode " + std::to_string(mode));
      chain_after_round_trip(input, format_of(path), mode);
      // Stops at the first failing file and mode so one bad file does not flood the log.
      if (HasFailure()) return;
    }
    // Counts only files that passed both modes.
    ++files;
  }
  EXPECT_GT(files, 0);
}

// A success must fit the budget. A failure must be InvalidData, and any other error kind fails the
// test.
void expect_within_budget(const Result<Bytes>& got, uint64_t budget) {
  if (got.ok()) {
    EXPECT_LE(got->size(), budget);
  } else {
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  }
}

TEST(TransformProperties, InversesSurviveRandomAndMutatedMetadata) {
  RandomJson random(0xBAD);
  const uint64_t budget = 4096;
  // 3000 rounds that each try key dictionary decode, value dictionary decode and the full inverse
  // walk over damaged input.
  for (int i = 0; i < 3000; ++i) {
    const Bytes data = random.binary(600);

    // Mutations of real metadata reach deeper than random bytes do.
    std::optional<TransformOutput> keys = key_dictionary_encode(random.json_document());
    // A truncated document may make key_dictionary_encode decline. Forty random bytes then stand
    // in as metadata.
    const Bytes key_metadata = keys ? random.mutate(keys->metadata) : random.binary(40);
    // On odd rounds, when encoding applied, the real encoded data meets its mutated metadata.
    // Otherwise random binary is the data.
    expect_within_budget(key_dictionary_decode(keys && i % 2 ? keys->data : data, key_metadata, budget), budget);

    std::optional<TransformOutput> values = value_dictionary_encode(random.column_data());
    const Bytes value_metadata = values ? random.mutate(values->metadata) : random.binary(40);
    expect_within_budget(value_dictionary_decode(values && i % 2 ? values->data : data, value_metadata, budget),
                         budget);

    // The record kinds from the fixture list, plus values outside it.
    static const uint8_t kinds[] = {1, 2, 7, 13, 14, 15, 0, 9, 255};
    // Zero to five records, each with its own random kind and metadata.
    TransformRecords records(random.below(6));
    for (TransformRecord& r : records) {
      r.kind = kinds[random.below(sizeof kinds)];
      // Prefers mutated key metadata, then mutated value metadata. Each is used only when its
      // encode applied. Otherwise 30 random bytes are used.
      r.metadata = random.chance(50) && keys ? random.mutate(keys->metadata)
                   : random.chance(50) && values ? random.mutate(values->metadata)
                                                 : random.binary(30);
    }
    // The serialized records are mutated too, so the parser sees damaged wire bytes. Record sets
    // that fail to parse are skipped.
    Result<TransformRecords> parsed = parse_transform_records(random.mutate(serialize_transform_records(records)));
    if (parsed.ok()) expect_within_budget(reverse_transforms(data, *parsed, budget), budget);
  }
}

}  // namespace
}  // namespace qlv
