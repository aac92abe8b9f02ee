// Carry-less binary arithmetic coder on 32-bit bounds with 12-bit
// probabilities. The interval [x1, x2] holds every value that can still end
// the stream; a bit keeps the lower part (0) or the upper part (1), and equal
// top bytes of the bounds are shifted out. The flush writes x1 whole, so the
// decoder's first four bytes stand for those four and an intact stream is read
// exactly to its end.
#pragma once

#include <cstdint>
#include <utility>

#include "util/bytes.h"

namespace qlv {

// The split point: [x1, xmid] codes a 0, [xmid + 1, x2] a 1. p is the
// probability of a 1, clamped into 1..4095.
inline uint32_t arithmetic_split(uint32_t x1, uint32_t x2, uint32_t p) {
  uint32_t p1 = p < 1 ? 1 : (p > 4095 ? 4095 : p);
  uint32_t p0 = 4096 - p1;
  uint32_t r = x2 - x1;
  return x1 + (r >> 12) * p0 + (((r & 0xFFF) * p0) >> 12);
}

class ArithmeticEncoder {
 public:
  ArithmeticEncoder() = default;
  // Resumes from given bounds; lets tests reach renormalisation corners.
  ArithmeticEncoder(uint32_t x1, uint32_t x2) : x1_(x1), x2_(x2) {}

  void reserve(size_t bytes) { out_.reserve(bytes); }

  void encode(int y, uint32_t p) {
    uint32_t xmid = arithmetic_split(x1_, x2_, p);
    if (y) {
      x1_ = xmid + 1;
    } else {
      x2_ = xmid;
    }
    while (((x1_ ^ x2_) >> 24) == 0) {
      out_.push_back(static_cast<uint8_t>(x1_ >> 24));
      x1_ <<= 8;
      x2_ = (x2_ << 8) | 0xFF;
    }
  }

  // Appends x1 most significant byte first and hands over the stream.
  Bytes flush() {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(x1_ >> shift));
    return std::move(out_);
  }

  uint32_t x1() const { return x1_; }
  uint32_t x2() const { return x2_; }
  const Bytes& output() const { return out_; }

 private:
  uint32_t x1_ = 0;
  uint32_t x2_ = 0xFFFFFFFF;
  Bytes out_;
};

class ArithmeticDecoder {
 public:
  explicit ArithmeticDecoder(ByteSpan stream) : stream_(stream) {
    for (int i = 0; i < 4; ++i) x_ = (x_ << 8) | next_byte();
  }
  // Resumes from given bounds and code value; for tests of renormalisation.
  ArithmeticDecoder(ByteSpan stream, uint32_t x1, uint32_t x2, uint32_t x) : stream_(stream), x1_(x1), x2_(x2), x_(x) {}

  int decode(uint32_t p) {
    uint32_t xmid = arithmetic_split(x1_, x2_, p);
    int y = x_ > xmid ? 1 : 0;
    if (y) {
      x1_ = xmid + 1;
    } else {
      x2_ = xmid;
    }
    while (((x1_ ^ x2_) >> 24) == 0) {
      x1_ <<= 8;
      x2_ = (x2_ << 8) | 0xFF;
      x_ = (x_ << 8) | next_byte();
    }
    return y;
  }

  // Stream bytes taken so far (at most the stream length).
  size_t position() const { return pos_; }
  uint32_t x1() const { return x1_; }
  uint32_t x2() const { return x2_; }

 private:
  // A stream that ends early continues with zero bytes.
  uint32_t next_byte() { return pos_ < stream_.size() ? stream_[pos_++] : 0; }

  ByteSpan stream_;
  size_t pos_ = 0;
  uint32_t x1_ = 0;
  uint32_t x2_ = 0xFFFFFFFF;
  uint32_t x_ = 0;
};

}  // namespace qlv
