// The engine entry points: round trip, determinism, empty and damaged
// streams, and allocation failure.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/cm_engine.h"
#include "engine/cm_coder.h"
#include "engine_test_support.h"

namespace qlv {
namespace {

// One mode's entry points, over the given table sizes or (nullptr) the
// mode's own.
struct EntryPoints {
  // Mode name used only in test traces.
  const char* mode;
  CmMode cm_mode;

  // A non-null config is wrapped in CmTables, the only table argument the coder accepts with a
  // mode. A null config makes the call use the mode's built-in sizes.
  Result<Bytes> compress(ByteSpan input, const CmConfig* config) const {
    return config ? cm_compress(input, cm_mode, CmTables(*config)) : cm_compress(input, cm_mode);
  }
  // Takes the original length n and must be given the same config that compress used.
  Result<Bytes> decompress(ByteSpan stream, uint64_t n, const CmConfig* config) const {
    return config ? cm_decompress(stream, n, cm_mode, CmTables(*config)) : cm_decompress(stream, n, cm_mode);
  }
};

// Both modes run through every round-trip, damage and error test below.
const std::vector<EntryPoints> MODES = {
    {"max", CmMode::Max},
    {"balanced", CmMode::Balanced},
};

// Built once from small_cm_config and passed to the entry points by pointer.
const CmConfig SMALL = small_cm_config();

// The mode is named once: a config where the tables go does not compile, so
// one mode's sizes never reach the other mode's coder by accident.
template <class Tables>
constexpr bool compress_takes = requires(ByteSpan input, Tables tables) { cm_compress(input, CmMode::Max, tables); };
// True when a cm_decompress call with that table argument compiles; the requires expression is
// only checked, never run.
template <class Tables>
constexpr bool decompress_takes =
    requires(ByteSpan stream, Tables tables) { cm_decompress(stream, 1, CmMode::Max, tables); };
static_assert(compress_takes<CmTables> && decompress_takes<CmTables>);
// A bare CmConfig must not reach either coder: if it ever converted implicitly, the build would
// fail here.
static_assert(!compress_takes<CmConfig> && !decompress_takes<CmConfig>);

TEST(CmCoder, EachModeCodesWithItsOwnSizes) {
  // Each mode's config is the named constant itself, not a copy, so the addresses must match.
  EXPECT_EQ(&cm_mode_config(CmMode::Max), &CM_CONFIG_MAX);
  EXPECT_EQ(&cm_mode_config(CmMode::Balanced), &CM_CONFIG_BALANCED);
}

void expect_round_trip(const EntryPoints& m, const EngineInput& input, const CmConfig* config,
                       bool check_determinism = true) {
  SCOPED_TRACE(std::string(m.mode) + ": " + input.name);
  auto stream = m.compress(input.bytes, config);
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  // Even an empty input yields at least the four bytes of the encoder's flush.
  ASSERT_GE(stream->size(), 4u);
  // Coding must be repeatable: a second run over the same input and config gives identical bytes.
  if (check_determinism) {
    auto again = m.compress(input.bytes, config);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *stream);
  }
  // Decoding is given the original length and must return exactly the input.
  auto back = m.decompress(*stream, input.bytes.size(), config);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, input.bytes);
}

TEST(CmCoder, RoundTripsAtSmallTableSizes) {
  for (const EntryPoints& m : MODES) {
    // Every shared input, from empty to 3000 random bytes and the JSON sample, is coded at the
    // tiny table sizes.
    for (const EngineInput& input : engine_inputs()) expect_round_trip(m, input, &SMALL);
  }
}

// The slowest case, on its own so that it runs beside the others; the
// shorter cases already show that coding is repeatable.
TEST(CmCoder, LongLineRoundTripsAtSmallTableSizes) {
  // The determinism check is skipped, halving the work for this 65,542-byte input.
  for (const EntryPoints& m : MODES) expect_round_trip(m, long_line_input(), &SMALL, false);
}

