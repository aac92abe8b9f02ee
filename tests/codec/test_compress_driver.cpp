// The compression driver through fake coders: candidate order, levels and
// qualities, the tie rule, skipped and fatal failures, the metadata estimate
// and placements, CmPayload framing and the oversized-metadata fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/brotli_coder.h"
#include "codec/codec.h"
#include "fake_coders.h"

namespace qlv::test {
namespace {

// What one container says about the winning candidate.
struct Outcome {
  // Parsed header, including sizes, CRC-32, flags and the resolved format.
  ContainerHeader header;
  // Stored metadata block, which is empty when meta_len is 0.
  Bytes block;
  Bytes payload;
  // The coders fill every payload with its candidate's index in CANDIDATE_TAGS, so the first byte
  // names the winner; an empty payload or an unknown index leaves this empty.
  std::string winner;  // tag read from the payload's first byte
};

Outcome read_container(ByteSpan out) {
  Result<ContainerView> view = locate_container_parts(out);
  EXPECT_TRUE(view.ok());
  if (!view) return {};
  Outcome o{view->header, Bytes(view->metadata_block.begin(), view->metadata_block.end()),
            Bytes(view->payload.begin(), view->payload.end()), ""};
  if (!o.payload.empty() && o.payload[0] < CANDIDATE_TAGS.size()) o.winner = CANDIDATE_TAGS[o.payload[0]];
  // HEADER_SIZE plus block plus payload must account for every byte, so nothing extra is written
  // after the payload.
  EXPECT_EQ(out.size(), HEADER_SIZE + o.block.size() + o.payload.size());
  return o;
}

// Two JSON lines, 16 bytes, which FORMAT_AUTO resolves to FORMAT_NDJSON.
const Bytes INPUT = bytes_of("{\"a\":1}\n{\"a\":2}\n");

// T is 11 bytes, under the 8192 that the dictionary needs, and M defaults to 10 bytes, so it is
// stored raw without a zstd:M call.
FakeCoders small_fake(size_t metadata_len = 10) {
  FakeCoders f;
  f.transformed = bytes_of("TRANSFORMED");
  f.metadata = Bytes(metadata_len, 'm');
  return f;
}

Outcome run_fast(FakeCoders& f, ByteSpan input, std::optional<int32_t> level = std::nullopt) {
  Bytes out;
  // With no level, small inputs use zstd level 19; the hooks record each call in f.calls in the
  // order it is made.
  Status st = compress_into(input, MODE_FAST, FORMAT_AUTO, level, out, f.hooks(input));
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  return read_container(out);
}

TEST(CompressDriver, CandidatesRunInOrderWithTheirLevels) {
  FakeCoders f = small_fake(100);
  f.transformed = Bytes(8192, 't');
  run_fast(f, INPUT);
  // All defaults are 1000, so the dictionary is asked to beat 1000. M at 100 bytes is over 64, so
  // zstd:M runs. A small input gets brotli qualities 11 and 10 but not 9.
  const std::vector<std::string> expected = {
      "zstd:T@19",      "dict@19 beat 1000", "zstd:M@19",     "zstd:raw@19",    "brotli:raw@11 text",
      "brotli:T@11",    "brotli:T@10",       "brotli:E@11",   "brotli:E@10",    "zstd:E@19"};
  EXPECT_EQ(f.calls, expected);
}

TEST(CompressDriver, DictionaryOnlyFrom8192TransformedBytesAndEmbeddedOnlyWithMetadata) {
  FakeCoders f = small_fake(0);
  f.transformed = Bytes(8191, 't');
  run_fast(f, INPUT);
  // With empty M, neither zstd:M nor the embedded candidates run, and with 8191 transformed bytes
  // the dictionary is not tried.
  const std::vector<std::string> expected = {"zstd:T@19", "zstd:raw@19", "brotli:raw@11 text", "brotli:T@11",
                                             "brotli:T@10"};
  EXPECT_EQ(f.calls, expected);
}

TEST(CompressDriver, EachCandidateWinsWhenStrictlySmallest) {
  struct Case {
    std::string winner;
    uint8_t flags;
    bool block;  // the raw 10-byte metadata block is stored
  };
  // The flags follow from the table: 0x01 appears on exactly the winners that store the block,
  // dict adds 0x02, brotli winners carry 0x08 and embedded winners carry 0x10.
  const std::vector<Case> cases = {
      {"zstd:T", 0x01, true},       {"dict", 0x03, true},         {"zstd:raw", 0x00, false},
      {"brotli:raw", 0x08, false},  {"brotli:T@11", 0x09, true},  {"brotli:T@10", 0x09, true},
      {"brotli:E@11", 0x18, false}, {"brotli:E@10", 0x18, false}, {"zstd:E", 0x10, false},
  };
  for (const Case& c : cases) {
    FakeCoders f = small_fake(10);
    f.transformed = Bytes(9000, 't');
    f.sizes[c.winner] = 100;
    // A failing dictionary offers nothing, so it cannot win when another candidate is meant to.
    if (c.winner != "dict") f.sizes["dict"] = -1;  // no dictionary payload
    if (c.winner == "dict") f.sizes["zstd:T"] = 2000;
    Outcome o = run_fast(f, INPUT);
    EXPECT_EQ(o.winner, c.winner);
    EXPECT_EQ(o.header.flags, c.flags) << c.winner;
    EXPECT_EQ(o.header.mode, MODE_FAST);
    EXPECT_EQ(o.header.format, FORMAT_NDJSON) << c.winner << ": the resolved format, whatever wins";
    EXPECT_EQ(o.header.original_size, INPUT.size());
    EXPECT_EQ(o.header.crc32, crc32_of(INPUT));
    EXPECT_EQ(o.header.compressed_size, 100u);
    EXPECT_EQ(o.header.meta_len, c.block ? 10u : 0u) << c.winner;
    EXPECT_EQ(o.block, c.block ? Bytes(10, 'm') : Bytes{}) << c.winner;
  }
}

// Totals: payload + 32, plus the metadata estimate (10 raw bytes here) for
// the candidates that store a block. Equal totals keep the earlier candidate.
TEST(CompressDriver, TieKeepsTheEarlierCandidate) {
  struct Case {
    std::string name;
    std::map<std::string, long> sizes;
    std::string winner;
  };
  // With a 10-byte block, zstd:T at 100 totals 142 and zstd:raw at 110 also totals 142, so the
  // earlier one stays; raw at 109 totals 141 and wins. When every payload is 1000, the block-less
  // zstd:raw at 1032 beats zstd:T at 1042.
  const std::vector<Case> cases = {
      {"raw ties transformed with its block", {{"zstd:T", 100}, {"zstd:raw", 110}}, "zstd:T"},
      {"raw one byte smaller", {{"zstd:T", 100}, {"zstd:raw", 109}}, "zstd:raw"},
      {"brotli raw ties zstd transformed", {{"zstd:T", 100}, {"brotli:raw", 110}}, "zstd:T"},
      {"brotli raw ties zstd raw", {{"zstd:raw", 50}, {"brotli:raw", 50}}, "zstd:raw"},
      {"quality 10 ties quality 11", {{"brotli:T@11", 50}, {"brotli:T@10", 50}}, "brotli:T@11"},
      {"embedded ties brotli transformed", {{"brotli:T@11", 50}, {"brotli:E@11", 60}}, "brotli:T@11"},
      {"embedded one byte smaller", {{"brotli:T@11", 50}, {"brotli:E@11", 59}}, "brotli:E@11"},
      {"zstd embedded ties brotli embedded", {{"brotli:E@10", 40}, {"zstd:E", 40}}, "brotli:E@10"},
      {"all equal payloads", {}, "zstd:raw"},
  };
  for (const Case& c : cases) {
    FakeCoders f = small_fake(10);
    f.sizes = c.sizes;
    EXPECT_EQ(run_fast(f, INPUT).winner, c.winner) << c.name;
  }
}

TEST(CompressDriver, ZstdFailuresOfTransformedAndRawAreFatalAndAppendNothing) {
  for (const std::string failing : {"zstd:T", "zstd:raw"}) {
    FakeCoders f = small_fake(10);
    f.sizes[failing] = -1;
    Bytes out = bytes_of("kept");
    // The output starts with "kept": a fatal failure must leave the caller's bytes exactly as they
    // were and append nothing.
    Status st = compress_into(INPUT, MODE_FAST, FORMAT_AUTO, std::nullopt, out, f.hooks(INPUT));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::Other);
    EXPECT_EQ(st.error().message, "fake failure of " + failing);
    EXPECT_EQ(out, bytes_of("kept"));
  }
}

TEST(CompressDriver, OtherFailuresSkipTheirCandidate) {
  struct Case {
    std::string name;
    std::vector<std::string> failing;
    std::map<std::string, long> sizes;
    std::string winner;
  };
  const std::vector<Case> cases = {
      {"brotli raw", {"brotli:raw"}, {{"brotli:raw", 1}, {"zstd:E", 500}}, "zstd:E"},
      {"one brotli quality", {"brotli:T@11"}, {{"brotli:T@10", 300}}, "brotli:T@10"},
      {"every brotli", {"brotli:raw", "brotli:T@11", "brotli:T@10", "brotli:E@11", "brotli:E@10"},
       {{"zstd:T", 900}}, "zstd:T"},
      {"zstd embedded", {"zstd:E"}, {{"brotli:E@10", 700}}, "brotli:E@10"},
      {"dictionary", {"dict"}, {{"zstd:T", 900}}, "zstd:T"},
  };
  for (const Case& c : cases) {
    FakeCoders f = small_fake(10);
    f.transformed = Bytes(9000, 't');
    f.sizes = c.sizes;
    // Failures are set after the sizes, so in the "brotli raw" case the size of 1 is overwritten
    // and zstd:E, at 500 against defaults of 1000, wins.
    for (const std::string& tag : c.failing) f.sizes[tag] = -1;
    Bytes out = bytes_of("x");
    ASSERT_TRUE(compress_into(INPUT, MODE_FAST, FORMAT_AUTO, std::nullopt, out, f.hooks(INPUT)).ok()) << c.name;
    // The first byte is the caller's "x" prefix, which compress_into keeps, so the container is
    // read from one byte in.
    EXPECT_EQ(read_container(ByteSpan(out).subspan(1)).winner, c.winner) << c.name;
  }
}

TEST(CompressDriver, DictionaryIsOfferedTheZstdPayloadLengthToBeat) {
  FakeCoders f = small_fake(0);
  f.transformed = Bytes(8192, 't');
  f.sizes["zstd:T"] = 777;
  f.sizes["dict"] = 700;
  Outcome o = run_fast(f, INPUT, 4);
  // The second call is the dictionary's; it is given the caller's level 4 and zstd:T's 777 as the
  // length to beat, and its 700-byte payload wins.
  EXPECT_EQ(f.calls.at(1), "dict@4 beat 777");
  EXPECT_EQ(o.winner, "dict");
  EXPECT_EQ(o.header.flags, FLAG_DICTIONARY);
}

TEST(CompressDriver, LevelAndQualityBoundaries) {
  struct Case {
    size_t size;  // of both the input and T
    std::vector<std::string> calls;
  };
  // Input and T of up to 1 MiB use level 19 with qualities 11 and 10. Above that and up to 10 MiB
  // they use level 13 and quality 9 only. Above 10 MiB they use level 9 and quality 9. Raw brotli
  // drops from 11 to 9 past 1 MiB as well.
  const std::vector<Case> cases = {
      {1048576, {"zstd:T@19", "dict@19 beat 1000", "zstd:raw@19", "brotli:raw@11 text", "brotli:T@11", "brotli:T@10"}},
      {1048577, {"zstd:T@13", "dict@13 beat 1000", "zstd:raw@13", "brotli:raw@9 text", "brotli:T@9"}},
      {10485760, {"zstd:T@13", "dict@13 beat 1000", "zstd:raw@13", "brotli:raw@9 text", "brotli:T@9"}},
      {10485761, {"zstd:T@9", "dict@9 beat 1000", "zstd:raw@9", "brotli:raw@9 text", "brotli:T@9"}},
  };
  for (const Case& c : cases) {
    FakeCoders f;
    f.transformed = Bytes(c.size, 't');
    const Bytes input(c.size, 'i');
    run_fast(f, input);
    EXPECT_EQ(f.calls, c.calls) << c.size;
  }
}

TEST(CompressDriver, EmbeddedCandidatesUseTheLengthOfTheEmbeddedBuffer) {
  // 4 + 10 + 1,048,563 = 1,048,577 bytes: T is still small, E_in is not.
  FakeCoders f = small_fake(10);
  f.transformed = Bytes(1048563, 't');
  run_fast(f, INPUT);
  // The embedded buffer is over 1 MiB, so its candidates drop to quality 9 and level 13, while T
  // stays at 19, 11 and 10.
  const std::vector<std::string> expected = {"zstd:T@19",   "dict@19 beat 1000", "zstd:raw@19", "brotli:raw@11 text",
                                             "brotli:T@11", "brotli:T@10",       "brotli:E@9",  "zstd:E@13"};
  EXPECT_EQ(f.calls, expected);
}

TEST(CompressDriver, CallerLevelReachesEveryZstdCandidateButNotMetadataOrBrotli) {
  for (int32_t level : {-3, 0, 5, 22}) {
    FakeCoders f = small_fake(100);
    f.transformed = Bytes(8192, 't');
    run_fast(f, INPUT, level);
    const std::string l = std::to_string(level);
    // M is always compressed at 19 and the brotli qualities do not change; only zstd:T, the
    // dictionary, zstd:raw and zstd:E take the caller's level.
    const std::vector<std::string> expected = {"zstd:T@" + l,  "dict@" + l + " beat 1000", "zstd:M@19",
                                               "zstd:raw@" + l, "brotli:raw@11 text",       "brotli:T@11",
                                               "brotli:T@10",   "brotli:E@11",              "brotli:E@10",
                                               "zstd:E@" + l};
    EXPECT_EQ(f.calls, expected) << level;
  }
}

TEST(CompressDriver, EmbeddedBufferIsLengthMetadataThenTransformed) {
  FakeCoders f = small_fake(3);
  Bytes seen;
  CodecHooks h = f.hooks(INPUT);
  auto zstd = h.zstd_compress;
  h.zstd_compress = [&](ByteSpan in, int32_t level) {
    // The buffer is picked out by length (4 + 3 + 11 = 18), which differs from T (11), the input
    // (16) and M (3).
    if (in.size() == 4 + 3 + f.transformed.size()) seen.assign(in.begin(), in.end());
    return zstd(in, level);
  };
  Bytes out;
  ASSERT_TRUE(compress_into(INPUT, MODE_FAST, FORMAT_AUTO, std::nullopt, out, h).ok());
  // A little-endian u32 length of M, then M, then T.
  Bytes expected = {3, 0, 0, 0, 'm', 'm', 'm'};
  append(expected, f.transformed);
  EXPECT_EQ(seen, expected);
}

// Metadata of at most 64 bytes is stored raw; longer metadata is stored as its
// zstd frame only when that is strictly shorter. The block's length is the
// estimate added to the totals of the block candidates.
TEST(CompressDriver, MetadataBlockRule) {
  struct Case {
    std::string name;
    size_t metadata_len;
    long zstd_metadata;  // fake zstd frame length of M; -1 fails
    uint8_t flags;
    uint32_t meta_len;
    bool compress_called;
  };
  // 0x04 is added when the block holds M's zstd frame. At 65 bytes the frame is used only when it
  // is shorter (64), and a failed metadata compression falls back to the raw block instead of
  // failing.
  const std::vector<Case> cases = {
      {"64 bytes stay raw", 64, 1, 0x01, 64, false},
      {"65 bytes compressed when shorter", 65, 64, 0x05, 64, true},
      {"65 bytes raw when the frame is as long", 65, 65, 0x01, 65, true},
      {"65 bytes raw when compression fails", 65, -1, 0x01, 65, true},
      {"1 byte", 1, 1, 0x01, 1, false},
  };
  for (const Case& c : cases) {
    FakeCoders f = small_fake(c.metadata_len);
    f.sizes["zstd:T"] = 10;
    f.sizes["zstd:M"] = c.zstd_metadata;
    Outcome o = run_fast(f, INPUT);
    EXPECT_EQ(o.winner, "zstd:T") << c.name;
    EXPECT_EQ(o.header.flags, c.flags) << c.name;
    EXPECT_EQ(o.header.meta_len, c.meta_len) << c.name;
    EXPECT_EQ(o.block.size(), c.meta_len) << c.name;
    const bool called = std::find(f.calls.begin(), f.calls.end(), "zstd:M@19") != f.calls.end();
    EXPECT_EQ(called, c.compress_called) << c.name;
    // The metadata is compressed once, for the estimate and the block alike.
    EXPECT_LE(std::count(f.calls.begin(), f.calls.end(), "zstd:M@19"), 1) << c.name;
  }
}

TEST(CompressDriver, EstimateIsTheCompressedBlockLength) {
  // M = 200 bytes, its frame 50: zstd:T totals 100 + 50 + 32 = 182.
  for (long raw : {149L, 150L}) {
    FakeCoders f = small_fake(200);
    f.sizes = {{"zstd:T", 100}, {"zstd:M", 50}, {"brotli:raw", raw}};
    // brotli:raw at 149 totals 181 and beats 182; at 150 it ties at 182 and the earlier zstd:T is
    // kept.
    EXPECT_EQ(run_fast(f, INPUT).winner, raw == 149 ? "brotli:raw" : "zstd:T") << raw;
  }
}

TEST(CompressDriver, FormatIsResolvedOnceAndPassedToTheTransforms) {
  struct Case {
    std::string input;
    Format requested;
    Format stored;
  };
  // An explicit format is stored even when the data does not match it ("plain" as JSON); only
  // FORMAT_AUTO is detected.
  const std::vector<Case> cases = {
      {"{\"a\":1}\n{\"a\":2}\n", FORMAT_AUTO, FORMAT_NDJSON},
      {"[1,2]", FORMAT_AUTO, FORMAT_JSON},
      {"plain", FORMAT_AUTO, FORMAT_GENERIC},
      {"[1,2]", FORMAT_GENERIC, FORMAT_GENERIC},
      {"plain", FORMAT_JSON, FORMAT_JSON},
      {"plain", FORMAT_NDJSON, FORMAT_NDJSON},
  };
  for (const Case& c : cases) {
    for (Mode mode : {MODE_MAX, MODE_FAST}) {
      FakeCoders f = small_fake(0);
      const ByteSpan input = as_span(c.input);
      CodecHooks h = f.hooks(input);
      std::vector<std::pair<int, int>> seen;
      h.apply_transforms = [&](ByteSpan, Format format, Mode m) {
        seen.emplace_back(format, m);
        return TransformedData{f.transformed, {}};
      };
      // MODE_MAX runs the CM engine instead of the zstd and brotli candidates, so it is given a
      // result of its own.
      h.cm_compress = [](ByteSpan, CmMode) -> Result<Bytes> { return Bytes(4, 0); };
      Bytes out;
      ASSERT_TRUE(compress_into(input, mode, c.requested, std::nullopt, out, h).ok());
      EXPECT_EQ(read_container(out).header.format, c.stored) << c.input;
      // The transforms are called exactly once, with the resolved format and the request's mode.
      EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{c.stored, mode}})) << c.input;
    }
  }
}

