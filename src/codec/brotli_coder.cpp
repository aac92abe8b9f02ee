#include "codec/brotli_coder.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <memory>
#include <string>

namespace qlv {

namespace {

struct EncoderFree {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};
struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

CodecError brotli_eof() { return unexpected_eof("Unexpected EOF"); }

}  // namespace

Result<Bytes> brotli_compress(ByteSpan input, uint32_t quality, bool text) {
  // Input is fed and output collected in pieces of this size.
  constexpr size_t PIECE = 4096;
  std::unique_ptr<BrotliEncoderState, EncoderFree> enc(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!enc) return brotli_eof();
  if (!BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, quality) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, BROTLI_WINDOW_BITS) ||
      !BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_MODE, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC)) {
    return brotli_eof();
  }
  Bytes out;
  uint8_t piece[PIECE];
  size_t pos = 0;
  for (;;) {
    const size_t feed = std::min(PIECE, input.size() - pos);
    const BrotliEncoderOperation op = feed > 0 ? BROTLI_OPERATION_PROCESS : BROTLI_OPERATION_FINISH;
    size_t avail_in = feed;
    const uint8_t* next_in = input.data() + pos;
    // One piece of input may need several calls before the encoder takes it all.
    do {
      size_t avail_out = PIECE;
      uint8_t* next_out = piece;
      if (!BrotliEncoderCompressStream(enc.get(), op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
        return brotli_eof();
      }
      out.insert(out.end(), piece, next_out);
    } while (avail_in > 0 || BrotliEncoderHasMoreOutput(enc.get()) ||
             (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(enc.get())));
    if (op == BROTLI_OPERATION_FINISH) break;
    pos += feed;
  }
  return out;
}

Result<Bytes> brotli_decompress(ByteSpan stream, uint64_t limit) {
  constexpr size_t MIN_GROWTH = 64 * 1024;
  std::unique_ptr<BrotliDecoderState, DecoderFree> dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return brotli_eof();
  // One byte of room past the limit tells "exactly at the limit" from "over it".
  const uint64_t hard_cap = limit == UINT64_MAX ? limit : limit + 1;
  Bytes out;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  for (;;) {
    const uint64_t produced = out.size();
    const uint64_t grow = std::min<uint64_t>(std::max<uint64_t>(MIN_GROWTH, produced), hard_cap - produced);
    out.resize(out.size() + static_cast<size_t>(grow));
    size_t avail_out = static_cast<size_t>(grow);
    uint8_t* next_out = out.data() + produced;
    const size_t in_before = avail_in;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(out.size() - avail_out);
    if (out.size() > limit) {
      return invalid_data("brotli payload decodes to more than " + std::to_string(limit) + " bytes");
    }
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return brotli_eof();
    // The decoder asks for room only when it has filled what it got; a call
    // that moved nothing would repeat forever.
    if (out.size() == produced && avail_in == in_before) return brotli_eof();
  }
}

}  // namespace qlv
