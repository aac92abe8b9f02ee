#include "codec/zstd_coder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string>

#include "codec/zstd_stream.h"

namespace qlv {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::string allocation_error_text() { return ZSTD_getErrorString(ZSTD_error_memory_allocation); }

}  // namespace

Result<Bytes> zstd_compress_to_vec(ByteSpan input, int32_t level) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return other_error(allocation_error_text());
  const size_t set = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(set)) return other_error(zstd_error_text(set));
  const size_t bound = ZSTD_compressBound(input.size());
  if (ZSTD_isError(bound)) return other_error(zstd_error_text(bound));
  Bytes out(bound);
  const size_t written = ZSTD_compress2(cctx.get(), out.data(), out.size(), input.data(), input.size());
  if (ZSTD_isError(written)) return other_error(zstd_error_text(written));
  // The running best candidate is kept for a while: hold only what it uses.
  out.resize(written);
  out.shrink_to_fit();
  return out;
}

Result<Bytes> zstd_decompress_to_vec(ByteSpan payload, uint64_t capacity) {
  // No frame at all decodes to nothing, as the one-shot decoder has it.
  if (payload.empty()) return Bytes{};
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return invalid_data(allocation_error_text());
  // A whole-buffer decode stops at a tail too short to start a frame (under 5
  // bytes) and calls it a wrong source size, where a stream decoder would judge
  // its bytes as a frame header. Find such a tail behind the complete frames.
  constexpr size_t FRAME_START_MIN = 5;
  const std::string wrong_size = ZSTD_getErrorString(ZSTD_error_srcSize_wrong);
  size_t complete = 0;
  while (payload.size() - complete >= FRAME_START_MIN) {
    const size_t frame = ZSTD_findFrameCompressedSize(payload.data() + complete, payload.size() - complete);
    if (ZSTD_isError(frame)) break;
    complete += frame;
  }
  const size_t tail = payload.size() - complete;
  const bool short_tail = tail > 0 && tail < FRAME_START_MIN;
  if (short_tail && complete == 0) return invalid_data(wrong_size);
  const ByteSpan frames = short_tail ? payload.first(complete) : payload;

  Bytes out;
  Status st = zstd_decompress_stream(dctx.get(), frames, capacity, out, wrong_size);
  if (!st) return st.take_error();
  if (short_tail) return invalid_data(wrong_size);
  return out;
}

Result<Bytes> zstd_decompress_metadata(ByteSpan block, uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return invalid_data("failed to init metadata decompressor: " + allocation_error_text());
  const size_t init = ZSTD_initDStream(dctx.get());
  if (ZSTD_isError(init)) return invalid_data("failed to init metadata decompressor: " + zstd_error_text(init));
  Bytes out;
  Status st = zstd_decompress_stream(dctx.get(), block, limit, out, "incomplete frame",
                                     "decoded metadata exceeds " + std::to_string(limit) + " bytes");
  if (!st) return invalid_data("failed to decompress transform metadata: " + st.error().message);
  return out;
}

}  // namespace qlv
