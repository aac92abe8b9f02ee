// ByteContextModel: a model whose context is a small state machine fed the
// completed bytes, hashed with the partial byte on every bit into one direct
// table of bit-history states read through its own StateMap.
//
// The word and JSON structure models are this model over their own context:
// Context::take(c1) at each byte boundary, Context::hash(c0) on every bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "state/direct_state_model.h"
#include "util/codec_error.h"
#include "util/element_pool.h"

namespace qlv {

template <class Context, uint64_t CmConfig::*kTableBytes>
class ByteContextModel {
 public:
  // Table of config.*kTableBytes bytes; compact for a call of
  // `compact_bytes` bytes (0: dense), see compact_room().
  static Result<ByteContextModel> create(const CmConfig& config, uint64_t compact_bytes = 0) {
    auto states = DirectStateModel::create(config.*kTableBytes, compact_room(compact_bytes, 8));
    if (!states) return states.take_error();
    return ByteContextModel(std::move(*states));
  }

  // At bit 0 of every byte, before predict(): feeds c1 to the context.
  void on_byte(uint8_t c1) { context_.take(c1); }
  uint32_t predict(uint32_t c0) {
    hash_ = context_.hash(c0);
    return states_.predict(hash_);
  }
  void update(int y) { states_.update(y); }

  // The engine loop's calls.
  uint32_t predict(const ByteHistory& h) {
    if (h.bp == 0) on_byte(h.c1());
    return predict(h.c0);
  }
  void update(int y, const ByteHistory&) { update(y); }
  // Pulls the slot of the next prediction into the cache; h is the history
  // that the next predict() will see.
  void prefetch(const ByteHistory& h) const {
    Context next = context_;
    if (h.bp == 0) next.take(h.c1());
    states_.prefetch(next.hash(h.c0));
  }
  void prepare(const ByteHistory& next) const { prefetch(next); }
  void update(int y, const ByteHistory&, const ByteHistory&) { update(y); }
  // Applies the page advice to every table; see PageAdvice.
  void advise(const PageAdvice& advice) { states_.advise(advice); }

  const Context& context() const { return context_; }
  uint32_t hash() const { return hash_; }

 private:
  explicit ByteContextModel(DirectStateModel states) : states_(std::move(states)) {}

  DirectStateModel states_;
  Context context_;
  uint32_t hash_ = 0;
};

}  // namespace qlv
