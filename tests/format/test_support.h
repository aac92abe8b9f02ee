// Fixtures for the transform tests: hex byte strings and text as bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "format/pipeline.h"
#include "util/bytes.h"

namespace qlv::test {

// "5B 7B 22" -> {0x5B, 0x7B, 0x22}; spaces are ignored.
inline Bytes hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = nibble(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string to_hex(ByteSpan bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Transformed data back through the records' wire form and the inverse walk,
// as a container carries them.
inline Result<Bytes> undo_through_wire(const TransformedData& applied, uint64_t original_size) {
  TransformRecords records;
  if (!applied.records.empty()) {
    Result<TransformRecords> parsed = parse_transform_records(serialize_transform_records(applied.records));
    if (!parsed.ok()) return parsed.take_error();
    records = std::move(*parsed);
  }
  return reverse_transforms(applied.data, records, reverse_output_budget(original_size));
}

}  // namespace qlv::test
