// Shared by the container fuzz targets: where a container sends its payload,
// and the decode-and-check step. Any input may be refused, but none may
// crash, leak, read out of bounds or allocate without bound; an accepted one
// must match the size and CRC-32 of its header.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>

#include <zlib.h>

#include "codec/codec.h"
#include "codec/container.h"
#include "util/bytes.h"

namespace qlv_fuzz {

// Modes "max" and "balanced" allocate the engine's tables on every call (about
// 0.1 s under the sanitizers), so they have a target of their own.
inline bool codes_with_engine(qlv::ByteSpan data) {
  return data.size() >= qlv::HEADER_SIZE && data[5] <= qlv::MODE_BALANCED;
}

// The byte count that a CmPayload announces, when the container has one.
inline std::optional<uint64_t> cm_output_length(qlv::ByteSpan data) {
  if (!codes_with_engine(data)) return std::nullopt;
  uint64_t meta_len = qlv::load_u32(data.data() + 28);
  uint64_t block = (data[7] & qlv::FLAG_METADATA) ? meta_len : 0;
  uint64_t remaining = data.size() - qlv::HEADER_SIZE;
  if (block > remaining || remaining - block < 8) return std::nullopt;
  return qlv::load_u64(data.data() + qlv::HEADER_SIZE + block) & ~qlv::CM_NEURAL_FLAG;
}

// Decoding may do work in proportion to the size that the header announces
// (that size bounds every decoder's output); containers announcing more than
// this are skipped so the fuzzer spends its time on the decoders' logic.
constexpr uint64_t MAX_ANNOUNCED_SIZE = uint64_t{64} << 20;

inline bool announces_large_output(qlv::ByteSpan data) {
  return data.size() >= qlv::HEADER_SIZE && qlv::load_u64(data.data() + 8) > MAX_ANNOUNCED_SIZE;
}

inline void decompress_and_check(qlv::ByteSpan data) {
  qlv::Result<qlv::Bytes> result = qlv::decompress_container(data);
  if (!result.ok()) return;
  // Success is only possible for a well-formed header whose checks held.
  if (data.size() < qlv::HEADER_SIZE) std::abort();
  const qlv::Bytes& out = result.value();
  if (out.size() != qlv::load_u64(data.data() + 8)) std::abort();
  uint32_t crc = static_cast<uint32_t>(crc32_z(0L, out.data(), out.size()));
  if (crc != qlv::load_u32(data.data() + 24)) std::abort();
}

}  // namespace qlv_fuzz