// Every call maps the full tables lazily; a few cases keep this quick.
TEST(CmCoder, RoundTripsAtRealTableSizes) {
  std::vector<EngineInput> inputs = engine_inputs();
  for (const EntryPoints& m : MODES) {
    for (const EngineInput& input : inputs) {
      // Only three inputs are coded at full size: empty, the JSON sample and the 700-byte run.
      if (input.name == "empty" || input.name == "json" || input.name == "run longer than 255") {
        expect_round_trip(m, input, nullptr);
      }
    }
  }
}

TEST(CmCoder, EmptyInputAndEmptyOutput) {
  for (const EntryPoints& m : MODES) {
    SCOPED_TRACE(m.mode);
    // An empty input encodes to the four zero bytes of an empty flush, as the arithmetic coder
    // test pins.
    auto stream = m.compress({}, &SMALL);
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(*stream, (Bytes{0, 0, 0, 0}));
    Bytes junk = {1, 2, 3, 4, 5, 6};
    // With n 0 the result is empty whatever the stream holds.
    auto back = m.decompress(junk, 0, &SMALL);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(back->empty());
  }
}

TEST(CmCoder, DamagedStreamsStillGiveNBytes) {
  Bytes input = json_sample();
  for (const EntryPoints& m : MODES) {
    SCOPED_TRACE(m.mode);
    auto stream = m.compress(input, &SMALL);
    ASSERT_TRUE(stream.ok());
    // cut drops the last three bytes of the stream, while extended appends three more.
    Bytes cut(stream->begin(), stream->end() - 3);
    Bytes extended = *stream;
    extended.insert(extended.end(), {9, 9, 9});
    // For the cut, empty and one-byte streams only the length of the result is checked, not its
    // content.
    for (const Bytes& damaged : {cut, Bytes{}, Bytes{0x80}}) {
      auto back = m.decompress(damaged, input.size(), &SMALL);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->size(), input.size());
    }
    // Trailing bytes after a whole stream must not disturb decoding: the input comes back exactly.
    auto back = m.decompress(extended, input.size(), &SMALL);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, input);
  }
}

// The sizes of both modes, one entry of each field (the first and last of
// an array), by name: each mode's config takes its column of the table.
TEST(CmCoder, ModeSizesByName) {
  constexpr uint64_t KiB = uint64_t{1} << 10, MiB = uint64_t{1} << 20;
  struct Case {
    const char* field;
    int index;
    uint64_t max, balanced;
  };
  // For each map listed, balanced is half of max, while the listed PPM node counts are equal in
  // both modes.
  const std::vector<Case> cases = {
      {"context_map_bytes", 0, 64 * MiB, 32 * MiB},   {"context_map_bytes", 1, 32 * MiB, 16 * MiB},
      {"context_map_bytes", 8, 32 * MiB, 16 * MiB},   {"match_history_bytes", 0, 32 * MiB, 16 * MiB},
      {"match_hash_entries", 0, 16 * MiB, 8 * MiB},   {"word_map_bytes", 0, 32 * MiB, 16 * MiB},
      {"sparse_map_bytes", 0, 16 * MiB, 8 * MiB},     {"repeat_map_bytes", 0, 8 * MiB, 4 * MiB},
      {"structure_map_bytes", 0, 16 * MiB, 8 * MiB},  {"ppm_order_nodes", 0, 1, 1},
      {"ppm_order_nodes", 4, 2 * MiB, 2 * MiB},       {"ppm_order_nodes", PPM_MAX_ORDER, 256 * KiB, 256 * KiB},
  };
  const auto max = cm_config_slots(CM_CONFIG_MAX);
  const auto balanced = cm_config_slots(CM_CONFIG_BALANCED);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.index));
    // Maps a field name and array index to a flat slot. CM_CONFIG_SLOTS means no such field.
    const size_t slot = cm_config_slot(c.field, c.index);
    ASSERT_LT(slot, CM_CONFIG_SLOTS);
    EXPECT_EQ(*max[slot], c.max);
    EXPECT_EQ(*balanced[slot], c.balanced);
  }
  // Both built-in configs must pass validate_cm_config.
  for (const CmConfig* config : {&CM_CONFIG_MAX, &CM_CONFIG_BALANCED}) EXPECT_TRUE(validate_cm_config(*config).ok());
  // The PPM node counts add up to 11,075,841.
  uint64_t nodes = 0;
  // Sums the node counts of every PPM order in the max config.
  for (uint64_t count : CM_CONFIG_MAX.ppm_order_nodes) nodes += count;
  EXPECT_EQ(nodes, 11075841u);
}

