// Repeat model: predicts from the length of the run of identical bytes that
// ends at c1. The run (its own count, not saturated) picks one of eight seeds
// by bucket; every bit hashes (seed, c1, c0) into a direct table of
// bit-history states read through its own StateMap.
#pragma once

#include <array>
#include <cstdint>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "state/direct_state_model.h"
#include "util/codec_error.h"

namespace qlv {

// Seed k = 0xE59CA738 + k * 0x01000193 for the run buckets 0..1, 2, 3, 4..5,
// 6..8, 9..16, 17..32 and 33 and more.
inline constexpr std::array<uint32_t, 8> REPEAT_SEEDS = {0xE59CA738, 0xE69CA8CB, 0xE79CAA5E, 0xE89CABF1,
                                                         0xE99CAD84, 0xEA9CAF17, 0xEB9CB0AA, 0xEC9CB23D};

uint32_t repeat_seed(uint32_t run);

class RepeatModel {
 public:
  // Table of config.repeat_map_bytes bytes; compact for a call of
  // `compact_bytes` bytes (0: dense), see compact_room().
  static Result<RepeatModel> create(const CmConfig& config, uint64_t compact_bytes = 0);

  // At bit 0 of every byte, before predict(): extends or restarts the run.
  void on_byte(uint8_t c1) {
    run_ = run_after(c1);
    last_byte_ = c1;
  }
  uint32_t predict(uint32_t c0, uint8_t c1) {
    hash_ = hash_of(run_, c0, c1);
    return states_.predict(hash_);
  }
  void update(int y) { states_.update(y); }

  // The engine loop's calls.
  uint32_t predict(const ByteHistory& h) {
    if (h.bp == 0) on_byte(h.c1());
    return predict(h.c0, h.c1());
  }
  void update(int y, const ByteHistory&) { update(y); }
  // Pulls the slot of the next prediction into the cache.
  void prefetch(const ByteHistory& h) const {
    states_.prefetch(hash_of(h.bp == 0 ? run_after(h.c1()) : run_, h.c0, h.c1()));
  }
  void prepare(const ByteHistory& next) const { prefetch(next); }
  void update(int y, const ByteHistory&, const ByteHistory&) { update(y); }

  // Applies the page advice to every table; see PageAdvice.
  void advise(const PageAdvice& advice) { states_.advise(advice); }

  uint32_t run() const { return run_; }
  uint32_t hash() const { return hash_; }

 private:
  uint32_t run_after(uint8_t c1) const { return c1 == last_byte_ ? run_ + 1 : 1; }
  static uint32_t hash_of(uint32_t run, uint32_t c0, uint8_t c1);

  explicit RepeatModel(DirectStateModel states) : states_(std::move(states)) {}

  DirectStateModel states_;
  uint32_t run_ = 0;
  uint8_t last_byte_ = 0;
  uint32_t hash_ = 0;
};

}  // namespace qlv
