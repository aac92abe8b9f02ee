// Small byte helpers of the transforms' metadata: length-prefixed strings
// and lists of them, and bytes seen as text for hashing and comparing. The
// layouts built from them are written down in doc/format.md, "Undoing the
// transforms".
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/bytes.h"
#include "util/reader.h"

namespace qlv {

// The bytes as a string_view, for hash maps keyed by borrowed bytes.
inline std::string_view as_view(ByteSpan bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

inline bool same_bytes(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A u16 length, then the bytes; the caller keeps the length within u16.
inline void put_string_u16(Bytes& out, ByteSpan bytes) {
  put_u16(out, static_cast<uint16_t>(bytes.size()));
  append(out, bytes);
}

// A u32 length, then the bytes; the caller keeps the length within u32.
inline void put_string_u32(Bytes& out, ByteSpan bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  append(out, bytes);
}

// A u16 count, then each string as put_string_u16 writes it; the caller
// keeps the count and every length within u16. Strings is any range of
// Bytes or ByteSpan.
template <class Strings>
void put_string_list_u16(Bytes& out, const Strings& strings) {
  put_u16(out, static_cast<uint16_t>(strings.size()));
  for (const auto& s : strings) put_string_u16(out, s);
}

inline std::optional<ByteSpan> read_string_u16(Reader& reader) {
  std::optional<uint16_t> length = reader.read_u16();
  if (!length) return std::nullopt;
  return reader.take(*length);
}

inline std::optional<ByteSpan> read_string_u32(Reader& reader) {
  std::optional<uint32_t> length = reader.read_u32();
  if (!length) return std::nullopt;
  return reader.take(*length);
}

}  // namespace qlv
