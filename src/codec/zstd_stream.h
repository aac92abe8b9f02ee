// Bounded streaming decode of zstd data. A stored size never decides how much
// memory is reserved: the output grows with what the frames really produce and
// stops at a limit.
#pragma once

#include <cstdint>
#include <string>

#include <zstd.h>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

// Decodes every frame of src (concatenated frames allowed) with dctx and
// appends the output to out. More than limit bytes fail with the library's
// "Destination buffer is too small"; a library error fails with its text; src
// that ends inside a frame fails with truncated_message. A non-empty
// over_limit_message replaces the library's text for output past the limit.
// Errors are kind InvalidData; on error out is left as it was.
Status zstd_decompress_stream(ZSTD_DCtx* dctx, ByteSpan src, uint64_t limit, Bytes& out,
                              const std::string& truncated_message, const std::string& over_limit_message = {});

std::string zstd_error_text(size_t code);

}  // namespace qlv