// The drivers take (mode, format) and the transforms (format, mode): a mode
// and a format in each other's place, or bare bytes, must not compile.
template <class M, class F>
constexpr bool compress_takes = requires(ByteSpan data, M m, F f, Bytes& out) {
  compress_into(data, m, f, std::nullopt, out);
};
template <class M, class F>
constexpr bool build_takes = requires(ByteSpan data, M m, F f) { build_container(data, m, f, std::nullopt); };
using TransformsHook = decltype(CodecHooks::apply_transforms);
struct SwappedTransforms {
  TransformedData operator()(ByteSpan, Mode, Format) const { return {}; }
};
static_assert(compress_takes<Mode, Format> && build_takes<Mode, Format>);
// Mode and Format do not convert to each other, so swapped arguments or plain integers are
// rejected at compile time rather than stored.
static_assert(!compress_takes<Format, Mode> && !build_takes<Format, Mode>);
static_assert(!compress_takes<uint8_t, uint8_t> && !build_takes<uint8_t, uint8_t>);
// The transforms hook cannot be built from a callable that takes (Mode, Format), so a hook with
// the order swapped does not compile either.
static_assert(!std::is_constructible_v<TransformsHook, SwappedTransforms>);

TEST(CompressDriver, RefusesCodesOutsideTheTables) {
  Bytes out;
  // 3 is refused as a mode and 12 as a format, and neither call writes anything to the output.
  EXPECT_FALSE(compress_into(INPUT, static_cast<Mode>(3), FORMAT_AUTO, std::nullopt, out).ok());
  EXPECT_FALSE(compress_into(INPUT, MODE_FAST, static_cast<Format>(12), std::nullopt, out).ok());
  EXPECT_TRUE(out.empty());
}

