// Brotli coding of whole buffers for the payloads of mode "fast".
#pragma once

#include <cstdint>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv {

inline constexpr int BROTLI_WINDOW_BITS = 22;

// One brotli stream of input at quality, window 22, text or generic mode.
// An encoder failure gives UnexpectedEof "Unexpected EOF".
Result<Bytes> brotli_compress(ByteSpan input, uint32_t quality, bool text);

// Decodes one whole brotli stream into at most limit bytes; memory grows with
// the real output. An invalid or truncated stream gives UnexpectedEof
// "Unexpected EOF"; more output than limit gives InvalidData. Bytes after the
// end of the stream are ignored.
Result<Bytes> brotli_decompress(ByteSpan stream, uint64_t limit);

}  // namespace qlv
