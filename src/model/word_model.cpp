#include "model/word_model.h"

#include <algorithm>
#include <utility>

#include "model/byte_history.h"

namespace qlv {

Result<WordModel> WordModel::create(const CmConfig& config) {
  auto states = DirectStateModel::create(config.sizes[11]);
  if (!states) return states.take_error();
  return WordModel(std::move(*states));
}

void WordModel::on_byte(uint8_t c1) {
  if (!is_word_byte(c1)) {
    in_word_ = false;
    w0_ = c1;
    length_ = 0;
    return;
  }
  const uint32_t folded = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20u) : c1;
  if (!in_word_) {
    w1_ = w0_;
    w0_ = folded;
    length_ = 1;
    in_word_ = true;
  } else {
    w0_ = w0_ * FNV_PRIME ^ folded;
    ++length_;
  }
}

uint32_t WordModel::predict(uint32_t c0) {
  constexpr uint32_t P = FNV_PRIME;
  hash_ = (((w0_ * P ^ c0) * P ^ w1_) * P) ^ std::min<uint32_t>(length_, 7);
  return states_.predict(hash_);
}

}  // namespace qlv
