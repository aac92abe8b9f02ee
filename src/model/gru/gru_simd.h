// Small f32 vectors for the GRU. Each lane runs its own sum, in the same
// order as the scalar rule for that element, with every multiply and add
// rounded on its own: the vector width changes the speed, never the values.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Eight- and sixteen-lane vectors only ever run inside functions built for
// AVX2 or AVX-512, where the helpers below are inlined; their calling
// convention never matters. The warning stays on for includers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The hand-written instructions below are for GCC, which accepts wide vector
// operands in helpers that are only inlined into AVX functions; clang does
// not, and gets the plain forms, which give the same values.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
#define QLV_GRU_VECTOR_ASM 1
#else
#define QLV_GRU_VECTOR_ASM 0
#endif

namespace qlv::gru_simd {

using f32x4 = float __attribute__((vector_size(16)));
using f32x8 = float __attribute__((vector_size(32)));
using f32x16 = float __attribute__((vector_size(64)));

template <class V>
inline constexpr size_t LANES = sizeof(V) / sizeof(float);

// Loads and stores through vector types that may sit at any float boundary
// and alias floats; plain accesses let the compiler keep arrays of vectors
// in registers.
template <class V>
using Unaligned [[gnu::aligned(4), gnu::may_alias]] = V;

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  return *reinterpret_cast<const Unaligned<V>*>(p);
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
  *reinterpret_cast<Unaligned<V>*>(p) = v;
}

