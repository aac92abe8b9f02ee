// One-shot zstd coding of whole buffers for the container's payloads and its
// metadata block.
#pragma once

#include <cstdint>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// One zstd frame of input at level (passed to the library unchanged; it clamps
// the value and reads 0 as its default). Library errors are kind Other.
Result<Bytes> zstd_compress_to_vec(ByteSpan input, int32_t level);

// Decodes every concatenated frame of a zstd payload into at most capacity
// bytes. The output grows with what the frames really produce, so neither the
// capacity nor a frame's declared content size decides an allocation. Errors
// are kind InvalidData with the library's text ("Destination buffer is too
// small" past the capacity).
Result<Bytes> zstd_decompress_to_vec(ByteSpan payload, uint64_t capacity);

// Decodes a zstd-compressed metadata block (one or more frames) into at most
// limit bytes, with the messages of the metadata block.
Result<Bytes> zstd_decompress_metadata(ByteSpan block, uint64_t limit);

}  // namespace qlv
