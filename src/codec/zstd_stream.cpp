#include "codec/zstd_stream.h"

#include <zstd_errors.h>

#include <algorithm>

namespace qlv {

std::string zstd_error_text(size_t code) { return ZSTD_getErrorName(code); }

Status zstd_decompress_stream(ZSTD_DCtx* dctx, ByteSpan src, uint64_t limit, Bytes& out,
                              const std::string& truncated_message, const std::string& over_limit_message) {
  constexpr size_t MIN_GROWTH = 64 * 1024;
  const size_t start = out.size();
  // One byte of room past the limit tells "exactly at the limit" from "over it".
  const uint64_t hard_cap = limit == UINT64_MAX ? limit : limit + 1;
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t last = 0;  // 0 means: between frames
  for (;;) {
    uint64_t produced = out.size() - start;
    uint64_t room_left = hard_cap - produced;
    uint64_t grow = std::min<uint64_t>(std::max<uint64_t>(MIN_GROWTH, produced), room_left);
    size_t before = out.size();
    out.resize(before + static_cast<size_t>(grow));
    ZSTD_outBuffer ob{out.data() + before, static_cast<size_t>(grow), 0};
    last = ZSTD_decompressStream(dctx, &ob, &in);
    out.resize(before + ob.pos);
    if (ZSTD_isError(last)) {
      out.resize(start);
      return invalid_data(zstd_error_text(last));
    }
    if (out.size() - start > limit) {
      out.resize(start);
      if (!over_limit_message.empty()) return invalid_data(over_limit_message);
      return invalid_data(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
    }
    // Done once all input is consumed and either the last frame ended (0 means
    // decoded and fully flushed) or the decoder had room to spare. Asking again
    // after a frame that ended exactly at the buffer's end would read a new
    // frame header from no input and look truncated.
    if (in.pos == in.size && (last == 0 || ob.pos < ob.size)) break;
  }
  if (last != 0) {
    out.resize(start);
    return invalid_data(truncated_message);
  }
  return ok_status();
}

}  // namespace qlv