TEST(CmCoder, ConfigSlotsListEverySizeOnceInSlotOrder) {
  CmConfig config{};
  // The slots of a zeroed config point into it, so the cases compare addresses, not values.
  const auto slots = cm_config_slots(config);
  struct Case {
    const char* field;
    int index;
    const uint64_t* size;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"context_map_bytes", 0, &config.context_map_bytes[0], "context_map_bytes[0]"},
      {"context_map_bytes", 3, &config.context_map_bytes[3], "context_map_bytes[3]"},
      {"match_history_bytes", 0, &config.match_history_bytes, "match_history_bytes"},
      {"match_hash_entries", 0, &config.match_hash_entries, "match_hash_entries"},
      {"word_map_bytes", 0, &config.word_map_bytes, "word_map_bytes"},
      {"sparse_map_bytes", 0, &config.sparse_map_bytes, "sparse_map_bytes"},
      {"repeat_map_bytes", 0, &config.repeat_map_bytes, "repeat_map_bytes"},
      {"structure_map_bytes", 0, &config.structure_map_bytes, "structure_map_bytes"},
      {"ppm_order_nodes", PPM_MAX_ORDER, &config.ppm_order_nodes[PPM_MAX_ORDER], "ppm_order_nodes[12]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t slot = cm_config_slot(c.field, c.index);
    ASSERT_LT(slot, CM_CONFIG_SLOTS);
    EXPECT_EQ(slots[slot], c.size);
    // The expected name ppm_order_nodes[12] matches only while PPM_MAX_ORDER is 12.
    EXPECT_EQ(cm_config_slot_name(slot), c.name);
  }
  EXPECT_EQ(slots.front(), &config.context_map_bytes[0]);
  // The last slot is the last size of the config, whichever model comes last.
  EXPECT_EQ(slots.back(), reinterpret_cast<const uint64_t*>(&config + 1) - 1);
  // An unknown name, or an index one past the context orders, gives the not-found value
  // CM_CONFIG_SLOTS.
  EXPECT_EQ(cm_config_slot("no_such_size"), CM_CONFIG_SLOTS);
  EXPECT_EQ(cm_config_slot("context_map_bytes", CM_CONTEXT_ORDERS), CM_CONFIG_SLOTS);
  // Distinct, inside the config and in field order: with the size check on
  // CmConfig, every field is listed exactly once. Each name finds its slot.
  std::set<const uint64_t*> seen(slots.begin(), slots.end());
  // No two slots share an address, so no size is listed twice.
  EXPECT_EQ(seen.size(), CM_CONFIG_SLOTS);
  for (size_t i = 0; i < CM_CONFIG_SLOTS; ++i) {
    SCOPED_TRACE(i);
    // Each slot lies inside the config object and after the one before it, so slot order is field
    // order.
    EXPECT_GE(reinterpret_cast<const char*>(slots[i]), reinterpret_cast<const char*>(&config));
    EXPECT_LT(reinterpret_cast<const char*>(slots[i]), reinterpret_cast<const char*>(&config + 1));
    if (i > 0) {
      EXPECT_LT(slots[i - 1], slots[i]);
    }
    // The name table and the lookup agree: slot i's own field and index find i again.
    EXPECT_EQ(cm_config_slot(CM_CONFIG_SLOT_NAMES[i].field, CM_CONFIG_SLOT_NAMES[i].index), i);
  }
}

