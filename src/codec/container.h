// The .qlv container: header layout, one-byte codes, flags and format detection.
// The bytes of a container, field by field, with the payload forms and the
// decoder's checks, are written down in doc/format.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/bytes.h"
#include "util/codec_error.h"
#include "util/codes.h"

namespace qlv {

inline constexpr size_t HEADER_SIZE = 32;
inline constexpr uint8_t CONTAINER_MAGIC[4] = {'Q', 'L', 'V', 0x03};
inline constexpr uint8_t CONTAINER_VERSION = 3;

inline constexpr uint8_t FLAG_METADATA = 0x01;
inline constexpr uint8_t FLAG_DICTIONARY = 0x02;
inline constexpr uint8_t FLAG_METADATA_ZSTD = 0x04;
inline constexpr uint8_t FLAG_BROTLI = 0x08;
inline constexpr uint8_t FLAG_EMBEDDED_METADATA = 0x10;

inline constexpr uint64_t CM_NEURAL_FLAG = uint64_t{1} << 63;
inline constexpr double NDJSON_OBJECT_RATIO = 0.8;

struct ContainerHeader {
  uint8_t mode = MODE_FAST;
  uint8_t format = FORMAT_GENERIC;
  uint8_t flags = 0;
  uint64_t original_size = 0;
  uint64_t compressed_size = 0;
  uint32_t crc32 = 0;
  uint32_t meta_len = 0;

  // The length of the metadata block that follows the header.
  uint32_t block_len() const { return (flags & FLAG_METADATA) ? meta_len : 0; }
};

Result<ContainerHeader> parse_container_header(ByteSpan data);
void write_container_header(const ContainerHeader& header, Bytes& out);
Result<Format> format_from_byte(uint8_t byte);
Format detect_input_format(ByteSpan data);
std::string_view mode_name(uint8_t mode);
std::string_view format_name(uint8_t format);

uint32_t crc32_of(ByteSpan data);

}  // namespace qlv