// The codes a request may carry: written codes are stored as asked, auto is
// detected, and a reserved code (which a reader would name but no transform
// knows) or one outside the table is refused with nothing built.
TEST(CompressDriver, StoresOnlyWrittenFormatCodes) {
  struct Case {
    int code;
    int stored;           // -1: refused
    std::string message;  // of a refusal
  };
  // Codes 0, 1 and 3 are stored as asked and plain text under auto resolves to 0. Codes 2, 4, 9
  // and 10 are named reserved codes, while 12 and 255 are unknown; all six are refused with
  // InvalidData.
  const std::vector<Case> cases = {
      {FORMAT_GENERIC, 0, ""},
      {FORMAT_JSON, 1, ""},
      {FORMAT_NDJSON, 3, ""},
      {FORMAT_AUTO, 0, ""},  // plain text is detected as generic
      {2, -1, "format markdown (2) is reserved: containers never store it"},
      {4, -1, "format csv (4) is reserved: containers never store it"},
      {9, -1, "format yaml (9) is reserved: containers never store it"},
      {10, -1, "format xml (10) is reserved: containers never store it"},
      {12, -1, "unknown format: 12"},
      {255, -1, "unknown format: 255"},
  };
  const Bytes input = bytes_of("plain text, not JSON");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Result<ContainerParts> parts = build_container(input, MODE_FAST, static_cast<Format>(c.code), std::nullopt);
    Bytes out = bytes_of("kept");
    Status st = compress_into(input, MODE_FAST, static_cast<Format>(c.code), std::nullopt, out);
    if (c.stored < 0) {
      EXPECT_TRUE(fails_with(parts, ErrorKind::InvalidData, c.message));
      EXPECT_FALSE(st.ok());
      EXPECT_EQ(out, bytes_of("kept"));
    } else {
      ASSERT_TRUE(parts.ok()) << parts.error().message;
      EXPECT_EQ(parts->header.format, c.stored);
      EXPECT_TRUE(st.ok());
    }
  }
}

