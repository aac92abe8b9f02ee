/*
 * Implements the seven-set mixer. multi_set_mixer_new allocates one block holding every set's rows
 * and fills each row with the initial weights. The constructor splits that block into per-set base
 * pointers. mix() keeps each set's selected row in rows_ and its scaled dot product in dots_, and
 * update() trains exactly those rows from those dots. So update() must follow the predict() of the
 * same bit.
 */
#include "mixer/multi_set_mixer.h"

#include <algorithm>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "state/logistic.h"

namespace qlv {

Result<MultiSetMixer> multi_set_mixer_new(std::span<const int16_t> init_weights) {
  if (init_weights.size() > MultiSetMixer::ROW_STRIDE) {
    return other_error(std::to_string(init_weights.size()) + " mixer inputs do not fit a row of " +
                       std::to_string(MultiSetMixer::ROW_STRIDE) + " weights");
  }
  // 2048 + 2048 + 8192 + 1024 + 512 + 1024 + 4096 = 18944 rows, at 32 weights of 2 bytes each:
  // 1212416 bytes.
  size_t rows = 0;
  for (uint32_t r : MIXER_SET_ROWS) rows += r;
  auto memory = TableMemory::allocate(rows * MultiSetMixer::ROW_STRIDE * sizeof(int16_t));
  if (!memory) return memory.take_error();
  int16_t* w = memory->as<int16_t>();
  for (size_t r = 0; r < rows; ++r)
    std::copy(init_weights.begin(), init_weights.end(), w + r * MultiSetMixer::ROW_STRIDE);
  return MultiSetMixer(std::move(*memory));
}

// Sets lie back to back in MIXER_SET_ROWS order, each starting right after the previous set's rows
// * ROW_STRIDE weights.
MultiSetMixer::MultiSetMixer(TableMemory memory) : memory_(std::move(memory)) {
  int16_t* w = memory_.as<int16_t>();
  for (int i = 0; i < MIXER_SETS; ++i) {
    sets_[i] = w;
    w += static_cast<size_t>(MIXER_SET_ROWS[i]) * ROW_STRIDE;
  }
}

// Each selector folds bp in as the low three bits. For example, c0 = 5 and bp = 2 give set 0 row
// 42. Sets 2 and 6 hash their bytes and mask to their row count.
std::array<uint32_t, MIXER_SETS> MultiSetMixer::select_rows(const MixerContext& c) {
  return {
      (c.c0 << 3) | c.bp,
      (c.c1 << 3) | c.bp,
      ((c.c1 * 67 + (c.c2 >> 4)) * 67 + c.bp) & (MIXER_SET_ROWS[2] - 1),
      c.cls1 * 8 + c.bp + c.mlb * 128,
      c.cls1 * 8 + c.bp,
      c.cls1 * 32 + c.rb * 8 + c.bp,
      ((c.c1 * 67 + ((c.c0 >> 4) & 15)) * 67 + c.bp) & (MIXER_SET_ROWS[6] - 1),
  };
}

void MultiSetMixer::prefetch(const MixerContext& ctx) const {
  auto rows = select_rows(ctx);
  for (int i = 0; i < MIXER_SETS; ++i) __builtin_prefetch(weights(i, rows[i]), 1);
}

// Exact dot product of a padded row with the inputs. A 32-bit lane sums at
// most eight products of magnitude at most 32768 * 8191, below 2^31, so only
// the final sum needs 64 bits.
static int64_t dot_product(const int16_t* w, const int16_t* x) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (int j = 0; j < MultiSetMixer::ROW_STRIDE; j += 8) {
    __m128i wv = _mm_load_si128(reinterpret_cast<const __m128i*>(w + j));
    __m128i xv = _mm_load_si128(reinterpret_cast<const __m128i*>(x + j));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(wv, xv));
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
  return int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
#else
  int64_t sum = 0;
  for (int j = 0; j < MultiSetMixer::ROW_STRIDE; ++j) sum += int32_t{w[j]} * x[j];
  return sum;
#endif
}

// w = clamp(w + ((e * x) >> 16)) for a padded row. |e| <= 12288 fits 16
// bits, so the arithmetic shift of the exact product is the high half of a
// 16 x 16 multiply, and the clamp is a saturating add.
static void train_row(int16_t* w, const int16_t* x, int32_t e) {
#if defined(__SSE2__)
  __m128i ev = _mm_set1_epi16(static_cast<int16_t>(e));
  for (int j = 0; j < MultiSetMixer::ROW_STRIDE; j += 8) {
    __m128i* wp = reinterpret_cast<__m128i*>(w + j);
    __m128i xv = _mm_load_si128(reinterpret_cast<const __m128i*>(x + j));
    _mm_store_si128(wp, _mm_adds_epi16(_mm_load_si128(wp), _mm_mulhi_epi16(xv, ev)));
  }
#else
  for (int j = 0; j < MultiSetMixer::ROW_STRIDE; ++j) {
    int32_t v = w[j] + ((e * x[j]) >> 16);
    w[j] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
  }
#endif
}

uint32_t MultiSetMixer::mix(const MixerContext& ctx) {
  rows_ = select_rows(ctx);
  for (int i = 0; i < MIXER_SETS; ++i) {
    // Integer division truncates toward zero, so dot sums between -4095 and 4095 give 0.
    dots_[i] = static_cast<int32_t>(dot_product(weights(i, rows_[i]), inputs_.data()) / 4096);
  }
  // The coefficients add to 16, so t / 16 is a weighted mean of the dots. For example, all dots at
  // 100 give squash(100).
  int64_t t = 4 * int64_t{dots_[0]} + 4 * int64_t{dots_[1]} + 3 * int64_t{dots_[2]} + 2 * int64_t{dots_[3]} + dots_[4] +
              dots_[5] + dots_[6];
  p_ = squash(t / 16);
  return p_;
}

void MultiSetMixer::update(int y) {
  for (int i = 0; i < MIXER_SETS; ++i) {
    // For example, y = 1 and squash(d) = 3000 give e = 3288. An input of 2000 then raises its
    // weight by (3288 * 2000) >> 16 = 100.
    int32_t e = (y * 4096 - static_cast<int32_t>(squash(dots_[i]))) * 3;
    train_row(weights(i, rows_[i]), inputs_.data(), e);
  }
}

}  // namespace qlv
