// Match model: finds an earlier place whose preceding bytes agree with the
// current context and, while the match holds, predicts that the next bit is
// the corresponding bit of the byte that followed it there.
//
// State: a ring of history bytes and a hashed table of ring positions. The
// ring does not hold the data bytes: for each coded byte b it holds the
// partial byte before b's last bit, 0x80 | (b >> 1), and lookups compare
// those ring bytes with the completed bytes c1..c3. On 7-bit text nothing
// ever verifies, which keeps this model neutral there; the coded bits depend
// on this, so it stays.
//
// Per byte: find() at bit 0 replaces or clears the match (up to four probes,
// each verified and extended by up to 128 ring bytes). Per bit: p() gives the
// probability from the expected bit and the match length; update() follows
// or drops the match and, after the last bit, writes the ring and the table.
#pragma once

#include <cstdint>

#include "model/cm_config.h"
#include "state/byte_history.h"
#include "util/codec_error.h"
#include "util/element_pool.h"
#include "util/table_memory.h"

namespace qlv {

class MatchModel {
 public:
  // Ring of config.match_history_bytes bytes and a table of
  // config.match_hash_entries positions; the table compact for a call of
  // `compact_bytes` bytes (0: dense), see compact_room().
  static Result<MatchModel> create(const CmConfig& config, uint64_t compact_bytes = 0);

  // At bit 0 of every byte, before p(): looks the match up afresh.
  void find(uint8_t c1, uint8_t c2, uint8_t c3);

  // Probability (1..4095) that the bit at position bp is 1.
  uint32_t p(uint32_t bp) const;

  // After every coded bit y: bp and c0 as they were before the bit, c1 and c2
  // the completed bytes before the current one.
  void update(uint32_t y, uint32_t bp, uint32_t c0, uint8_t c1, uint8_t c2);

  // The engine loop's calls: the lookup at bit 0 and the probability, then
  // the update with the history as it was before the bit.
  uint32_t predict(const ByteHistory& h) {
    if (h.bp == 0) find(h.c1(), h.c2(), h.c3());
    return p(h.bp);
  }
  void update(int y, const ByteHistory& h) { update(static_cast<uint32_t>(y), h.bp, h.c0, h.c1(), h.c2()); }
  // The next byte's probes hash the ring as the update of its last bit
  // leaves it, so they are prefetched after that update.
  void prepare(const ByteHistory&) {}
  void update(int y, const ByteHistory& h, const ByteHistory& next) {
    update(y, h);
    if (next.bp == 0) prefetch(next);
  }
  uint32_t length_bucket() const;

  // Pulls the table entries that the next byte's lookup probes into the
  // cache; h is the history that the next predict() will see.
  void prefetch(const ByteHistory& h) const;
  // Applies the page advice to every table; see PageAdvice.
  void advise(const PageAdvice& advice) {
    history_memory_.advise(advice);
    positions_memory_.advise(advice);
  }

  int64_t match_pointer() const { return match_pointer_; }
  uint64_t match_length() const { return match_length_; }

 private:
  MatchModel(TableMemory history, uint64_t history_mask, TableMemory positions, ElementPool position_pool,
             uint64_t table_mask);

  // The stored position at table index i (0 when never written), and the
  // entry to write it to.
  uint32_t position_at(uint64_t i) const;
  uint32_t& position_entry(uint64_t i);

  // The ring byte k slots behind the write position.
  uint8_t history_back(uint64_t k) const { return history_[(write_pos_ - k) & history_mask_]; }
  // Table hashes of the probes a, b, c, d for the next lookup; returns the
  // first probe to use (probe a needs five ring bytes).
  uint32_t probe_hashes(uint8_t c1, uint8_t c2, uint8_t c3, uint32_t out[4]) const;
  void verify_candidate(uint32_t q, uint8_t c1, uint8_t c2, uint8_t c3, int64_t& best_pointer,
                        uint64_t& best_length) const;
  void insert(uint8_t ring_byte, uint8_t c1, uint8_t c2);

  TableMemory history_memory_;
  TableMemory positions_memory_;
  ElementPool position_pool_;  // the table, when compact
  uint8_t* history_;
  uint32_t* positions_;
  uint64_t history_mask_;
  uint64_t table_mask_;
  uint64_t write_pos_ = 0;
  uint64_t bytes_written_ = 0;
  int64_t match_pointer_ = -1;
  uint64_t match_length_ = 0;
  uint8_t bit_index_ = 0;
};

// Probability that the next bit is 1 when a match of this length expects
// `expected_bit`: 2048 for lengths below 2, else 2048 +- a strength growing
// with the length up to 3800, kept within 1..4095.
uint32_t match_probability(uint32_t expected_bit, uint64_t length);

// Selector of the mixer and the APM chain: 0 for no match or a length below
// 2, 1 for 2..7, 2 for 8..31, 3 for 32 and more.
uint32_t match_length_bucket(const MatchModel& model);

}  // namespace qlv
