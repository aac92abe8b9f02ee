// Shared by the container fuzz targets: where a container sends its payload,
// and the decode-and-check step. Any input may be refused, but none may
// crash, leak, read out of bounds or allocate without bound; an accepted one
// must match the size and CRC-32 of its header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <zlib.h>

#include "codec/codec.h"
#include "codec/container.h"
#include "engine/cm_coder.h"
#include "util/bytes.h"

namespace qlv_fuzz {

// Modes "max" and "balanced" allocate the engine's tables on every call, so
// they have targets of their own.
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

// The engine's table sizes cut to at most SMALL_ENGINE_TABLE entries each
// (all stay powers of two): a call then sets up kilobytes instead of 2.4 GiB,
// while the decoder runs the very same per-bit code over those tables.
constexpr uint64_t SMALL_ENGINE_TABLE = 4096;

inline qlv::CmConfig small_engine_config(const qlv::CmConfig& real) {
  qlv::CmConfig small = real;
  for (uint64_t* size : qlv::cm_config_slots(small)) *size = std::min(*size, SMALL_ENGINE_TABLE);
  return small;
}

// The real codec with both engine modes coding over the small tables (the
// mode's own sizes shrunk, so "max" and "balanced" still differ).
inline const qlv::CodecHooks& small_engine_hooks() {
  static const qlv::CodecHooks hooks = [] {
    qlv::CodecHooks h = qlv::default_codec_hooks();
    h.cm_compress = [](qlv::ByteSpan input, qlv::CmMode mode) {
      return qlv::cm_compress(input, mode, qlv::CmTables(small_engine_config(qlv::cm_mode_config(mode))));
    };
    h.cm_decompress = [](qlv::ByteSpan stream, uint64_t n, qlv::CmMode mode) {
      return qlv::cm_decompress(stream, n, mode, qlv::CmTables(small_engine_config(qlv::cm_mode_config(mode))));
    };
    return h;
  }();
  return hooks;
}

inline void decompress_and_check(qlv::ByteSpan data, const qlv::CodecHooks& hooks = qlv::default_codec_hooks()) {
  qlv::Result<qlv::Bytes> result = qlv::decompress_container(data, hooks);
  if (!result.ok()) return;
  // Success is only possible for a well-formed header whose checks held.
  if (data.size() < qlv::HEADER_SIZE) std::abort();
  const qlv::Bytes& out = result.value();
  if (out.size() != qlv::load_u64(data.data() + 8)) std::abort();
  uint32_t crc = static_cast<uint32_t>(crc32_z(0L, out.data(), out.size()));
  if (crc != qlv::load_u32(data.data() + 24)) std::abort();
}

// The decoder of the engine modes produces as many bytes as the payload
// announces, whatever the input holds, at about 0.1 ms per byte under the
// sanitizers ("balanced" adds its GRU: about 0.5 ms). Longer outputs only cost
// time, so containers announcing more are skipped.
inline uint64_t max_engine_output(uint8_t mode) { return mode == qlv::MODE_BALANCED ? 128 : 256; }

// The body of the engine-mode targets: containers of modes "max" and
// "balanced" within max_engine_output, decoded with hooks.
inline void decompress_engine_container(qlv::ByteSpan data, const qlv::CodecHooks& hooks) {
  if (!codes_with_engine(data)) return;
  std::optional<uint64_t> n = cm_output_length(data);
  if (n && *n > max_engine_output(data[5])) return;
  decompress_and_check(data, hooks);
}

}  // namespace qlv_fuzz
