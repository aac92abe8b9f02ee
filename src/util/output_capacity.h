// How far a decoder lets stored bytes expand, from the original size that the
// container header announces. The decoder refuses more; the writer keeps its
// transformed data and metadata within the same limits, so that every
// container it writes decodes and the header alone bounds a decoder's work.
#pragma once

#include <cstdint>

namespace qlv {

// a * m + add, or UINT64_MAX when that does not fit.
constexpr uint64_t saturating_scale(uint64_t a, uint64_t m, uint64_t add) {
  if (a > (UINT64_MAX - add) / m) return UINT64_MAX;
  return a * m + add;
}

// The largest output that a zstd, dictionary or brotli payload may decode to,
// and the largest length a CM payload may announce: 2 x original_size +
// 65536, saturated.
constexpr uint64_t zstd_output_capacity(uint64_t original_size) { return saturating_scale(original_size, 2, 65536); }

// The largest transform metadata that a zstd-compressed block may decode to:
// 4 x original_size + 1 MiB, saturated.
constexpr uint64_t metadata_output_capacity(uint64_t original_size) {
  return saturating_scale(original_size, 4, uint64_t{1} << 20);
}

}  // namespace qlv
