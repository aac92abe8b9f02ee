// Four-lane f32 vectors for the GRU. Each lane runs its own sum, in the same
// order as the scalar rule for that element, with every multiply and add
// rounded on its own: vector code changes the speed, never the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qlv::gru_simd {

using f32x4 = float __attribute__((vector_size(16)));
using i32x4 = int32_t __attribute__((vector_size(16)));

inline f32x4 load(const float* p) {
  f32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, f32x4 v) { std::memcpy(p, &v, sizeof v); }

inline f32x4 splat(float v) { return f32x4{v, v, v, v}; }

// -5 below -5, 5 above 5, anything else (NaN too) as it is.
inline float clamp5(float v) { return v < -5.0f ? -5.0f : (v > 5.0f ? 5.0f : v); }

inline f32x4 clamp5(f32x4 v) {
  const f32x4 lo = splat(-5.0f), hi = splat(5.0f);
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

// Columns j0..j0+3 of rows r..r+3 of a row-major matrix, as four vectors
// whose lane l holds row r + l: the forward sums run one row per lane.
struct Columns4 {
  f32x4 c[4];
};

inline Columns4 columns4(const float* matrix, size_t stride, size_t r, size_t j0) {
  const float* p = matrix + r * stride + j0;
  f32x4 r0 = load(p), r1 = load(p + stride), r2 = load(p + 2 * stride), r3 = load(p + 3 * stride);
  f32x4 t0 = __builtin_shuffle(r0, r1, i32x4{0, 4, 1, 5});
  f32x4 t1 = __builtin_shuffle(r2, r3, i32x4{0, 4, 1, 5});
  f32x4 t2 = __builtin_shuffle(r0, r1, i32x4{2, 6, 3, 7});
  f32x4 t3 = __builtin_shuffle(r2, r3, i32x4{2, 6, 3, 7});
  return {{__builtin_shuffle(t0, t1, i32x4{0, 1, 4, 5}), __builtin_shuffle(t0, t1, i32x4{2, 3, 6, 7}),
           __builtin_shuffle(t2, t3, i32x4{0, 1, 4, 5}), __builtin_shuffle(t2, t3, i32x4{2, 3, 6, 7})}};
}

// For the four rows r..r+3 (one per lane): acc = acc + matrix[row][j] x v[j],
// for j = 0 to columns - 1 in order.
inline f32x4 rows_dot(f32x4 acc, const float* matrix, size_t columns, size_t r, const float* v) {
  for (size_t j0 = 0; j0 < columns; j0 += 4) {
    Columns4 w = columns4(matrix, columns, r, j0);
    for (size_t t = 0; t < 4; ++t) acc = acc + w.c[t] * splat(v[j0 + t]);
  }
  return acc;
}

}  // namespace qlv::gru_simd
