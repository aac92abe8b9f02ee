// StateMap: turns a bit-history state into a probability that adapts.
//
// Stores one {p, n} entry per state, starting from STATE_MAP_INIT. Predicts
// p of the state. Updates by moving p toward the bit by (target - p) / (n + 4),
// truncated toward zero, so an entry learns fast while young and settles as
// n grows to STATE_MAP_LIMIT.
#pragma once

#include <array>
#include <cstdint>

#include "state/bit_history.h"

namespace qlv {

inline constexpr uint32_t STATE_MAP_LIMIT = 192;

// Exact division by n + 4 (4..196) of a magnitude below 2^12: with
// m = floor(2^32 / d) + 1 the error of a * m / 2^32 stays below 2^-20 < 1/d,
// which cannot carry the quotient across an integer.
inline constexpr std::array<uint64_t, STATE_MAP_LIMIT + 1> STATE_MAP_RECIPROCALS = [] {
  std::array<uint64_t, STATE_MAP_LIMIT + 1> m{};
  for (uint32_t n = 0; n <= STATE_MAP_LIMIT; ++n) m[n] = (uint64_t{1} << 32) / (n + 4) + 1;
  return m;
}();

// (t - p) / (n + 4) truncated toward zero, for |t - p| < 4096.
inline int32_t state_map_step(int32_t diff, uint32_t n) {
  uint32_t magnitude = static_cast<uint32_t>(diff < 0 ? -diff : diff);
  int32_t quotient = static_cast<int32_t>((magnitude * STATE_MAP_RECIPROCALS[n]) >> 32);
  return diff < 0 ? -quotient : quotient;
}

class StateMap {
 public:
  uint32_t p(BitHistoryState s) const { return entries_[s].p; }
  const StateMapEntry& entry(BitHistoryState s) const { return entries_[s]; }

  void update(BitHistoryState s, int y) {
    StateMapEntry& e = entries_[s];
    int32_t target = y ? 4095 : 0;
    int32_t p = static_cast<int32_t>(e.p) + state_map_step(target - static_cast<int32_t>(e.p), e.n);
    e.p = static_cast<uint16_t>(p < 1 ? 1 : (p > 4095 ? 4095 : p));
    if (e.n < STATE_MAP_LIMIT) ++e.n;
  }

 private:
  std::array<StateMapEntry, 256> entries_ = STATE_MAP_INIT;
};

}  // namespace qlv
