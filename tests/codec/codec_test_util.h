// Helpers shared by the codec tests: byte literals, hand-built containers and
// error matchers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "codec/container.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv::test {

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Header fields of a hand-built container; defaults give a valid "fast" header.
struct HeaderSpec {
  uint8_t magic[4] = {'Q', 'L', 'V', 0x03};
  uint8_t version = 3;
  uint8_t mode = MODE_FAST;
  uint8_t format = FORMAT_GENERIC;
  uint8_t flags = 0;
  uint64_t original_size = 0;
  uint64_t compressed_size = 0;
  uint32_t crc32 = 0;
  uint32_t meta_len = 0;
};

inline Bytes header_bytes(const HeaderSpec& h) {
  Bytes out(h.magic, h.magic + 4);
  out.push_back(h.version);
  out.push_back(h.mode);
  out.push_back(h.format);
  out.push_back(h.flags);
  put_u64(out, h.original_size);
  put_u64(out, h.compressed_size);
  put_u32(out, h.crc32);
  put_u32(out, h.meta_len);
  return out;
}

// A container whose sizes, CRC-32 and meta_len describe original, block and
// payload; the other fields (flags included) are taken as given.
inline Bytes make_container(HeaderSpec fields, ByteSpan original, ByteSpan block, ByteSpan payload) {
  fields.original_size = original.size();
  fields.crc32 = crc32_of(original);
  fields.compressed_size = payload.size();
  fields.meta_len = static_cast<uint32_t>(block.size());
  Bytes out = header_bytes(fields);
  append(out, block);
  append(out, payload);
  return out;
}

template <class T>
::testing::AssertionResult fails_with(const Result<T>& r, ErrorKind kind, std::string_view message) {
  if (r.ok()) return ::testing::AssertionFailure() << "succeeded, expected \"" << message << "\"";
  if (r.error().message != message) {
    return ::testing::AssertionFailure() << "message \"" << r.error().message << "\", expected \"" << message
                                         << "\"";
  }
  if (r.error().kind != kind) {
    return ::testing::AssertionFailure() << "kind " << static_cast<int>(r.error().kind) << ", expected "
                                         << static_cast<int>(kind);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qlv::test
