// Small f32 vectors for the GRU. Each lane runs its own sum, in the same
// order as the scalar rule for that element, with every multiply and add
// rounded on its own: the vector width changes the speed, never the values.
#pragma once

// Eight-lane vectors only ever run inside functions built for AVX2, where
// the helpers below are inlined; their calling convention never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qlv::gru_simd {

using f32x4 = float __attribute__((vector_size(16)));
using f32x8 = float __attribute__((vector_size(32)));

template <class V>
inline constexpr size_t LANES = sizeof(V) / sizeof(float);

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// One value in every lane (a single broadcast, no arithmetic).
template <class V>
[[gnu::always_inline]] inline V splat(float v) {
  f32x4 one = {v, v, v, v};
  if constexpr (LANES<V> == 4) {
    return one;
  } else {
    return __builtin_shufflevector(one, one, 0, 0, 0, 0, 0, 0, 0, 0);
  }
}

// -5 below -5, 5 above 5, anything else (NaN too) as it is.
inline float clamp5(float v) { return v < -5.0f ? -5.0f : (v > 5.0f ? 5.0f : v); }

#if defined(__x86_64__) || defined(__i386__)
// The processor's max(a, b) is a > b ? a : b and min(a, b) is a < b ? a : b,
// so with the bound first a NaN passes through, as in the scalar rule.
[[gnu::always_inline]] inline f32x4 clamp5(const f32x4& x) {
  return _mm_min_ps(_mm_set1_ps(5.0f), _mm_max_ps(_mm_set1_ps(-5.0f), x));
}

// Written as instructions: the eight-lane steps are inlined into AVX2
// functions only, while an intrinsic would need the whole template chain
// built for AVX2.
[[gnu::always_inline]] inline f32x8 clamp5(const f32x8& x) {
  const f32x8 lo = splat<f32x8>(-5.0f), hi = splat<f32x8>(5.0f);
  f32x8 v;
  __asm__("vmaxps %1, %2, %0" : "=x"(v) : "x"(x), "x"(lo));
  __asm__("vminps %1, %2, %0" : "=x"(v) : "x"(v), "x"(hi));
  return v;
}
#else
template <class V>
[[gnu::always_inline]] inline V clamp5(const V& x) {
  const V lo = splat<V>(-5.0f), hi = splat<V>(5.0f);
  V v = x < lo ? lo : x;
  return v > hi ? hi : v;
}
#endif

// The forward step reads its matrices as panels: eight consecutive rows
// interleaved column by column, so that one aligned vector holds column j
// of eight rows and a row sum runs one row per lane with plain loads.
// Element [m][j] of a matrix with `columns` columns sits at panel_index.
inline constexpr size_t PANEL_ROWS = 8;

constexpr size_t panel_index(size_t m, size_t j, size_t columns) {
  return (m / PANEL_ROWS) * columns * PANEL_ROWS + j * PANEL_ROWS + m % PANEL_ROWS;
}

// Rows r..r+L-1 of a row-major matrix, columns j..j+L-1, turned so that
// out[c] holds column j + c of those rows (lane l = row r + l). Pure data
// movement, nothing is rounded.
[[gnu::always_inline]] inline void transpose(const f32x4 (&in)[4], f32x4 (&out)[4]) {
  f32x4 t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
  f32x4 t1 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
  f32x4 t2 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
  f32x4 t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
  out[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
  out[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
  out[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

[[gnu::always_inline]] inline void transpose(const f32x8 (&in)[8], f32x8 (&out)[8]) {
  f32x8 t[8], s[8];
  for (size_t i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(in[i], in[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[i + 1] = __builtin_shufflevector(in[i], in[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (size_t i = 0; i < 8; i += 4) {
    s[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    s[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    s[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    s[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (size_t i = 0; i < 4; ++i) {
    out[i] = __builtin_shufflevector(s[i], s[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[i + 4] = __builtin_shufflevector(s[i], s[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// Rewrites the panels of rows r..r+7 (r a multiple of 8) from the row-major
// matrix, L x L blocks at a time.
template <class V>
[[gnu::always_inline]] inline void write_panel(const float* matrix, size_t columns, size_t r, float* panels) {
  constexpr size_t L = LANES<V>;
  float* panel = panels + (r / PANEL_ROWS) * columns * PANEL_ROWS;
  for (size_t rl = 0; rl < PANEL_ROWS; rl += L) {
    for (size_t j = 0; j < columns; j += L) {
      V in[L], out[L];
      for (size_t i = 0; i < L; ++i) in[i] = load<V>(matrix + (r + rl + i) * columns + j);
      transpose(in, out);
      for (size_t c = 0; c < L; ++c) store(panel + (j + c) * PANEL_ROWS + rl, out[c]);
    }
  }
}

}  // namespace qlv::gru_simd