// Modes "max" and "balanced": the payload is the transformed length (u64,
// top bit clear) and the CM stream; metadata always goes into a block.
TEST(CompressDriver, CmPayloadFramingAndMetadataBlock) {
  struct Case {
    Mode mode;
    size_t metadata_len;
    long zstd_metadata;
    uint8_t flags;
  };
  // Even in CM modes, metadata of at most 64 bytes is stored raw with 0x01, longer metadata gets
  // 0x05 when its frame is shorter, and empty metadata leaves the flags at 0.
  const std::vector<Case> cases = {
      {MODE_MAX, 0, 0, 0x00},         {MODE_MAX, 10, 0, 0x01},       {MODE_MAX, 100, 40, 0x05},
      {MODE_BALANCED, 0, 0, 0x00},    {MODE_BALANCED, 64, 1, 0x01},  {MODE_BALANCED, 65, 30, 0x05},
  };
  for (const Case& c : cases) {
    FakeCoders f = small_fake(c.metadata_len);
    f.sizes["zstd:M"] = c.zstd_metadata;
    CodecHooks h = f.hooks(INPUT);
    std::string used;
    h.cm_compress = [&](ByteSpan in, CmMode mode) -> Result<Bytes> {
      used = mode == CmMode::Max ? "max" : "balanced";
      EXPECT_TRUE(std::equal(in.begin(), in.end(), f.transformed.begin(), f.transformed.end()));
      return bytes_of("STREAM");
    };
    Bytes out;
    ASSERT_TRUE(compress_into(INPUT, c.mode, FORMAT_AUTO, 7, out, h).ok());
    Outcome o = read_container(out);
    EXPECT_EQ(used, c.mode == MODE_MAX ? "max" : "balanced");
    EXPECT_EQ(o.header.mode, c.mode);
    EXPECT_EQ(o.header.flags, c.flags) << int(c.mode) << " " << c.metadata_len;
    Bytes expected_payload;
    put_u64(expected_payload, f.transformed.size());
    append(expected_payload, as_span("STREAM"));
    // The payload is the u64 length of T followed by the CM stream, so T's length is known before
    // the stream is decoded.
    EXPECT_EQ(o.payload, expected_payload);
    // No fast-mode coder runs and the caller's level goes nowhere.
    for (const std::string& call : f.calls) EXPECT_EQ(call, "zstd:M@19");
  }
}

