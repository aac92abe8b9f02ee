/*
 * Reads and writes the fixed 32-byte container header, and supplies the helpers around it: code
 * checks, printable names, input format detection and a CRC-32 for inputs of any length.
 * parse_container_header checks magic, version, mode and format in that order and stops at the
 * first mismatch. write_container_header emits the same fields in the same order, so the two
 * functions must change together.
 */
#include "codec/container.h"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "util/reader.h"

namespace qlv {

Result<Format> format_from_byte(uint8_t byte) {
  // Every byte from zero through FORMAT_STORED_MAX is cast directly to a Format.
  if (byte > FORMAT_STORED_MAX) return invalid_data("unknown format: " + std::to_string(byte));
  return static_cast<Format>(byte);
}

Result<ContainerHeader> parse_container_header(ByteSpan data) {
  if (data.size() < HEADER_SIZE) return unexpected_eof();
  if (!std::equal(std::begin(CONTAINER_MAGIC), std::end(CONTAINER_MAGIC), data.begin())) {
    return invalid_data("not a .qlv file");
  }
  // The 28 bytes after the magic hold four one-byte fields, two u64 and two u32, which add up to
  // exactly 28, so each read below succeeds and is dereferenced unchecked.
  Reader r(data.subspan(4, HEADER_SIZE - 4));
  const uint8_t version = *r.read_u8();
  if (version != CONTAINER_VERSION) {
    return invalid_data("unsupported .qlv version: " + std::to_string(version) + " (expected " +
                        std::to_string(CONTAINER_VERSION) + ")");
  }
  ContainerHeader h;
  h.mode = *r.read_u8();
  if (h.mode > MODE_FAST) return invalid_data("unknown mode: " + std::to_string(h.mode));
  Result<Format> format = format_from_byte(*r.read_u8());
  if (!format) return format.take_error();
  h.format = *format;
  h.flags = *r.read_u8();
  h.original_size = *r.read_u64();
  h.compressed_size = *r.read_u64();
  h.crc32 = *r.read_u32();
  h.meta_len = *r.read_u32();
  return h;
}

void write_container_header(const ContainerHeader& header, Bytes& out) {
  append(out, CONTAINER_MAGIC);
  out.push_back(CONTAINER_VERSION);
  out.push_back(header.mode);
  out.push_back(header.format);
  out.push_back(header.flags);
  put_u64(out, header.original_size);
  put_u64(out, header.compressed_size);
  put_u32(out, header.crc32);
  put_u32(out, header.meta_len);
}

namespace {

// Vertical tab (0x0B) is deliberately not whitespace here.
bool is_detect_space(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

}  // namespace

Format detect_input_format(ByteSpan data) {
  auto first = std::find_if_not(data.begin(), data.end(), is_detect_space);
  // Only input whose first non-whitespace byte opens an object or array is treated as JSON at all;
  // empty or all-whitespace input is generic.
  if (first == data.end() || (*first != '{' && *first != '[')) return FORMAT_GENERIC;

  uint32_t lines = 0;         // non-blank lines
  uint32_t object_lines = 0;  // of which start with '{'
  auto line_start = data.begin();
  // Lines are split on 0x0A only, and a trailing 0x0D counts as whitespace, so CRLF input scores
  // the same as LF input.
  for (;;) {
    auto line_end = std::find(line_start, data.end(), uint8_t{0x0A});
    auto content = std::find_if_not(line_start, line_end, is_detect_space);
    if (content != line_end) {
      ++lines;
      if (*content == '{') ++object_lines;
    }
    if (line_end == data.end()) break;
    line_start = line_end + 1;
  }
  if (lines <= 1) return FORMAT_JSON;
  const double ratio = static_cast<double>(object_lines) / static_cast<double>(lines);
  // Example: five non-blank lines, four of them starting with '{', give 0.8, which is not above
  // the ratio, so the result is JSON; five of five give NDJSON.
  return ratio > NDJSON_OBJECT_RATIO ? FORMAT_NDJSON : FORMAT_JSON;
}

std::string_view mode_name(uint8_t mode) {
  switch (mode) {
    case MODE_MAX: return "max";
    case MODE_BALANCED: return "balanced";
    case MODE_FAST: return "fast";
    default: return "unknown";
  }
}

std::string_view format_name(uint8_t format) {
  return format <= FORMAT_STORED_MAX ? FORMAT_NAMES[format] : "unknown";
}

uint32_t crc32_of(ByteSpan data) {
  // zlib takes 32-bit lengths: feed larger inputs in pieces.
  constexpr size_t PIECE = size_t{1} << 30;
  uLong crc = crc32(0L, Z_NULL, 0);
  // Pieces of 2^30 bytes fit zlib's 32-bit length, and the running crc carries across pieces;
  // empty input returns the initial value.
  for (size_t pos = 0; pos < data.size(); pos += PIECE) {
    const size_t len = std::min(PIECE, data.size() - pos);
    crc = crc32(crc, data.data() + pos, static_cast<uInt>(len));
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace qlv
