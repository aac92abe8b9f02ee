/*
 * Keeps a case-folded hash of the current word and its predecessor, hashed with c0 each bit.
 */
#include "model/word_model.h"

#include <algorithm>

#include "state/byte_history.h"

namespace qlv {

void WordContext::take(uint8_t c1) {
  if (!is_word_byte(c1)) {
    in_word = false;
    w0 = c1;
    length = 0;
    return;
  }
  // Setting bit 0x20 makes 'A' and 'a' one symbol.
  const uint32_t folded = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20u) : c1;
  if (!in_word) {
    w1 = w0;
    w0 = folded;
    length = 1;
    in_word = true;
  } else {
    w0 = w0 * FNV_PRIME ^ folded;
    ++length;
  }
}

uint32_t WordContext::hash(uint32_t c0) const {
  constexpr uint32_t P = FNV_PRIME;
  // Words of 7 or more bytes share one length value.
  return (((w0 * P ^ c0) * P ^ w1) * P) ^ std::min<uint32_t>(length, 7);
}

}  // namespace qlv
