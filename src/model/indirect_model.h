// Indirect model: learns which byte followed each hashed order-3 context and
// predicts the current byte's bits from a bit-history state selected by that
// predicted byte and the partial byte c0.
//
// State: a predicted byte and a confidence per order-3 context (1 Mi entries
// each); the predicted byte is replaced only once the confidence has run
// down to below 2 by misses. A direct table of 8 MiB bit-history states,
// read through its own StateMap, holds the per-bit statistics. The model
// keeps its own copy of the last three bytes and collects the bits of the
// current byte itself. Sizes are fixed, the same in every mode.
#pragma once

#include <cstdint>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "state/direct_state_model.h"
#include "util/codec_error.h"
#include "util/element_pool.h"
#include "util/table_memory.h"

namespace qlv {

class IndirectModel {
 public:
  static constexpr uint32_t kByteEntries = 1u << 20;
  static constexpr uint32_t kStateBytes = 1u << 23;

  // Compact for a call of `compact_bytes` bytes (0: dense), see
  // compact_room().
  static Result<IndirectModel> create(uint64_t compact_bytes = 0);
  static Result<IndirectModel> create(const CmConfig&, uint64_t compact_bytes) { return create(compact_bytes); }

  // At bit 0 of every byte, before predict(): reads the predicted byte of
  // the context (c3, c2, c1), with c2 and c3 taken from the model's history.
  void on_byte(uint8_t c1);
  uint32_t predict(uint32_t c0);
  // Learns y; after the eighth bit updates the byte tables and the history.
  void update(int y);

  // The engine loop's calls.
  uint32_t predict(const ByteHistory& h) {
    if (h.bp == 0) on_byte(h.c1());
    return predict(h.c0);
  }
  void update(int y, const ByteHistory&) { update(y); }

  // Pulls what the next prediction reads into the cache: at a byte boundary
  // the byte-table entries of the new context (callable before the update
  // that completes the byte), else the state slot.
  void prefetch(const ByteHistory& h) const;
  void prepare(const ByteHistory& next) const { prefetch(next); }
  void update(int y, const ByteHistory&, const ByteHistory&) { update(y); }
  // Applies the page advice to every table; see PageAdvice.
  void advise(const PageAdvice& advice) { states_.advise(advice); }

  uint8_t predicted_byte() const { return predicted_byte_; }
  uint32_t index_hash() const { return index_hash_; }
  uint8_t entry_byte(uint32_t index_hash) const;
  uint8_t entry_confidence(uint32_t index_hash) const;

 private:
  IndirectModel(TableMemory bytes, ElementPool byte_pool, DirectStateModel states);
  static uint32_t index_hash_of(uint8_t c3, uint8_t c2, uint8_t c1);
  uint32_t context_hash_of(uint32_t c0) const;

  TableMemory byte_memory_;  // predicted bytes, then confidences
  ElementPool byte_pool_;    // or, compact, [predicted byte, confidence] per entry
  uint8_t* predicted_;
  uint8_t* confidence_;
  DirectStateModel states_;
  uint32_t index_hash_;
  uint32_t context_hash_ = 0;
  uint32_t bits_ = 1;
  uint8_t predicted_byte_ = 0;
  uint8_t h0_ = 0;
  uint8_t h1_ = 0;
  uint8_t h2_ = 0;
  uint8_t bit_count_ = 0;
};

}  // namespace qlv
