// What forward transforms return, and the size-bounded output buffer that
// every inverse writes into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// The result of a forward transform that applies: the data that replaces
// its input and the metadata that its inverse needs.
struct TransformOutput {
  Bytes data;
  Bytes metadata;
};

// The one failure of an inverse: its result would outgrow the budget that
// the caller derived from the container's announced size.
inline CodecError output_budget_exceeded() {
  return invalid_data("transformed data expands beyond the size the container announces");
}

// An output buffer that refuses to grow past a byte budget. Inverses check
// every append, so hostile metadata is stopped as soon as its expansion
// passes the bound instead of after an oversized result was built.
class BoundedOutput {
 public:
  // expected is a hint derived from real input bytes, never from a stored count.
  BoundedOutput(uint64_t budget, uint64_t expected) : budget_(budget) {
    bytes_.reserve(static_cast<size_t>(std::min(expected, budget)));
  }

  [[nodiscard]] bool push(uint8_t byte) {
    if (bytes_.size() >= budget_) return false;
    bytes_.push_back(byte);
    return true;
  }

  [[nodiscard]] bool append(ByteSpan bytes) {
    if (bytes.size() > budget_ - bytes_.size()) return false;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
  }

  size_t size() const { return bytes_.size(); }
  Bytes take() { return std::move(bytes_); }

 private:
  uint64_t budget_;
  Bytes bytes_;
};

// An inverse that leaves its data as it is still makes a new buffer, and
// that buffer is held to the budget like any other result.
inline Result<Bytes> copy_within_budget(ByteSpan data, uint64_t budget) {
  if (data.size() > budget) return output_budget_exceeded();
  return Bytes(data.begin(), data.end());
}

}  // namespace qlv
