// The compress and decompress drivers of the .qlv container.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "codec/container.h"
#include "engine/cm_coder.h"
#include "format/pipeline.h"
#include "util/bytes.h"
#include "util/codec_error.h"
#include "util/output_capacity.h"

namespace qlv {

inline constexpr size_t METADATA_INLINE_MAX = 64;
inline constexpr int32_t METADATA_ZSTD_LEVEL = 19;
// Inputs up to these sizes get the stronger zstd levels and brotli qualities.
inline constexpr uint64_t LARGE_INPUT = 1048576;
inline constexpr uint64_t HUGE_INPUT = 10485760;
// A CM stream holds at most about 2,840 output bytes per stream byte (every
// bit costs at least -log2(4095/4096)); larger claims are refused unread.
inline constexpr uint64_t CM_MAX_BYTES_PER_STREAM_BYTE = 4096;

// The coders and transforms that the drivers call. Tests swap single entries
// to force failures, equal sizes or metadata; default_codec_hooks() holds the
// real ones.
struct CodecHooks {
  std::function<TransformedData(ByteSpan data, Format format, Mode mode)> apply_transforms;
  std::function<Bytes(const TransformRecords&)> serialize_records;
  // Parses metadata and undoes the transforms on data; original_size bounds
  // the work.
  std::function<Result<Bytes>(ByteSpan metadata, ByteSpan data, uint64_t original_size)> undo_transforms;

  std::function<Result<Bytes>(ByteSpan input, int32_t level)> zstd_compress;
  std::function<std::optional<Bytes>(ByteSpan transformed, int32_t level, size_t size_to_beat)>
      dictionary_compress;
  std::function<Result<Bytes>(ByteSpan payload, uint64_t capacity)> dictionary_decompress;
  std::function<Result<Bytes>(ByteSpan input, uint32_t quality, bool text)> brotli_compress;

  std::function<Result<Bytes>(ByteSpan input, CmMode mode)> cm_compress;
  std::function<Result<Bytes>(ByteSpan stream, uint64_t n, CmMode mode)> cm_decompress;

  // Transform metadata longer than this cannot be stored (the container's
  // lengths are 32-bit); the input is then stored untransformed.
  uint64_t metadata_len_limit = UINT32_MAX;
};

const CodecHooks& default_codec_hooks();

// The zstd level for a buffer of size bytes: the caller's level when given,
// else 19 up to 1 MiB, 13 up to 10 MiB, else 9.
int32_t default_zstd_level(uint64_t size, std::optional<int32_t> level);
// Brotli qualities tried for a buffer of size bytes: {11, 10} up to 1 MiB, else {9}.
std::vector<uint32_t> brotli_qualities(uint64_t size);


// The three parts of one container, in the order in which they are written:
// owned (Bytes) or borrowed from the container in memory (ByteSpan). In a
// built container header.compressed_size and header.meta_len match payload
// and metadata_block.
template <class Buffer>
struct ContainerPartsOf {
  ContainerHeader header;
  Buffer metadata_block;
  Buffer payload;
};
using ContainerParts = ContainerPartsOf<Bytes>;
// A container located in memory: its checked header, its metadata block
// (empty when there is none) and its payload.
using ContainerView = ContainerPartsOf<ByteSpan>;

// Writes the parts in container order through write(ByteSpan) -> Status,
// into memory or a file alike; stops at the first failure.
template <class Buffer, class Write>
Status write_container_parts(const ContainerPartsOf<Buffer>& parts, Write&& write) {
  Bytes header;
  write_container_header(parts.header, header);
  Status status = write(ByteSpan(header));
  if (status) status = write(ByteSpan(parts.metadata_block));
  if (status) status = write(ByteSpan(parts.payload));
  return status;
}

// Reads the parts of one container in order from a source, in memory or a
// file alike: take(n) -> Result<Buffer> gives the next n bytes or fails
// (UnexpectedEof when fewer remain). The header is checked before any
// length it holds is used.
template <class Buffer, class Take>
Result<ContainerPartsOf<Buffer>> take_container_parts(Take&& take) {
  Result<Buffer> header_bytes = take(HEADER_SIZE);
  if (!header_bytes) return header_bytes.take_error();
  Result<ContainerHeader> header = parse_container_header(*header_bytes);
  if (!header) return header.take_error();
  ContainerPartsOf<Buffer> parts{*header, {}, {}};
  if (header->block_len() != 0) {
    Result<Buffer> block = take(header->block_len());
    if (!block) return block.take_error();
    parts.metadata_block = std::move(*block);
  }
  Result<Buffer> payload = take(header->compressed_size);
  if (!payload) return payload.take_error();
  parts.payload = std::move(*payload);
  return parts;
}

// Runs every step of compression and returns the parts of the container.
Result<ContainerParts> build_container(ByteSpan data, Mode mode, Format format, std::optional<int32_t> level,
                                       const CodecHooks& hooks = default_codec_hooks());

// Appends one complete container for data to out. On failure nothing is
// appended. The level is used only by the zstd candidates of mode "fast".
Status compress_into(ByteSpan data, Mode mode, Format format, std::optional<int32_t> level, Bytes& out);
Status compress_into(ByteSpan data, Mode mode, Format format, std::optional<int32_t> level, Bytes& out,
                     const CodecHooks& hooks);

// Checks the header and locates the metadata block and the payload.
Result<ContainerView> locate_container_parts(ByteSpan data);

// Decodes a container from its parsed header, metadata block and payload:
// an empty payload is refused, then payload decoding, metadata recovery,
// inverse transforms, CRC-32 and size checks.
Result<Bytes> decode_container_body(const ContainerHeader& header, ByteSpan metadata_block, ByteSpan payload,
                                    const CodecHooks& hooks = default_codec_hooks());

// Restores the original bytes of one container.
Result<Bytes> decompress_container(ByteSpan data);
Result<Bytes> decompress_container(ByteSpan data, const CodecHooks& hooks);

}  // namespace qlv
