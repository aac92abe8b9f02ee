// The compress and decompress drivers of the .qlv container.
#pragma once

#include <cstdint>
#include <optional>

#include "codec/container.h"
#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// Appends one complete container for data to out. On failure nothing is
// appended. The level is used only by the zstd candidates of mode "fast".
Status compress_into(ByteSpan data, uint8_t mode, uint8_t format, std::optional<int32_t> level, Bytes& out);

// Restores the original bytes of one container.
Result<Bytes> decompress_container(ByteSpan data);

}  // namespace qlv
