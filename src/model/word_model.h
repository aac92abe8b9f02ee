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

#include "model/byte_context_model.h"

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

// Table of config.word_map_bytes bytes.
using WordModel = ByteContextModel<WordContext, &CmConfig::word_map_bytes>;

}  // namespace qlv