TEST(CompressDriver, EngineFailureIsTheCompressionFailure) {
  for (Mode mode : {MODE_MAX, MODE_BALANCED}) {
    FakeCoders f = small_fake(0);
    CodecHooks h = f.hooks(INPUT);
    h.cm_compress = [](ByteSpan, CmMode) -> Result<Bytes> {
      return other_error("engine tables could not be allocated");
    };
    Bytes out = bytes_of("kept");
    // An engine error is returned as it is, with its kind and message, and the caller's output
    // keeps its prefix untouched.
    Status st = compress_into(INPUT, mode, FORMAT_AUTO, std::nullopt, out, h);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::Other);
    EXPECT_EQ(st.error().message, "engine tables could not be allocated");
    EXPECT_EQ(out, bytes_of("kept"));
  }
}

// Metadata too long for the 32-bit length fields is never written truncated:
// the input is stored untransformed (limit lowered here instead of 4 GiB).
TEST(CompressDriver, OversizedMetadataFallsBackToTheUntransformedInput) {
  {
    FakeCoders f = small_fake(10);
    CodecHooks h = f.hooks(INPUT);
    h.metadata_len_limit = 9;
    Bytes out;
    ASSERT_TRUE(compress_into(INPUT, MODE_FAST, FORMAT_AUTO, std::nullopt, out, h).ok());
    // 10 bytes of M exceed the limit of 9, so T and M are dropped and only the input-based
    // candidates run; zstd:raw wins because the payload sizes tie and it runs first.
    const std::vector<std::string> expected = {"zstd:raw@19", "brotli:raw@11 text"};
    EXPECT_EQ(f.calls, expected);
    Outcome o = read_container(out);
    EXPECT_EQ(o.winner, "zstd:raw");
    EXPECT_EQ(o.header.flags, 0);
    EXPECT_EQ(o.header.meta_len, 0u);
  }
  {
    FakeCoders f = small_fake(9);  // at the limit: kept
    CodecHooks h = f.hooks(INPUT);
    h.metadata_len_limit = 9;
    Bytes out;
    ASSERT_TRUE(compress_into(INPUT, MODE_FAST, FORMAT_AUTO, std::nullopt, out, h).ok());
    // The limit is inclusive: 9 bytes keep the transforms, so the transformed candidate runs
    // first.
    EXPECT_EQ(f.calls.front(), "zstd:T@19");
  }
  for (Mode mode : {MODE_MAX, MODE_BALANCED}) {
    FakeCoders f = small_fake(100);
    CodecHooks h = f.hooks(INPUT);
    h.metadata_len_limit = 99;
    Bytes coded;
    h.cm_compress = [&](ByteSpan in, CmMode) -> Result<Bytes> {
      coded.assign(in.begin(), in.end());
      return Bytes(4, 0);
    };
    Bytes out;
    ASSERT_TRUE(compress_into(INPUT, mode, FORMAT_AUTO, std::nullopt, out, h).ok());
    // In CM modes the fallback codes the input itself, with no block and the input's 16-byte
    // length as the payload's u64 prefix.
    EXPECT_EQ(coded, INPUT);
    Outcome o = read_container(out);
    EXPECT_EQ(o.header.flags, 0);
    EXPECT_EQ(o.header.meta_len, 0u);
    EXPECT_EQ(load_u64(o.payload.data()), INPUT.size());
  }
}

