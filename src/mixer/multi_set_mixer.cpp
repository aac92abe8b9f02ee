#include "mixer/multi_set_mixer.h"

#include <algorithm>

#include "state/logistic.h"

namespace qlv {

Result<MultiSetMixer> MultiSetMixer::create() {
  size_t rows = 0;
  for (uint32_t r : MIXER_SET_ROWS) rows += r;
  auto memory = TableMemory::allocate(rows * ROW_STRIDE * sizeof(int16_t));
  if (!memory) return memory.take_error();
  int16_t* w = memory->as<int16_t>();
  for (size_t r = 0; r < rows; ++r) std::copy(MIXER_INIT_WEIGHTS.begin(), MIXER_INIT_WEIGHTS.end(), w + r * ROW_STRIDE);
  return MultiSetMixer(std::move(*memory));
}

MultiSetMixer::MultiSetMixer(TableMemory memory) : memory_(std::move(memory)) {
  int16_t* w = memory_.as<int16_t>();
  for (int i = 0; i < MIXER_SETS; ++i) {
    sets_[i] = w;
    w += static_cast<size_t>(MIXER_SET_ROWS[i]) * ROW_STRIDE;
  }
}

std::array<uint32_t, MIXER_SETS> MultiSetMixer::select_rows(const MixerContext& c) {
  return {
      (c.c0 << 3) | c.bp,
      (c.c1 << 3) | c.bp,
      ((c.c1 * 67 + (c.c2 >> 4)) * 67 + c.bp) & 0x1FFF,
      c.cls1 * 8 + c.bp + c.mlb * 128,
      c.cls1 * 8 + c.bp,
      c.cls1 * 32 + c.rb * 8 + c.bp,
      ((c.c1 * 67 + ((c.c0 >> 4) & 15)) * 67 + c.bp) & 0xFFF,
  };
}

void MultiSetMixer::prefetch(const MixerContext& ctx) const {
  auto rows = select_rows(ctx);
  for (int i = 0; i < MIXER_SETS; ++i) __builtin_prefetch(weights(i, rows[i]), 1);
}

// Exact dot product: pairs of 16-bit products fit 32 bits (below 2^29 each),
// the running sum takes 64.
static int64_t dot_product(const int16_t* w, const int16_t* x) {
  int64_t sum = 0;
  for (int j = 0; j < MultiSetMixer::ROW_STRIDE; j += 2) {
    int32_t pair = int32_t{w[j]} * x[j] + int32_t{w[j + 1]} * x[j + 1];
    sum += pair;
  }
  return sum;
}

uint32_t MultiSetMixer::predict(const std::array<int32_t, MIXER_INPUTS>& x, const MixerContext& ctx) {
  for (int j = 0; j < MIXER_INPUTS; ++j) inputs_[j] = static_cast<int16_t>(x[j]);
  rows_ = select_rows(ctx);
  for (int i = 0; i < MIXER_SETS; ++i) {
    dots_[i] = static_cast<int32_t>(dot_product(weights(i, rows_[i]), inputs_.data()) / 4096);
  }
  int64_t t = 4 * int64_t{dots_[0]} + 4 * int64_t{dots_[1]} + 3 * int64_t{dots_[2]} + 2 * int64_t{dots_[3]} +
              dots_[4] + dots_[5] + dots_[6];
  p_ = squash(t / 16);
  return p_;
}

void MultiSetMixer::update(int y) {
  for (int i = 0; i < MIXER_SETS; ++i) {
    // |e| <= 12288 and |x| <= 8191, so e * x is exact in 32 bits.
    int32_t e = (y * 4096 - static_cast<int32_t>(squash(dots_[i]))) * 3;
    int16_t* w = weights(i, rows_[i]);
    for (int j = 0; j < ROW_STRIDE; ++j) {
      int32_t v = w[j] + ((e * inputs_[j]) >> 16);
      w[j] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
  }
}

}  // namespace qlv
