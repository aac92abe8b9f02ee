/*
 * Runs the three-stage chain for each bit. predict() derives the three slot keys once, takes stage
 * 1's probability and refines it through stage 2 and then stage 3, each stage keeping its state,
 * stretched input and output for the bit. update() must follow the predict() of the same bit,
 * because every stage learns from those kept values. After the eighth bit it also moves the word
 * length that stage 1 hashes.
 */
#include "model/isse_chain.h"

#include <algorithm>
#include <utility>

#include "state/byte_history.h"
#include "state/logistic.h"

namespace qlv {

namespace {

constexpr uint32_t P = FNV_PRIME;

constexpr std::array<uint8_t, 256> ISSE_BYTE_CLASSES = [] {
  std::array<uint8_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t k;
    if (x < 0x20) k = 0;
    else if (x == 0x20) k = 1;
    else if (x >= '0' && x <= '9') k = 2;
    else if (x >= 'A' && x <= 'Z') k = 3;
    else if (x >= 'a' && x <= 'z') k = 4;
    else if (x < 0x7F) k = 5;
    else if (x == 0x7F) k = 7;
    else k = 6;
    t[x] = k;
  }
  return t;
}();

// TAB LF CR space ! " ' ( ) , . / : ; < = > ? [ ] { }
constexpr std::array<bool, 256> ISSE_SEPARATORS = [] {
  std::array<bool, 256> t{};
  for (uint8_t b : {0x09, 0x0A, 0x0D, 0x20, 0x21, 0x22, 0x27, 0x28, 0x29, 0x2C, 0x2E, 0x2F, 0x3A, 0x3B, 0x3C,
                    0x3D, 0x3E, 0x3F, 0x5B, 0x5D, 0x7B, 0x7D}) {
    t[b] = true;
  }
  return t;
}();

// Keeps a learned weight within +-ISSE_WEIGHT_LIMIT however long errors of one sign go on.
int32_t clamp_weight(int64_t w) { return static_cast<int32_t>(std::clamp<int64_t>(w, -ISSE_WEIGHT_LIMIT, ISSE_WEIGHT_LIMIT)); }

}  // namespace

constexpr std::array<IsseWeights, 256> ISSE_INIT_WEIGHTS = [] {
  std::array<IsseWeights, 256> w{};
  for (int s = 0; s < 256; ++s) {
    // The min keeps the STRETCH_TABLE index at most 4096, whatever a state's initial probability
    // is.
    w[s] = {65536, STRETCH_TABLE[std::min<uint32_t>(STATE_INIT_PROB[s], 4096)] * 256};
  }
  return w;
}();

uint32_t isse_byte_class(uint8_t b) { return ISSE_BYTE_CLASSES[b]; }

bool is_isse_separator(uint8_t b) { return ISSE_SEPARATORS[b]; }

Result<IsseChain> IsseChain::create(uint64_t compact_bytes) {
  // Each stage key includes c0 and bp, so a coded byte touches one slot per bit in each table,
  // hence the factor 8.
  const uint64_t room = compact_room(compact_bytes, 8);
  auto stage1 = DirectStateModel::create(kStageBytes, room);
  if (!stage1) return stage1.take_error();
  auto stage2 = SlotTable::create(SlotLayout::Direct, kStageBytes, room);
  if (!stage2) return stage2.take_error();
  auto stage3 = SlotTable::create(SlotLayout::Direct, kStageBytes, room);
  if (!stage3) return stage3.take_error();
  return IsseChain(std::move(*stage1), std::move(*stage2), std::move(*stage3));
}

IsseChain::IsseChain(DirectStateModel stage1, SlotTable stage2, SlotTable stage3)
    : stage1_(std::move(stage1)),
      stage2_{std::move(stage2), ISSE_INIT_WEIGHTS},
      stage3_{std::move(stage3), ISSE_INIT_WEIGHTS} {}

uint32_t IsseChain::Stage::refine(uint32_t h, uint32_t p_in) {
  state = states.lookup(h);
  stretched_input = stretch(p_in);
  output = squash(isse_refine(stretched_input, weights[state]));
  return output;
}

void IsseChain::Stage::update(int y) {
  // err puts y at scale 32767 against the 12-bit output times 8: for y = 1 and output 3072, err =
  // 32767 - 24576 = 8191, and the bias below grows by (8191 + 16) >> 5 = 256.
  const int32_t err = y * 32767 - 8 * static_cast<int32_t>(output);
  IsseWeights& w = weights[state];
  w.w0 = clamp_weight(w.w0 + ((static_cast<int64_t>(stretched_input) * err + 4096) >> 13));
  w.w1 = clamp_weight(static_cast<int64_t>(w.w1) + ((err + 16) >> 5));
  // store() takes no key, so it writes to the slot of the last lookup(), the one that this bit's
  // refine() read.
  states.store(next_state(state, y));
}

IsseChain::Hashes IsseChain::hashes(uint32_t c0, uint8_t c1, uint8_t c2, uint8_t c3, uint32_t bp) const {
  return {
      (((word_length_ ^ 0xA5A5A5A5u) * P ^ c0) * P ^ bp) * P,
      ((((isse_byte_class(c1) ^ 0x5A5A5A5Au) * P ^ isse_byte_class(c2)) * P ^ c0) * P ^ bp) * P,
      ((((c1 ^ 0x3C3C3C3Cu) * P ^ c3) * P ^ c0) * P ^ bp) * P,
  };
}

uint32_t IsseChain::predict(uint32_t c0, uint8_t c1, uint8_t c2, uint8_t c3, uint32_t bp) {
  const Hashes h = hashes(c0, c1, c2, c3, bp);
  const uint32_t p1 = stage1_.predict(h.h1);
  const uint32_t p2 = stage2_.refine(h.h2, p1);
  return stage3_.refine(h.h3, p2);
}

void IsseChain::prefetch(const ByteHistory& history) const {
  const Hashes h = hashes(history.c0, history.c1(), history.c2(), history.c3(), history.bp);
  stage1_.prefetch(h.h1);
  stage2_.states.prefetch(h.h2);
  stage3_.states.prefetch(h.h3);
}

void IsseChain::update(int y, uint32_t c0, uint32_t bp) {
  stage3_.update(y);
  stage2_.update(y);
  stage1_.update(y);
  if (bp == 7) {
    // At bp 7, c0 holds the seven known bits under a leading 1, so doubling, adding y and dropping
    // bit 8 gives the whole byte: c0 = 0xB0 and y = 1 give 0x161, cast to 0x61.
    const uint8_t b = static_cast<uint8_t>(c0 * 2 + static_cast<uint32_t>(y));
    // A separator resets the length to 0; any other byte adds one, saturating at 255.
    word_length_ = is_isse_separator(b) ? 0 : static_cast<uint8_t>(std::min(word_length_ + 1, 255));
  }
}

}  // namespace qlv
