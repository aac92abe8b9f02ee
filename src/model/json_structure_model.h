// JSON structure model: predicts from where the coder stands in JSON syntax.
//
// A JsonTracker follows the completed bytes with a small state machine (in a
// string or not, key or value side, array, number, literal, depth and the
// hash of the latest key). It is a heuristic that never validates: a string
// counts as a key when the byte before its opening quote is whitespace, ','
// or '{', so a value written after ": " is taken as a key too. Every bit
// hashes (state, is key, min(depth, 3), c0), plus the key hash on the value
// side and inside strings, into a direct table of bit-history states read
// through its own StateMap.
#pragma once

#include <cstdint>

#include "model/byte_history.h"
#include "model/cm_model.h"
#include "state/direct_state_model.h"
#include "util/codec_error.h"

namespace qlv {

enum class JsonStructureState : uint8_t {
  TopLevel = 0,
  Key = 1,
  Value = 2,
  Array = 3,
  String = 4,
  Number = 5,
  Literal = 6,
};

struct JsonTracker {
  uint32_t key_hash = 0;
  uint8_t is_key = 0;
  uint8_t escape = 0;
  JsonStructureState state = JsonStructureState::TopLevel;
  uint8_t depth = 0;
  uint8_t last_byte = 0;

  // Feeds one completed byte.
  void update(uint8_t b);
  // Context hash of the current bit.
  uint32_t hash(uint32_t c0) const;
};

class JsonStructureModel {
 public:
  // Table of config slot 14 bytes.
  static Result<JsonStructureModel> create(const CmConfig& config);

  // At bit 0 of every byte, before predict(): feeds c1 to the tracker.
  void on_byte(uint8_t c1) { tracker_.update(c1); }
  uint32_t predict(uint32_t c0) {
    hash_ = tracker_.hash(c0);
    return states_.predict(hash_);
  }
  void update(int y) { states_.update(y); }

  // The engine loop's calls.
  uint32_t predict(const ByteHistory& h) {
    if (h.bp == 0) on_byte(h.c1());
    return predict(h.c0);
  }
  void update(int y, const ByteHistory&) { update(y); }
  // Pulls the slot of the next prediction into the cache.
  void prefetch(const ByteHistory& h) const;
  // Applies the page advice to every table; see PageAdvice.
  void advise(const PageAdvice& advice) { states_.advise(advice); }

  const JsonTracker& tracker() const { return tracker_; }
  uint32_t hash() const { return hash_; }

 private:
  explicit JsonStructureModel(DirectStateModel states) : states_(std::move(states)) {}

  DirectStateModel states_;
  JsonTracker tracker_;
  uint32_t hash_ = 0;
};

}  // namespace qlv
