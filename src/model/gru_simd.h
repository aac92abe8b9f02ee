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

namespace qlv::gru_simd {

using f32x4 = float __attribute__((vector_size(16)));
using f32x8 = float __attribute__((vector_size(32)));
using i32x4 = int32_t __attribute__((vector_size(16)));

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

template <class V>
[[gnu::always_inline]] inline V splat(float v) {
  V r;
  for (size_t i = 0; i < LANES<V>; ++i) r[i] = v;
  return r;
}

// -5 below -5, 5 above 5, anything else (NaN too) as it is.
inline float clamp5(float v) { return v < -5.0f ? -5.0f : (v > 5.0f ? 5.0f : v); }

template <class V>
[[gnu::always_inline]] inline V clamp5(const V& x) {
  const V lo = splat<V>(-5.0f), hi = splat<V>(5.0f);
  V v = x < lo ? lo : x;
  return v > hi ? hi : v;
}

// Columns j0..j0+3 of rows r..r+3 of a row-major matrix, as four vectors
// whose lane l holds row r + l: the forward sums run one row per lane.
struct Columns4 {
  f32x4 c[4];
};

inline Columns4 columns4(const float* matrix, size_t stride, size_t r, size_t j0) {
  const float* p = matrix + r * stride + j0;
  f32x4 r0 = load<f32x4>(p), r1 = load<f32x4>(p + stride);
  f32x4 r2 = load<f32x4>(p + 2 * stride), r3 = load<f32x4>(p + 3 * stride);
  f32x4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  f32x4 t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  f32x4 t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  f32x4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  return {{__builtin_shufflevector(t0, t1, 0, 1, 4, 5), __builtin_shufflevector(t0, t1, 2, 3, 6, 7),
           __builtin_shufflevector(t2, t3, 0, 1, 4, 5), __builtin_shufflevector(t2, t3, 2, 3, 6, 7)}};
}

// For the four rows r..r+3 (one per lane): acc = acc + matrix[row][j] x v[j],
// for j = 0 to columns - 1 in order.
inline f32x4 rows_dot(f32x4 acc, const float* matrix, size_t columns, size_t r, const float* v) {
  for (size_t j0 = 0; j0 < columns; j0 += 4) {
    Columns4 w = columns4(matrix, columns, r, j0);
    for (size_t t = 0; t < 4; ++t) acc = acc + w.c[t] * splat<f32x4>(v[j0 + t]);
  }
  return acc;
}

}  // namespace qlv::gru_simd
