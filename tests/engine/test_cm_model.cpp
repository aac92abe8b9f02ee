// The four engine entry points: round trip, determinism, empty and damaged
// streams, and allocation failure.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/cm_model.h"
#include "engine_test_support.h"

namespace qlv {
namespace {

using Compress = Result<Bytes> (*)(ByteSpan, const CmConfig&);
using Decompress = Result<Bytes> (*)(ByteSpan, uint64_t, const CmConfig&);

// Pairs a mode's name with its two entry points so every test below runs the same checks over both
// modes; the name also picks the full-size config in RoundTripsAtRealTableSizes.
struct EntryPoints {
  const char* mode;
  Compress compress;
  Decompress decompress;
};

const std::vector<EntryPoints> MODES = {
    {"max", cm_compress_max, cm_decompress_max},
    {"balanced", cm_compress_balanced, cm_decompress_balanced},
};

// Compresses, optionally compresses a second time and requires a byte-identical stream, then
// decompresses with the input's own length and requires the input back.
void expect_round_trip(const EntryPoints& m, const EngineInput& input, const CmConfig& config,
                       bool check_determinism = true) {
  SCOPED_TRACE(std::string(m.mode) + ": " + input.name);
  auto stream = m.compress(input.bytes, config);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  // Four bytes is what an empty input codes to (see EmptyInputAndEmptyOutput), so no stream may be
  // shorter.
  ASSERT_GE(stream->size(), 4u);
  if (check_determinism) {
    auto again = m.compress(input.bytes, config);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *stream);
  }
  // The output length is passed in by the caller rather than read from the stream.
  auto back = m.decompress(*stream, input.bytes.size(), config);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, input.bytes);
}

TEST(CmModel, RoundTripsAtSmallTableSizes) {
  for (const EntryPoints& m : MODES) {
    for (const EngineInput& input : engine_inputs()) expect_round_trip(m, input, small_cm_config());
  }
}

// The slowest case, on its own so that it runs beside the others; the
// shorter cases already show that coding is repeatable.
TEST(CmModel, LongLineRoundTripsAtSmallTableSizes) {
  // Determinism is off here, which saves the second compression of the slowest input.
  for (const EntryPoints& m : MODES) expect_round_trip(m, long_line_input(), small_cm_config(), false);
}

// Every call maps the full tables lazily; a few cases keep this quick.
TEST(CmModel, RoundTripsAtRealTableSizes) {
  std::vector<EngineInput> inputs = engine_inputs();
  for (const EntryPoints& m : MODES) {
    // The mode is a C string, so it is wrapped in std::string to compare text rather than
    // pointers.
    const CmConfig& config = std::string(m.mode) == "max" ? CM_CONFIG_MAX : CM_CONFIG_BALANCED;
    for (const EngineInput& input : inputs) {
      // Only three inputs at full size, because each call maps the full tables.
      if (input.name == "empty" || input.name == "json" || input.name == "run longer than 255") {
        expect_round_trip(m, input, config);
      }
    }
  }
}

TEST(CmModel, EmptyInputAndEmptyOutput) {
  for (const EntryPoints& m : MODES) {
    SCOPED_TRACE(m.mode);
    auto stream = m.compress({}, small_cm_config());
    ASSERT_TRUE(stream.ok());
    // An empty input still yields a four-byte stream, all zero.
    EXPECT_EQ(*stream, (Bytes{0, 0, 0, 0}));
    Bytes junk = {1, 2, 3, 4, 5, 6};
    // With a requested length of 0 the junk stream is never decoded into anything: the result is
    // empty and ok.
    auto back = m.decompress(junk, 0, small_cm_config());
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->empty());
  }
}

TEST(CmModel, DamagedStreamsStillGiveNBytes) {
  Bytes input = json_sample();
  for (const EntryPoints& m : MODES) {
    SCOPED_TRACE(m.mode);
    auto stream = m.compress(input, small_cm_config());
    ASSERT_TRUE(stream.ok());
    // Three forms of damage: the last 3 bytes cut off, no bytes at all, and a single 0x80 byte.
    // For these only the length of the output is checked, not its content.
    Bytes cut(stream->begin(), stream->end() - 3);
    Bytes extended = *stream;
    extended.insert(extended.end(), {9, 9, 9});
    for (const Bytes& damaged : {cut, Bytes{}, Bytes{0x80}}) {
      auto back = m.decompress(damaged, input.size(), small_cm_config());
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->size(), input.size());
    }
    // Bytes appended after a complete stream do not change what decodes: the exact input must come
    // back.
    auto back = m.decompress(extended, input.size(), small_cm_config());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, input);
  }
}

TEST(CmModel, BalancedSizesAreMaxWithTheByteTablesHalved) {
  EXPECT_EQ(CM_CONFIG_MAX.context_map_bytes[0], uint64_t{64} << 20);
  EXPECT_EQ(CM_CONFIG_MAX.match_hash_entries, uint64_t{16} << 20);
  EXPECT_EQ(CM_CONFIG_MAX.ppm_order_nodes[0], 1u);
  EXPECT_EQ(CM_CONFIG_MAX.ppm_order_nodes[PPM_MAX_ORDER], 0x40000u);
  const auto max = cm_config_slots(CM_CONFIG_MAX);
  const auto balanced = cm_config_slots(CM_CONFIG_BALANCED);
  for (size_t i = 0; i < CM_CONFIG_SLOTS; ++i) {
    SCOPED_TRACE(i);
    // The last PPM_ORDERS slots are PPM node counts; balanced keeps those equal to max and halves
    // every other size.
    const bool ppm_nodes = i >= CM_CONFIG_SLOTS - PPM_ORDERS;
    // x & (x - 1) is 0 for a power of two, e.g. 64 MiB = 1 << 26 gives 0.
    EXPECT_EQ(*max[i] & (*max[i] - 1), 0u);
    EXPECT_EQ(*balanced[i], ppm_nodes ? *max[i] : *max[i] / 2);
  }
  // The PPM node counts add up to 11,075,841.
  uint64_t nodes = 0;
  for (uint64_t count : CM_CONFIG_MAX.ppm_order_nodes) nodes += count;
  EXPECT_EQ(nodes, 11075841u);
}

