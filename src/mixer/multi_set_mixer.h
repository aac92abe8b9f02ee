// MultiSetMixer: combines the stretched model predictions of a bit (the
// engine's inputs are listed in model/cm_models.h, up to ROW_STRIDE of them).
//
// Stores seven weight sets; each picks one row of weights, one per input, by
// a small context of its own (partial byte, last bytes, byte classes, match
// length, run length). Predicts: each set's dot value d = (row . x) / 4096, then
// squash((4 d0 + 4 d1 + 3 d2 + 2 d3 + d4 + d5 + d6) / 16). Updates each used
// row by w += (e * x) >> 16 with e = 3 * (4096 y - squash(d)), from the set's
// own dot value, weights saturating at the 16-bit range.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/codec_error.h"
#include "util/debug_assert.h"
#include "util/table_memory.h"

namespace qlv {

inline constexpr int MIXER_SETS = 7;

// Rows per set; every selector stays below its count, the wider ones by
// masking with rows - 1.
inline constexpr std::array<uint32_t, MIXER_SETS> MIXER_SET_ROWS = {2048, 2048, 8192, 1024, 512, 1024, 4096};
static_assert(std::ranges::all_of(MIXER_SET_ROWS, [](uint32_t rows) { return std::has_single_bit(rows); }),
              "every mixer set has a power-of-two count of rows, so that rows - 1 is a mask");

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

// Seven weight sets with every row a copy of `init_weights`, one weight per
// input (padded with zeros); more inputs than a row holds are an error.
Result<MultiSetMixer> multi_set_mixer_new(std::span<const int16_t> init_weights);

class MultiSetMixer {
 public:
  // A row is padded to 32 weights (one cache line); the padding inputs are 0,
  // so the padding weights stay 0 and add nothing.
  static constexpr int ROW_STRIDE = 32;

  static std::array<uint32_t, MIXER_SETS> select_rows(const MixerContext& ctx);

  void prefetch(const MixerContext& ctx) const;
  // x holds the stretched inputs (-8191..8191), in the order of the
  // initial weights. Returns 33..4063.
  template <size_t N>
  uint32_t predict(const std::array<int32_t, N>& x, const MixerContext& ctx) {
    static_assert(N <= ROW_STRIDE, "the inputs fit a row");
    for (size_t j = 0; j < N; ++j) inputs_[j] = static_cast<int16_t>(x[j]);
    return mix(ctx);
  }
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
  friend Result<MultiSetMixer> multi_set_mixer_new(std::span<const int16_t> init_weights);
  explicit MultiSetMixer(TableMemory memory);
  // The prediction from the inputs already in inputs_.
  uint32_t mix(const MixerContext& ctx);

  TableMemory memory_;
  std::array<int16_t*, MIXER_SETS> sets_{};
  alignas(64) std::array<int16_t, ROW_STRIDE> inputs_{};
  std::array<uint32_t, MIXER_SETS> rows_{};
  std::array<int32_t, MIXER_SETS> dots_{};
  uint32_t p_ = 2048;
};

}  // namespace qlv