TEST(CompressDriver, BuildContainerGivesThePartsThatCompressIntoWrites) {
  const Bytes input = bytes_of("{\"k\": \"value value value value\"}\n{\"k\": \"other\"}\n");
  Result<ContainerParts> parts = build_container(input, MODE_FAST, FORMAT_AUTO, std::nullopt);
  ASSERT_TRUE(parts.ok());
  Bytes joined;
  write_container_header(parts->header, joined);
  append(joined, parts->metadata_block);
  append(joined, parts->payload);
  Bytes out = bytes_of("prefix");
  ASSERT_TRUE(compress_into(input, MODE_FAST, FORMAT_AUTO, std::nullopt, out).ok());
  // compress_into appends exactly header, block and payload after the caller's 6-byte prefix.
  EXPECT_EQ(Bytes(out.begin() + 6, out.end()), joined);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), bytes_of("prefix"));
}

// Empty input: T and M are empty, so only ZstdTransformed, ZstdRaw, BrotliRaw
// and the two BrotliTransformed qualities run; the one-byte brotli stream of
// the empty input wins and the later equal BrotliTransformed streams do not
// replace it.
TEST(CompressDriver, EmptyInputContainer) {
  Bytes out;
  ASSERT_TRUE(compress_into({}, MODE_FAST, FORMAT_AUTO, std::nullopt, out).ok());
  Result<Bytes> brotli = brotli_compress({}, 11, true);
  ASSERT_TRUE(brotli.ok());
  ASSERT_EQ(brotli->size(), 1u);
  // Version 3, fast mode, generic format (auto on empty input) and only the brotli flag.
  // original_size is 0, compressed_size is 1 and the CRC-32 of empty input is 0, followed by the
  // one brotli byte.
  Bytes expected = {'Q', 'L', 'V', 0x03, 0x03, MODE_FAST, FORMAT_GENERIC, FLAG_BROTLI};
  put_u64(expected, 0);
  put_u64(expected, 1);
  put_u32(expected, 0);
  put_u32(expected, 0);
  append(expected, *brotli);
  EXPECT_EQ(out, expected);
  Result<Bytes> back = decompress_container(out);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

}  // namespace
}  // namespace qlv::test
