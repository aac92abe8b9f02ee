// Bounds-checked reading over a byte span. Every stored length is compared
// with the bytes that remain (len > remaining), never as pos + len > size,
// so no stored value can overflow the check or drive an allocation.
#pragma once

#include <cstdint>
#include <optional>

#include "util/bytes.h"

namespace qlv {

class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  bool fits(uint64_t len) const { return len <= remaining(); }
  ByteSpan rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> read_u8() {
    if (!fits(1)) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> read_u16() {
    if (!fits(2)) return std::nullopt;
    uint16_t v = load_u16(data_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<uint32_t> read_u32() {
    if (!fits(4)) return std::nullopt;
    uint32_t v = load_u32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::optional<uint64_t> read_u64() {
    if (!fits(8)) return std::nullopt;
    uint64_t v = load_u64(data_.data() + pos_);
    pos_ += 8;
    return v;
  }
  // The next len bytes, or nothing when fewer remain.
  std::optional<ByteSpan> take(uint64_t len) {
    if (!fits(len)) return std::nullopt;
    ByteSpan s = data_.subspan(pos_, static_cast<size_t>(len));
    pos_ += static_cast<size_t>(len);
    return s;
  }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

}  // namespace qlv
