// Apm: one adaptive probability map stage of the refinement chain.
//
// Stores rows of APM_BINS bins over the probability axis, every row starting
// as the ramp APM_RAMP (bin k ~ k * 4095 / 64). Predicts by interpolating the
// incoming p between the two bins around it in the row of the context, then
// mixing that with p at `rate`/256. Updates the lower bin by 1/16 and the upper
// by 1/32 of the way to the bit (target 4095 or 1).
//
// Bins are held as their offset from the ramp, so the table starts all zero
// and its pages are mapped only when a row is first used.
#pragma once

#include <array>
#include <cstdint>

#include "util/codec_error.h"
#include "util/table_memory.h"

namespace qlv {

inline constexpr int APM_BINS = 65;

// Bin 0 = 1, bin k = min((k * 4095 + 32) >> 6, 4095).
inline constexpr std::array<int16_t, APM_BINS> APM_RAMP = [] {
  std::array<int16_t, APM_BINS> r{};
  r[0] = 1;
  for (int k = 1; k < APM_BINS; ++k) {
    int v = (k * 4095 + 32) >> 6;
    r[k] = static_cast<int16_t>(v < 4095 ? v : 4095);
  }
  return r;
}();

class Apm {
 public:
  // A stage takes its row as the context masked by rows - 1: `rows` that are
  // not a power of two are an error.
  static Result<Apm> create(uint32_t rows, uint32_t rate);

  void prefetch(uint32_t ctx) const { __builtin_prefetch(offsets(ctx & (rows_ - 1)), 1); }

  // p in 1..4095 (4095 is treated as the top of bin 63).
  uint32_t predict(uint32_t ctx, uint32_t p) {
    row_ = ctx & (rows_ - 1);
    uint32_t q = (p * 64) / 4095;
    if (q > 63) q = 63;
    int32_t frac = static_cast<int32_t>(p * 64 - q * 4095);
    index_ = q;
    int16_t* t = offsets(row_);
    touch_for_write(t + q);  // update() writes this bin
    int32_t lo = bin(t, q);
    int32_t hi = bin(t, q + 1);
    int32_t a = lo + ((hi - lo) * frac) / 4095;
    return (static_cast<uint32_t>(a) * rate_ + p * (256 - rate_)) >> 8;
  }

  void update(int y) {
    int32_t target = y ? 4095 : 1;
    int16_t* t = offsets(row_);
    int32_t lo = bin(t, index_);
    int32_t hi = bin(t, index_ + 1);
    set_bin(t, index_, lo + ((target - lo) >> 4));
    set_bin(t, index_ + 1, hi + ((target - hi) >> 5));
  }

  // The current value of bin k of a row (for tests and inspection).
  int32_t bin_value(uint32_t row, uint32_t k) const { return bin(offsets(row), k); }
  void set_bin_value(uint32_t row, uint32_t k, int32_t v) { set_bin(offsets(row), k, v); }
  uint32_t row() const { return row_; }
  uint32_t index() const { return index_; }

 private:
  Apm(TableMemory memory, uint32_t rows, uint32_t rate) : memory_(std::move(memory)), rows_(rows), rate_(rate) {}

  int16_t* offsets(uint32_t row) const { return memory_.as<int16_t>() + static_cast<size_t>(row) * APM_BINS; }
  static int32_t bin(const int16_t* t, uint32_t k) { return APM_RAMP[k] + t[k]; }
  static void set_bin(int16_t* t, uint32_t k, int32_t v) { t[k] = static_cast<int16_t>(v - APM_RAMP[k]); }

  TableMemory memory_;
  uint32_t rows_;
  uint32_t rate_;
  uint32_t row_ = 0;
  uint32_t index_ = 0;
};

}  // namespace qlv
