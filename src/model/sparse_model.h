// Sparse model: two contexts that skip a byte, each a direct table of
// bit-history states with its own StateMap. Context A is (c2, c0), context B
// is (c3, c1, c0); the model's output is the mean of the two probabilities.
#pragma once

#include <cstdint>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "state/direct_state_model.h"
#include "util/codec_error.h"

namespace qlv {

// Mean of the two probabilities, kept within 1..4095.
constexpr uint32_t combine_sparse(uint32_t pa, uint32_t pb) {
  const uint32_t sum = pa + pb;
  if (sum <= 1) return 1;
  return (sum >> 1) > 4095 ? 4095 : (sum >> 1);
}

class SparseModel {
 public:
  // Two tables of config.sparse_map_bytes bytes each; compact for a call of
  // `compact_bytes` bytes (0: dense), see compact_room().
  static Result<SparseModel> create(const CmConfig& config, uint64_t compact_bytes = 0);

  // Combined probability of contexts A and B for the current bit.
  uint32_t predict(uint32_t c0, uint8_t c1, uint8_t c2, uint8_t c3);
  uint32_t predict(const ByteHistory& h) { return predict(h.c0, h.c1(), h.c2(), h.c3()); }
  void update(int y, const ByteHistory&) { update(y); }
  // Pulls both slots of the next prediction into the cache.
  void prefetch(const ByteHistory& h) const {
    a_.prefetch(hash_of_a(h.c0, h.c2()));
    b_.prefetch(hash_of_b(h.c0, h.c1(), h.c3()));
  }
  void prepare(const ByteHistory& next) const { prefetch(next); }
  void update(int y, const ByteHistory&, const ByteHistory&) { update(y); }

  // Applies the page advice to every table; see PageAdvice.
  void advise(const PageAdvice& advice) {
    a_.advise(advice);
    b_.advise(advice);
  }

  // Learns y in A, then in B.
  void update(int y) {
    a_.update(y);
    b_.update(y);
  }

  uint32_t hash_a() const { return hash_a_; }
  uint32_t hash_b() const { return hash_b_; }

 private:
  static uint32_t hash_of_a(uint32_t c0, uint8_t c2);
  static uint32_t hash_of_b(uint32_t c0, uint8_t c1, uint8_t c3);

  SparseModel(DirectStateModel a, DirectStateModel b) : a_(std::move(a)), b_(std::move(b)) {}

  DirectStateModel a_;
  DirectStateModel b_;
  uint32_t hash_a_ = 0;
  uint32_t hash_b_ = 0;
};

}  // namespace qlv
