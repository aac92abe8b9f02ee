// ISSE chain: three indirect secondary-estimation stages.
//
// Stage 1 maps the bit-history state of (word length, c0, bp) to a
// probability through a StateMap. Stages 2 and 3 each select, by the state of
// their own context ((class c1, class c2, c0, bp) and (c1, c3, c0, bp)), a
// weight pair (gain w0 in 1/65536, bias w1) and refine the previous stage in
// the stretched domain: x = (stretch(p) * w0 + w1 * 64) >> 16. A fresh pair
// passes its input through plus a quarter of the stretch of its state's
// initial probability. Each pair learns from its own output's error; the
// state tables learn like every direct slot. Sizes are fixed in every mode.
//
// The byte classes and the separator set are the chain's own and differ from
// the mixer's selectors on purpose: they fix which contexts share statistics.
#pragma once

#include <array>
#include <cstdint>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "state/direct_state_model.h"
#include "state/slot_table.h"
#include "util/codec_error.h"

namespace qlv {

// 0x00-0x1F 0, space 1, digits 2, A-Z 3, a-z 4, other printable ASCII 5,
// 0x80-0xFF 6, 0x7F 7.
uint32_t isse_byte_class(uint8_t b);

// Bytes that end a word for the stage-1 word length.
bool is_isse_separator(uint8_t b);

// Gain and bias of one stage-2 or stage-3 context state.
struct IsseWeights {
  int32_t w0;
  int32_t w1;
};

inline constexpr int32_t ISSE_WEIGHT_LIMIT = 524287;

// Pair of every state at the start: gain 1.0 and a bias of 256 times the
// stretch of the state's initial probability.
extern const std::array<IsseWeights, 256> ISSE_INIT_WEIGHTS;

// The refined stretched value (stretched * w0 + w1 * 64) >> 16, rounded
// toward minus infinity.
inline int64_t isse_refine(int32_t stretched, const IsseWeights& w) {
  return (static_cast<int64_t>(stretched) * w.w0 + static_cast<int64_t>(w.w1) * 64) >> 16;
}

class IsseChain {
 public:
  static constexpr uint64_t kStageBytes = 1u << 21;

  // Compact for a call of `compact_bytes` bytes (0: dense), see
  // compact_room().
  static Result<IsseChain> create(uint64_t compact_bytes = 0);
  // The engine's call; the chain's sizes are the same in every mode, so it
  // takes nothing from the config.
  static Result<IsseChain> create(const CmConfig&, uint64_t compact_bytes) { return create(compact_bytes); }

  // Probability (1..4095) of stage 3 for the current bit.
  uint32_t predict(uint32_t c0, uint8_t c1, uint8_t c2, uint8_t c3, uint32_t bp);
  // After the bit y; c0 and bp as they were at predict().
  void update(int y, uint32_t c0, uint32_t bp);

  // The engine loop's calls.
  uint32_t predict(const ByteHistory& h) { return predict(h.c0, h.c1(), h.c2(), h.c3(), h.bp); }
  void update(int y, const ByteHistory& h) { update(y, h.c0, h.bp); }
  // Pulls the three slots of the next prediction into the cache.
  void prefetch(const ByteHistory& h) const;
  // Stage 1 reads the word length, which the last bit of a byte moves: at a
  // byte boundary the prefetch waits for the update.
  void prepare(const ByteHistory& next) const {
    if (next.bp != 0) prefetch(next);
  }
  void update(int y, const ByteHistory& h, const ByteHistory& next) {
    update(y, h);
    if (next.bp == 0) prefetch(next);
  }
  // Applies the page advice to the three state tables; see PageAdvice.
  void advise(const PageAdvice& advice) {
    stage1_.advise(advice);
    stage2_.states.memory().advise(advice);
    stage3_.states.memory().advise(advice);
  }

  uint8_t word_length() const { return word_length_; }
  const IsseWeights& stage2_weights(uint8_t state) const { return stage2_.weights[state]; }
  const IsseWeights& stage3_weights(uint8_t state) const { return stage3_.weights[state]; }

 private:
  // A refining stage: its state table, weight pairs and the values of the
  // current bit.
  struct Stage {
    SlotTable states;
    std::array<IsseWeights, 256> weights;
    BitHistoryState state = 0;
    int32_t stretched_input = 0;
    uint32_t output = 2048;

    uint32_t refine(uint32_t h, uint32_t p_in);
    void update(int y);
  };

  struct Hashes {
    uint32_t h1, h2, h3;
  };
  Hashes hashes(uint32_t c0, uint8_t c1, uint8_t c2, uint8_t c3, uint32_t bp) const;

  IsseChain(DirectStateModel stage1, SlotTable stage2, SlotTable stage3);

  DirectStateModel stage1_;
  Stage stage2_;
  Stage stage3_;
  uint8_t word_length_ = 0;
};

}  // namespace qlv