TEST(CmModel, ConfigSlotsListEverySizeOnceInSlotOrder) {
  CmConfig config{};
  const auto slots = cm_config_slots(config);
  // Slot order runs from the context map sizes, with match history at index CM_CONTEXT_ORDERS, to
  // the highest PPM order last.
  EXPECT_EQ(slots.front(), &config.context_map_bytes[0]);
  EXPECT_EQ(slots[CM_CONTEXT_ORDERS], &config.match_history_bytes);
  EXPECT_EQ(slots.back(), &config.ppm_order_nodes[PPM_MAX_ORDER]);
  // Distinct and inside the config: with the size check on CmConfig, every
  // field is listed exactly once.
  std::set<const uint64_t*> seen(slots.begin(), slots.end());
  // The set's size equals the slot count only if no two slots point at the same field.
  EXPECT_EQ(seen.size(), CM_CONFIG_SLOTS);
  for (const uint64_t* size : slots) {
    // Each pointer must fall inside the config object, between its first byte and one past its
    // end.
    EXPECT_GE(reinterpret_cast<const char*>(size), reinterpret_cast<const char*>(&config));
    EXPECT_LT(reinterpret_cast<const char*>(size), reinterpret_cast<const char*>(&config + 1));
  }
}

TEST(CmModel, ConfigErrorsAreReportedNotCoded) {
  struct Case {
    const char* name;
    size_t slot;
    uint64_t size;
    // Left empty for cases where only failure is required, not a particular message.
    std::string message = "";  // when the config check (not an allocation) refuses it
  };
  // Messages number context maps one above the slot index: slot 6 is reported as "context map 7",
  // while plain size errors use the slot index itself (slot 3, slot 20).
  const std::vector<Case> cases = {
      {"not a power of two", 3, 3000, "engine table size 3 is not a power of two"},
      {"zero", 12, 0, "engine table size 12 is not a power of two"},
      {"bucket map below one bucket", 6, 2, "engine context map 7 is too small"},
      {"unmappable context map", 0, uint64_t{1} << 62},
      {"match ring beyond 32-bit positions", 9, uint64_t{1} << 33},
      {"unmappable match table", 10, uint64_t{1} << 61},
      {"unmappable word table", 11, uint64_t{1} << 62},
      {"unmappable sparse tables", 12, uint64_t{1} << 62},
      {"unmappable repeat table", 13, uint64_t{1} << 62},
      {"unmappable structure table", 14, uint64_t{1} << 62},
      {"PPM node count not a power of two", 20, 3, "engine table size 20 is not a power of two"},
      {"unmappable PPM tables", 27, uint64_t{1} << 56},
  };
  Bytes input = {1, 2, 3};
  for (const EntryPoints& m : MODES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.mode) + ": " + c.name);
      CmConfig config = small_cm_config();
      *cm_config_slots(config)[c.slot] = c.size;
      auto stream = m.compress(input, config);
      ASSERT_FALSE(stream.ok());
      if (!c.message.empty()) {
        EXPECT_EQ(stream.error().message, c.message);
      }
      // A well-formed stream with a bad config must also fail, so decompression also refuses the
      // config rather than decoding with it.
      auto back = m.decompress(Bytes{0, 0, 0, 0}, 3, config);
      EXPECT_FALSE(back.ok());
    }
  }
}

}  // namespace
}  // namespace qlv

namespace qlv {
namespace {

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes one past the last hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// "balanced" reports its progress on standard error once it codes at least
// 100,001 bytes; "max" never does.
TEST(CmModel, BalancedWritesProgressLinesForLongInputsOnly) {
  struct Case {
    const char* name;
    Compress compress;
    size_t length;
    size_t lines;  // "\r[gru] compressing..." lines expected
  };
  const std::vector<Case> cases = {
      {"balanced, 100,001 bytes", cm_compress_balanced, 100'001, 21},
      {"max, 100,001 bytes", cm_compress_max, 100'001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input(c.length);
    // Fills the input by repeating the 9-byte text {"k":12} plus a newline.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>("{\"k\":12}\n"[i % 9]);
    ::testing::internal::CaptureStderr();
    auto stream = c.compress(input, small_cm_config());
    std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(count_of(written, "\r[gru] compressing... "), c.lines);
    if (c.lines) {
      // rfind with position 0 matches only at the start, so this requires the output to begin with
      // the 4% line.
      EXPECT_EQ(written.rfind("\r[gru] compressing... 4%", 0), 0u);
      // The last two lines are 99% and then 100%, and only the 100% line ends with a newline.
      EXPECT_TRUE(written.ends_with("\r[gru] compressing... 99%\r[gru] compressing... 100%\n"));
    }
  }
}

}  // namespace
}  // namespace qlv
