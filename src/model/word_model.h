// Word model: predicts from the current alphanumeric word and from what stood
// before it.
//
// State: w0, the hash of the word so far (letters folded to lower case), or
// the last non-word byte between words; w1, the value w0 had when the word
// began; the word length. At each byte boundary the completed byte extends or
// ends the word; every bit hashes (w0, c0, w1, min(length, 7)) into one
// direct table of bit-history states read through its own StateMap.
#pragma once

#include <cstdint>

#include "model/byte_history.h"
#include "model/cm_model.h"
#include "state/direct_state_model.h"
#include "util/codec_error.h"

namespace qlv {

// '0'..'9', 'A'..'Z', 'a'..'z' and '_'; every other byte ends a word.
constexpr bool is_word_byte(uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

// The word context of the current byte.
struct WordContext {
  uint32_t w0 = 0;      // hash of the word so far, or the last non-word byte
  uint32_t w1 = 0;      // w0 when the current word began
  uint32_t length = 0;  // bytes of the current word, not capped
  bool in_word = false;

  // Takes the completed byte c1 into the word.
  void take(uint8_t c1);
  uint32_t hash(uint32_t c0) const;
};

class WordModel {
 public:
  // Table of config slot 11 bytes.
  static Result<WordModel> create(const CmConfig& config);

  // At bit 0 of every byte, before predict(): takes c1 into the word.
  void on_byte(uint8_t c1) { word_.take(c1); }
  uint32_t predict(uint32_t c0) {
    hash_ = word_.hash(c0);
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
  void prefetch(const ByteHistory& h) const;
  // Applies the page advice to every table; see PageAdvice.
  void advise(const PageAdvice& advice) { states_.advise(advice); }

  uint32_t w0() const { return word_.w0; }
  uint32_t w1() const { return word_.w1; }
  uint32_t length() const { return word_.length; }
  uint32_t hash() const { return hash_; }

 private:
  explicit WordModel(DirectStateModel states) : states_(std::move(states)) {}

  DirectStateModel states_;
  WordContext word_;
  uint32_t hash_ = 0;
};

}  // namespace qlv
