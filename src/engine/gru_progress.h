// Progress lines of the "balanced" coding loops on standard error.
//
// Long inputs (over CM_PROGRESS_MIN_BYTES bytes) report every twentieth of
// their length, with a carriage return in front so the line rewrites itself,
// and end with a 100% line that carries the line feed. The lines never affect
// the coded stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qlv {

inline constexpr uint64_t CM_PROGRESS_MIN_BYTES = 100001;

class GruProgress {
 public:
  // total: the number of bytes the call codes; decoding picks the decoder's wording.
  GruProgress(uint64_t total, bool decoding);

  // The text due after the byte that brings the count of coded bytes to `count`
  // (1..total): empty, one progress line, or at the last byte the final line
  // (after a progress line when the count also falls on a step).
  std::string text_after(uint64_t count) const;
  // Writes text_after(count) to `out`.
  void write_after(uint64_t count, std::FILE* out) const;

 private:
  std::string line(uint64_t percent) const;

  uint64_t total_;
  uint64_t step_;  // 0: the input is too short to report on
  const char* verb_;
};

}  // namespace qlv
