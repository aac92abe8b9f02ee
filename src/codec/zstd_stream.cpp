#include "codec/zstd_stream.h"

#include <zstd_errors.h>

#include <algorithm>

namespace qlv {

std::string zstd_error_text(size_t code) { return ZSTD_getErrorName(code); }

Status zstd_decompress_stream(ZSTD_DCtx* dctx, ByteSpan src, uint64_t limit, Bytes& out,
                              const std::string& truncated_message, const std::string& over_limit_message) {
  constexpr uint64_t MIN_GROWTH = 64 * 1024;
  if (src.empty()) return ok_status();  // no frame at all decodes to nothing
  const size_t start = out.size();
  // One byte of room past the limit tells "exactly at the limit" from "over it".
  const uint64_t hard_cap = limit == UINT64_MAX ? limit : limit + 1;
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  size_t used = start;  // bytes of out that hold data; the rest is spare room
  size_t last = 0;      // 0: between frames
  auto fail = [&](CodecError error) -> Status {
    out.resize(start);
    return error;
  };
  for (;;) {
    if (used == out.size()) {
      // Grow only when the spare room is used up, so no byte is zero-filled twice.
      uint64_t produced = used - start;
      uint64_t grow = std::min<uint64_t>(std::max<uint64_t>(MIN_GROWTH, produced), hard_cap - produced);
      if (grow == 0) return fail(invalid_data(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)));
      out.resize(used + static_cast<size_t>(grow));
    }
    ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
    last = ZSTD_decompressStream(dctx, &ob, &in);
    used += ob.pos;
    if (ZSTD_isError(last)) return fail(invalid_data(zstd_error_text(last)));
    if (used - start > limit) {
      return fail(invalid_data(over_limit_message.empty() ? ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)
                                                          : over_limit_message));
    }
    // Done once all input is consumed and either a frame just ended (0) or the
    // decoder had room to spare, so it holds nothing more to flush.
    if (in.pos == in.size && (last == 0 || ob.pos < ob.size)) break;
  }
  out.resize(used);
  if (last != 0) return fail(invalid_data(truncated_message));
  return ok_status();
}

}  // namespace qlv
