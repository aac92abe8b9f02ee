// ByteHistory: the byte context shared by every model of the engine, and the
// small selector functions that pick mixer rows and APM contexts from it.
//
// State: the partial byte c0 (behind a leading 1) and its bit position bp,
// the nine last completed bytes c1..c9, the run of equal bytes ending with
// c1 and the column since the last line feed. Update: each bit shifts into
// c0; after the eighth, count_byte() moves run and column, then
// shift_byte() pushes the byte into c1 and starts the next one. Every model
// reads the history as it stood before the bit.
#pragma once

#include <array>
#include <cstdint>

namespace qlv {

inline constexpr uint32_t FNV_OFFSET_BASIS = 0x811C9DC5u;
inline constexpr uint32_t FNV_PRIME = 0x01000193u;

inline constexpr uint32_t fnv1a_step(uint32_t h, uint32_t x) { return (h ^ x) * FNV_PRIME; }

struct ByteHistory {
  uint32_t c0 = 1;              // partial byte behind a leading 1
  uint16_t column = 0;          // bytes since the last line feed, saturating
  std::array<uint8_t, 10> c{};  // c[1] .. c[9]: last completed bytes, newest first; c[0] unused
  uint8_t bp = 0;               // bits of the current byte coded
  uint8_t run = 0;              // length of the run of equal bytes ending with c1, saturating

  uint8_t c1() const { return c[1]; }
  uint8_t c2() const { return c[2]; }
  uint8_t c3() const { return c[3]; }

  // Appends bit y; returns true when it completed a byte, which then stands
  // in c1 (with c0 back at 1).
  bool push_bit(int y) {
    c0 = (c0 << 1) | static_cast<uint32_t>(y);
    return ++bp == 8;
  }

  // The byte-end bookkeeping before the shift: run and column.
  void count_byte(uint8_t b) {
    run = b == c[1] ? static_cast<uint8_t>(run < 255 ? run + 1 : 255) : 1;
    column = b == 0x0A ? 0 : static_cast<uint16_t>(column < 65535 ? column + 1 : 65535);
  }

  // Shifts the completed byte into c1 and starts the next byte.
  void shift_byte(uint8_t b) {
    for (int k = 9; k > 1; --k) c[k] = c[k - 1];
    c[1] = b;
    c0 = 1;
    bp = 0;
  }
};

// 0x00-0x1F 0, space 1, digits 2, A-Z 3, a-z 4, other printable ASCII 5,
// 0x80-0x9F 6, 0xA0-0xBF 7, 0xC0-0xDF 8, 0xE0-0xFE 9, 0xFF 10, 0x7F 11.
inline constexpr std::array<uint8_t, 256> CONTEXT_BYTE_CLASSES = [] {
  struct Range {
    int first, last;
    uint8_t cls;
  };
  constexpr Range ranges[] = {
      {0x00, 0x1F, 0},  {0x20, 0x20, 1}, {0x21, 0x7E, 5}, {0x30, 0x39, 2}, {0x41, 0x5A, 3}, {0x61, 0x7A, 4},
      {0x7F, 0x7F, 11}, {0x80, 0x9F, 6}, {0xA0, 0xBF, 7}, {0xC0, 0xDF, 8}, {0xE0, 0xFE, 9}, {0xFF, 0xFF, 10},
  };
  std::array<uint8_t, 256> t{};
  for (const Range& r : ranges) {  // later ranges refine the printable class
    for (int x = r.first; x <= r.last; ++x) t[x] = r.cls;
  }
  return t;
}();

inline uint32_t context_byte_class(uint8_t x) { return CONTEXT_BYTE_CLASSES[x]; }

inline uint32_t repeat_bucket(uint32_t run) { return run < 2 ? 0 : (run < 4 ? 1 : (run <= 8 ? 2 : 3)); }

inline uint32_t match_length_bucket_of(uint64_t length) {
  return length < 2 ? 0 : (length < 8 ? 1 : (length < 32 ? 2 : 3));
}

inline uint32_t column_bucket(uint32_t column) { return column < 4 ? 0 : (column < 16 ? 1 : (column < 64 ? 2 : 3)); }

}  // namespace qlv
