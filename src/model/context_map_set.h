// ContextMapSet: the context maps of orders 1..9, two mixer inputs each (the
// state's probability, then the run probability).
//
// The order-k context hashes c_k .. c1 and the partial byte c0 with FNV-1a,
// the oldest byte first: the prefix over c_k .. c1 is taken once per byte,
// then each bit adds one step with c0. Every bit also prefetches the cells
// of the bit after it for both values of its own bit, a whole bit ahead of
// their use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "state/context_map.h"
#include "state/logistic.h"
#include "util/codec_error.h"
#include "util/table_memory.h"

namespace qlv {

class ContextMapSet {
 public:
  static constexpr int kInputs = 2 * CM_CONTEXT_ORDERS;

  // The map of order k + 1 of config.context_map_bytes[k] bytes, its slot
  // layout sparser with the order; compact for a call of `compact_bytes`
  // bytes (0: dense), see compact_room().
  static Result<ContextMapSet> create(const CmConfig& config, uint64_t compact_bytes = 0);

  // The engine loop's calls.
  void advise(const PageAdvice& advice) {
    for (ContextMap& map : maps_) map.advise(advice);
  }
  // The hashes of the bit that `h` is about to code, and the prefetches of
  // their cells.
  void prepare(const ByteHistory& h) {
    if (h.bp == 0) {
      for (int k = 1; k <= CM_CONTEXT_ORDERS; ++k) {
        uint32_t prefix = FNV_OFFSET_BASIS;
        for (int i = k; i >= 1; --i) prefix = fnv1a_step(prefix, h.c[i]);
        prefixes_[k - 1] = prefix;
      }
    }
    for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
      hashes_[k] = fnv1a_step(prefixes_[k], h.c0);
      maps_[k].prefetch(hashes_[k]);
    }
  }
  // Inputs 2k and 2k + 1 are the order k + 1 map's state and run.
  void predict(const ByteHistory& h, std::span<int32_t, kInputs> x) {
    for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
      ContextMapPrediction p = maps_[k].predict(hashes_[k]);
      x[2 * k] = stretch(p.state_p);
      x[2 * k + 1] = stretch(p.run_p);
    }
    prefetch_both_next_bits(h);
  }
  void update(int y, const ByteHistory&, const ByteHistory&) {
    for (ContextMap& map : maps_) map.update(y);
  }

 private:
  explicit ContextMapSet(std::vector<ContextMap> maps) : maps_(std::move(maps)) {}

  // Prefetches the cells of the bit after the current one for both values
  // of the current bit.
  void prefetch_both_next_bits(const ByteHistory& h) const {
    if (h.bp < 7) {
      for (uint32_t y = 0; y < 2; ++y) {
        uint32_t c0 = (h.c0 << 1) | y;
        for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) maps_[k].prefetch(fnv1a_step(prefixes_[k], c0));
      }
      return;
    }
    // The order-k prefix of the next byte extends the order k - 1 prefix of
    // this one by the completed byte.
    for (uint32_t y = 0; y < 2; ++y) {
      uint32_t b = ((h.c0 << 1) | y) & 0xFF;
      uint32_t shorter = FNV_OFFSET_BASIS;
      for (int k = 0; k < CM_CONTEXT_ORDERS; ++k) {
        maps_[k].prefetch(fnv1a_step(fnv1a_step(shorter, b), 1));
        shorter = prefixes_[k];
      }
    }
  }

  std::vector<ContextMap> maps_;  // orders 1..9
  std::array<uint32_t, CM_CONTEXT_ORDERS> prefixes_{};
  std::array<uint32_t, CM_CONTEXT_ORDERS> hashes_{};
};

}  // namespace qlv