TEST(CmCoder, ConfigErrorsAreReportedNotCoded) {
  struct Case {
    const char* name;
    const char* field;
    int index;
    uint64_t size;
    std::string message = "";  // when the config check (not an allocation) refuses it
  };
  // context_map_bytes[6] is reported as context map 7, so that message counts maps from 1. Cases
  // without a message use a power of two that is too large; only their failure is checked.
  const std::vector<Case> cases = {
      {"not a power of two", "context_map_bytes", 3, 3000,
       "engine table size context_map_bytes[3] is not a power of two"},
      {"zero", "sparse_map_bytes", 0, 0, "engine table size sparse_map_bytes is not a power of two"},
      {"bucket map below one bucket", "context_map_bytes", 6, 2, "engine context map 7 is too small"},
      {"unmappable context map", "context_map_bytes", 0, uint64_t{1} << 62},
      {"match ring beyond 32-bit positions", "match_history_bytes", 0, uint64_t{1} << 33},
      {"unmappable match table", "match_hash_entries", 0, uint64_t{1} << 61},
      {"unmappable word table", "word_map_bytes", 0, uint64_t{1} << 62},
      {"unmappable sparse tables", "sparse_map_bytes", 0, uint64_t{1} << 62},
      {"unmappable repeat table", "repeat_map_bytes", 0, uint64_t{1} << 62},
      {"unmappable structure table", "structure_map_bytes", 0, uint64_t{1} << 62},
      {"PPM node count not a power of two", "ppm_order_nodes", 5, 3,
       "engine table size ppm_order_nodes[5] is not a power of two"},
      {"unmappable PPM tables", "ppm_order_nodes", PPM_MAX_ORDER, uint64_t{1} << 56},
  };
  Bytes input = {1, 2, 3};
  for (const EntryPoints& m : MODES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.mode) + ": " + c.name);
      // Each case starts from the small config and overrides one slot, so the named size is the
      // only bad one.
      CmConfig config = small_cm_config();
      const size_t slot = cm_config_slot(c.field, c.index);
      ASSERT_LT(slot, CM_CONFIG_SLOTS);
      *cm_config_slots(config)[slot] = c.size;
      auto stream = m.compress(input, &config);
      ASSERT_FALSE(stream.ok());
      if (!c.message.empty()) {
        EXPECT_EQ(stream.error().message, c.message);
      }
      // Decoding three bytes with the same config must fail as well.
      auto back = m.decompress(Bytes{0, 0, 0, 0}, 3, &config);
      EXPECT_FALSE(back.ok());
    }
  }
}

}  // namespace
}  // namespace qlv

namespace qlv {
namespace {

// Each search restarts one past the previous match, so overlapping matches count; for example,
// "aa" occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// "balanced" reports its progress on standard error once it codes at least
// 100,001 bytes; "max" never does.
TEST(CmCoder, BalancedWritesProgressLinesForLongInputsOnly) {
  struct Case {
    const char* name;
    CmMode mode;
    size_t length;
    size_t lines;  // "\r[gru] compressing..." lines expected
  };
  const std::vector<Case> cases = {
      {"balanced, 100,001 bytes", CmMode::Balanced, 100'001, 21},
      {"max, 100,001 bytes", CmMode::Max, 100'001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input(c.length);
    // The input cycles through the nine characters of {"k":12} followed by a newline.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>("{\"k\":12}\n"[i % 9]);
    ::testing::internal::CaptureStderr();
    auto stream = cm_compress(input, c.mode, CmTables(SMALL));
    std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(count_of(written, "\r[gru] compressing... "), c.lines);
    if (c.lines) {
      // rfind at position 0 checks that the captured text begins with the 4% line.
      EXPECT_EQ(written.rfind("\r[gru] compressing... 4%", 0), 0u);
      // The last two lines are 99% and then 100%, and the text ends with a newline after the 100%
      // line.
      EXPECT_TRUE(written.ends_with("\r[gru] compressing... 99%\r[gru] compressing... 100%\n"));
    }
  }
}

}  // namespace
}  // namespace qlv
