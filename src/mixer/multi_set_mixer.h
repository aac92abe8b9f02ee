// MultiSetMixer: combines the 28 stretched model predictions of a bit (the
// inputs of MixerInput).
//
// Stores seven weight sets; each picks one row of 28 weights by a small
// context of its own (partial byte, last bytes, byte classes, match length,
// run length). Predicts: each set's dot value d = (row . x) / 4096, then
// squash((4 d0 + 4 d1 + 3 d2 + 2 d3 + d4 + d5 + d6) / 16). Updates each used
// row by w += (e * x) >> 16 with e = 3 * (4096 y - squash(d)), from the set's
// own dot value, weights saturating at the 16-bit range.
#pragma once

#include <array>
#include <cstdint>

#include "util/codec_error.h"
#include "util/debug_assert.h"
#include "util/table_memory.h"

namespace qlv {

// The mixer inputs, in weight order: where each model's stretched
// prediction goes in x and which weight of a row it meets.
enum MixerInput : int {
  MIXER_IN_ORDER0 = 0,
  // Context map of order k: its state's probability at
  // mixer_in_context_state(k), its run probability right after.
  MIXER_IN_CONTEXT_MAPS = 1,
  MIXER_IN_MATCH = 19,
  MIXER_IN_WORD,
  MIXER_IN_SPARSE,  // the two sparse tables, combined
  MIXER_IN_REPEAT,
  MIXER_IN_STRUCTURE,  // JSON structure
  MIXER_IN_INDIRECT,
  MIXER_IN_PPM,
  MIXER_IN_DMC,
  MIXER_IN_ISSE,
};
inline constexpr int MIXER_INPUTS = MIXER_IN_ISSE + 1;
inline constexpr int MIXER_SETS = 7;

// The inputs of the context map of order k (1..9).
constexpr int mixer_in_context_state(int k) { return MIXER_IN_CONTEXT_MAPS + 2 * (k - 1); }
constexpr int mixer_in_context_run(int k) { return mixer_in_context_state(k) + 1; }
static_assert(mixer_in_context_run(9) + 1 == MIXER_IN_MATCH, "nine context maps, two inputs each");
static_assert(MIXER_INPUTS == 28);

// Initial weight of each input: order 0; orders 1..9 as (state, run) pairs;
// match, word, sparse, repeat, JSON structure, indirect, PPM, DMC, ISSE.
inline constexpr std::array<int16_t, MIXER_INPUTS> MIXER_INIT_WEIGHTS = {
    200,                                    // order 0
    300, 60,  350, 60,  450, 60,  450, 60,  // orders 1-4
    450, 60,  300, 60,  250, 60,  200, 60,  // orders 5-8
    180, 60,                                // order 9
    300, 250, 250, 200, 250, 200, 50,  30,  // match .. DMC
    150,                                    // ISSE
};

// Rows per set; every selector stays below its count.
inline constexpr std::array<uint32_t, MIXER_SETS> MIXER_SET_ROWS = {2048, 2048, 8192, 1024, 512, 1024, 4096};

// What the seven row selectors read.
struct MixerContext {
  uint32_t c0;
  uint32_t bp;
  uint32_t c1;
  uint32_t c2;
  uint32_t cls1;  // context_byte_class(c1)
  uint32_t mlb;   // match_length_bucket
  uint32_t rb;    // repeat_bucket(run)
};

class MultiSetMixer;

// Seven weight sets with every row a copy of MIXER_INIT_WEIGHTS.
Result<MultiSetMixer> multi_set_mixer_new();

class MultiSetMixer {
 public:
  // A row is padded to 32 weights (one cache line); the padding inputs are 0,
  // so the padding weights stay 0 and add nothing.
  static constexpr int ROW_STRIDE = 32;

  static std::array<uint32_t, MIXER_SETS> select_rows(const MixerContext& ctx);

  void prefetch(const MixerContext& ctx) const;
  // x holds the 28 stretched inputs (-8191..8191). Returns 33..4063.
  uint32_t predict(const std::array<int32_t, MIXER_INPUTS>& x, const MixerContext& ctx);
  void update(int y);

  uint32_t p() const { return p_; }
  int32_t dot(int set) const { return dots_[set]; }
  uint32_t row(int set) const { return rows_[set]; }
  int16_t* weights(int set, uint32_t row) const {
    QLV_ASSERT(set >= 0 && set < MIXER_SETS, "mixer weight set in range");
    QLV_ASSERT(row < MIXER_SET_ROWS[set], "mixer row below its set's rows");
    return sets_[set] + static_cast<size_t>(row) * ROW_STRIDE;
  }

 private:
  friend Result<MultiSetMixer> multi_set_mixer_new();
  explicit MultiSetMixer(TableMemory memory);

  TableMemory memory_;
  std::array<int16_t*, MIXER_SETS> sets_{};
  alignas(64) std::array<int16_t, ROW_STRIDE> inputs_{};
  std::array<uint32_t, MIXER_SETS> rows_{};
  std::array<int32_t, MIXER_SETS> dots_{};
  uint32_t p_ = 2048;
};

}  // namespace qlv