// One value in every lane (a single broadcast, no arithmetic).
template <class V>
[[gnu::always_inline]] inline V splat(float v) {
  f32x4 one = {v, v, v, v};
  if constexpr (LANES<V> == 4) {
    return one;
  } else if constexpr (LANES<V> == 8) {
    return __builtin_shufflevector(one, one, 0, 0, 0, 0, 0, 0, 0, 0);
  } else {
    return __builtin_shufflevector(one, one, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  }
}

// The value at p in every lane. Eight and sixteen lanes: written as the instruction,
// a broadcast straight from memory, which the compiler would otherwise build
// in three steps inside these templates.
template <class V>
[[gnu::always_inline]] inline V splat_load(const float* p) {
#if QLV_GRU_VECTOR_ASM
  if constexpr (LANES<V> > 4) {
    V r;
    __asm__("vbroadcastss %1, %0" : "=v"(r) : "m"(*p));
    return r;
  }
#endif
  return splat<V>(*p);
}

// -5 below -5, 5 above 5, anything else (NaN too) as it is.
inline float clamp5(float v) { return v < -5.0f ? -5.0f : (v > 5.0f ? 5.0f : v); }

#if QLV_GRU_VECTOR_ASM
// The processor's max(a, b) is a > b ? a : b and min(a, b) is a < b ? a : b,
// so with the bound first a NaN passes through, as in the scalar rule.
[[gnu::always_inline]] inline f32x4 clamp5(const f32x4& x) {
  return _mm_min_ps(_mm_set1_ps(5.0f), _mm_max_ps(_mm_set1_ps(-5.0f), x));
}

// Written as instructions: the wider steps are inlined into AVX2 or AVX-512
// functions only, while an intrinsic would need the whole template chain
// built for them.
template <class V>
  requires(LANES<V> > 4)
[[gnu::always_inline]] inline V clamp5(const V& x) {
  const V lo = splat<V>(-5.0f), hi = splat<V>(5.0f);
  V v;
  __asm__("vmaxps %1, %2, %0" : "=v"(v) : "v"(x), "v"(lo));
  __asm__("vminps %1, %2, %0" : "=v"(v) : "v"(v), "v"(hi));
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

// An eight-row block of L columns (rows[l] holds row l) stored in panel
// order: column c of the block lands at dst + c x 8, its eight rows in
// order. Pure data movement, nothing is rounded.
[[gnu::always_inline]] inline void store_turned(const f32x4 (&rows)[PANEL_ROWS], float* dst) {
  for (size_t half = 0; half < PANEL_ROWS; half += 4) {
    const f32x4* in = rows + half;
    f32x4 t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
    f32x4 t1 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
    f32x4 t2 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
    f32x4 t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
    store(dst + 0 * PANEL_ROWS + half, __builtin_shufflevector(t0, t1, 0, 1, 4, 5));
    store(dst + 1 * PANEL_ROWS + half, __builtin_shufflevector(t0, t1, 2, 3, 6, 7));
    store(dst + 2 * PANEL_ROWS + half, __builtin_shufflevector(t2, t3, 0, 1, 4, 5));
    store(dst + 3 * PANEL_ROWS + half, __builtin_shufflevector(t2, t3, 2, 3, 6, 7));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Eight lanes: four-by-four turns within each 128-bit half, then every half
// goes straight to its place (a store needs no shuffle to pick a half).
[[gnu::always_inline]] inline void store_turned(const f32x8 (&rows)[PANEL_ROWS], float* dst) {
  for (size_t half = 0; half < PANEL_ROWS; half += 4) {
    const f32x8* in = rows + half;
    f32x8 t0 = __builtin_shufflevector(in[0], in[1], 0, 8, 1, 9, 4, 12, 5, 13);
    f32x8 t1 = __builtin_shufflevector(in[2], in[3], 0, 8, 1, 9, 4, 12, 5, 13);
    f32x8 t2 = __builtin_shufflevector(in[0], in[1], 2, 10, 3, 11, 6, 14, 7, 15);
    f32x8 t3 = __builtin_shufflevector(in[2], in[3], 2, 10, 3, 11, 6, 14, 7, 15);
    const f32x8 columns[4] = {
        __builtin_shufflevector(t0, t1, 0, 1, 8, 9, 4, 5, 12, 13),
        __builtin_shufflevector(t0, t1, 2, 3, 10, 11, 6, 7, 14, 15),
        __builtin_shufflevector(t2, t3, 0, 1, 8, 9, 4, 5, 12, 13),
        __builtin_shufflevector(t2, t3, 2, 3, 10, 11, 6, 7, 14, 15),
    };
    for (size_t c = 0; c < 4; ++c) {
      store(dst + c * PANEL_ROWS + half, __builtin_shufflevector(columns[c], columns[c], 0, 1, 2, 3));
      // Written as the instruction: the compiler would shuffle the high half
      // down in a register first.
#if QLV_GRU_VECTOR_ASM
      auto* high = reinterpret_cast<Unaligned<f32x4>*>(dst + (c + 4) * PANEL_ROWS + half);
      __asm__("vextractf128 $1, %1, %0" : "=m"(*high) : "x"(columns[c]));
#else
      store(dst + (c + 4) * PANEL_ROWS + half, __builtin_shufflevector(columns[c], columns[c], 4, 5, 6, 7));
#endif
    }
  }
}

// Sixteen lanes: each half as eight.
[[gnu::always_inline]] inline void store_turned(const f32x16 (&rows)[PANEL_ROWS], float* dst) {
  f32x8 low[PANEL_ROWS], high[PANEL_ROWS];
  for (size_t l = 0; l < PANEL_ROWS; ++l) {
    low[l] = __builtin_shufflevector(rows[l], rows[l], 0, 1, 2, 3, 4, 5, 6, 7);
    high[l] = __builtin_shufflevector(rows[l], rows[l], 8, 9, 10, 11, 12, 13, 14, 15);
  }
  store_turned(low, dst);
  store_turned(high, dst + 8 * PANEL_ROWS);
}
#endif

// Rewrites the panel of rows r..r+7 (r a multiple of 8) from the row-major matrix.
template <class V>
[[gnu::always_inline]] inline void write_panel(const float* matrix, size_t columns, size_t r, float* panels) {
  constexpr size_t L = LANES<V>;
  float* panel = panels + panel_index(r, 0, columns);
  for (size_t j = 0; j < columns; j += L) {
    V rows[PANEL_ROWS];
    for (size_t l = 0; l < PANEL_ROWS; ++l) rows[l] = load<V>(matrix + (r + l) * columns + j);
    store_turned(rows, panel + j * PANEL_ROWS);
  }
}

}  // namespace qlv::gru_simd

#pragma GCC diagnostic pop
