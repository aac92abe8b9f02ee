// The zstd and brotli coders of the container: bounded decoding, concatenated
// frames, truncation and the metadata stream decoder.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "codec/brotli_coder.h"
#include "codec/zstd_coder.h"
#include "codec_test_util.h"

namespace qlv::test {
namespace {

// Low byte of i*7 XORed with i/512, so the pattern shifts every 512 bytes and the data does not
// collapse into a single short repeat.
Bytes patterned(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return b;
}

// On failure the test is marked failed and an empty payload is returned, so the calling test keeps
// running and reports its own mismatch.
Bytes zstd(ByteSpan in, int level = 3) {
  Result<Bytes> r = zstd_compress_to_vec(in, level);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

// A frame without a declared content size, so that only the real output
// counts against the capacity.
Bytes zstd_streamed_frame(ByteSpan in) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(in.size()));
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  // ZSTD_e_end with a buffer of compressBound bytes lets the whole frame finish in one call; a
  // nonzero result would mean output is left over.
  size_t left = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

TEST(ZstdCoder, RoundTripsAcrossGrowthBoundaries) {
  // Sizes around the decoder's buffer steps: a frame that ends exactly at the
  // end of the buffer must not read as truncated.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{131072},
                   size_t{262144}, size_t{300000}}) {
    const Bytes data = patterned(n);
    // Each size is tried both with a frame that declares its content size and with one that does
    // not, and the capacity equals the exact data length.
    for (const Bytes& frame : {zstd(data), zstd_streamed_frame(data)}) {
      Result<Bytes> back = zstd_decompress_to_vec(frame, n);
      ASSERT_TRUE(back.ok()) << n << ": " << back.error().message;
      EXPECT_EQ(*back, data) << n;
    }
  }
}

TEST(ZstdCoder, DecodesConcatenatedFramesAndEmptyPayload) {
  Bytes two = zstd(as_span("first "));
  append(two, zstd(as_span("second")));
  // Two frames placed back to back decode into one output. An empty payload with zero capacity is
  // accepted and gives empty output.
  Result<Bytes> back = zstd_decompress_to_vec(two, 100);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, bytes_of("first second"));
  Result<Bytes> none = zstd_decompress_to_vec({}, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ZstdCoder, PayloadErrorsCarryTheLibraryText) {
  const Bytes data = patterned(5000);
  const Bytes frame = zstd(data);
  const Bytes streamed = zstd_streamed_frame(data);
  Bytes cut = frame;
  cut.resize(cut.size() - 3);
  Bytes trailing = frame;
  append(trailing, bytes_of("xyz"));
  struct Case {
    std::string name;
    Bytes payload;
    uint64_t capacity;
    std::string message;
  };
  // Three and five appended bytes produce different library messages, but both are rejected as
  // InvalidData. A capacity one byte short is refused both when the frame declares its size and
  // when only the real output exceeds it.
  const std::vector<Case> cases = {
      {"garbage", bytes_of("not a zstd frame"), 1000, "Unknown frame descriptor"},
      {"truncated", cut, 10000, "Src size is incorrect"},
      {"short trailing bytes", trailing, 10000, "Src size is incorrect"},
      {"five trailing bytes", [&] { Bytes b = frame; append(b, bytes_of("vwxyz")); return b; }(), 10000,
       "Unknown frame descriptor"},
      {"one byte", Bytes{0x28}, 10, "Src size is incorrect"},
      {"declared size over capacity", frame, 4999, "Destination buffer is too small"},
      {"real output over capacity", streamed, 4999, "Destination buffer is too small"},
      {"zero capacity", streamed, 0, "Destination buffer is too small"},
  };
  for (const Case& c : cases) {
    // fails_with compares the message first and the kind second, so a wrong message is reported
    // even when the kind is also wrong.
    EXPECT_TRUE(fails_with(zstd_decompress_to_vec(c.payload, c.capacity), ErrorKind::InvalidData, c.message))
        << c.name;
  }
  // The capacity is inclusive: a streamed frame whose output is exactly 5000 bytes decodes with
  // capacity 5000.
  Result<Bytes> exact = zstd_decompress_to_vec(streamed, 5000);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, data);
}

TEST(ZstdCoder, CompressAcceptsAnyLevel) {
  const Bytes data = patterned(1000);
  // Both signed extremes and levels above the usual zstd range must produce a frame that
  // round-trips, so the coder has to accept any level it is given.
  for (int32_t level : {INT32_MIN, -5, 0, 1, 19, 22, 1000, INT32_MAX}) {
    Result<Bytes> frame = zstd_compress_to_vec(data, level);
    ASSERT_TRUE(frame.ok()) << level;
    Result<Bytes> back = zstd_decompress_to_vec(*frame, data.size());
    ASSERT_TRUE(back.ok()) << level;
    EXPECT_EQ(*back, data);
  }
}

TEST(ZstdCoder, MetadataStreamDecoder) {
  const Bytes meta = patterned(3000);
  const Bytes frame = zstd(meta, 19);
  Bytes two = frame;
  append(two, zstd(as_span("tail")));
  // The metadata decoder joins concatenated frames too: 3000 patterned bytes followed by "tail".
  Result<Bytes> back = zstd_decompress_metadata(two, 1 << 20);
  ASSERT_TRUE(back.ok());
  Bytes expected = meta;
  append(expected, as_span("tail"));
  EXPECT_EQ(*back, expected);

  Bytes cut = frame;
  // A frame cut in half fails with "incomplete frame"; the errors carry the metadata prefix in
  // front of the library text.
  cut.resize(cut.size() / 2);
  EXPECT_TRUE(fails_with(zstd_decompress_metadata(cut, 1 << 20), ErrorKind::InvalidData,
                         "failed to decompress transform metadata: incomplete frame"));
  EXPECT_TRUE(fails_with(zstd_decompress_metadata(bytes_of("garbage!"), 1 << 20), ErrorKind::InvalidData,
                         "failed to decompress transform metadata: Unknown frame descriptor"));
  // The limit is inclusive: 3000 decoded bytes fail against 2999 and pass against 3000.
  EXPECT_TRUE(fails_with(zstd_decompress_metadata(frame, 2999), ErrorKind::InvalidData,
                         "failed to decompress transform metadata: decoded metadata exceeds 2999 bytes"));
  Result<Bytes> at_limit = zstd_decompress_metadata(frame, 3000);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(*at_limit, meta);
}

TEST(BrotliCoder, RoundTripsBothModes) {
  // The sizes sit around 4096, the piece size the brotli coder feeds in, and each is tried in both
  // text and generic mode.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{70000}}) {
    const Bytes data = patterned(n);
    for (bool text : {true, false}) {
      Result<Bytes> stream = brotli_compress(data, 5, text);
      ASSERT_TRUE(stream.ok());
      Result<Bytes> back = brotli_decompress(*stream, n);
      ASSERT_TRUE(back.ok()) << n << ": " << back.error().message;
      EXPECT_EQ(*back, data);
    }
  }
}

// Feeding in 4096-byte pieces gives the bytes of one whole-buffer call with
// the same parameters.
TEST(BrotliCoder, MatchesTheOneShotEncoder) {
  const Bytes data = patterned(20000);
  for (uint32_t quality : {9u, 10u, 11u}) {
    for (bool text : {true, false}) {
      Result<Bytes> stream = brotli_compress(data, quality, text);
      ASSERT_TRUE(stream.ok());
      Bytes one_shot(BrotliEncoderMaxCompressedSize(data.size()));
      size_t size = one_shot.size();
      // The same quality, BROTLI_WINDOW_BITS and mode are used here, so any byte difference comes
      // from feeding the data in pieces.
      ASSERT_TRUE(BrotliEncoderCompress(static_cast<int>(quality), BROTLI_WINDOW_BITS,
                                        text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(), data.data(),
                                        &size, one_shot.data()));
      one_shot.resize(size);
      EXPECT_EQ(*stream, one_shot) << quality << " " << text;
    }
  }
}

TEST(BrotliCoder, InvalidTruncatedAndOversizedStreams) {
  const Bytes data = patterned(100000);
  Result<Bytes> stream = brotli_compress(data, 5, false);
  ASSERT_TRUE(stream.ok());
  Bytes cut = *stream;
  cut.resize(cut.size() / 2);
  // An empty stream, a stream cut in half and twenty 0xFF bytes all fail as UnexpectedEof. Only
  // output over capacity is reported as InvalidData.
  EXPECT_TRUE(fails_with(brotli_decompress({}, 10), ErrorKind::UnexpectedEof, "Unexpected EOF"));
  EXPECT_TRUE(fails_with(brotli_decompress(cut, 1 << 20), ErrorKind::UnexpectedEof, "Unexpected EOF"));
  EXPECT_TRUE(fails_with(brotli_decompress(Bytes(20, 0xFF), 1 << 20), ErrorKind::UnexpectedEof,
                         "Unexpected EOF"));
  EXPECT_TRUE(fails_with(brotli_decompress(*stream, 99999), ErrorKind::InvalidData,
                         "brotli payload decodes to more than 99999 bytes"));
  Result<Bytes> exact = brotli_decompress(*stream, 100000);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, data);
}

TEST(BrotliCoder, BombStopsAtTheLimit) {
  // 64 MiB of zeros compress to a few hundred bytes; decoding stops just past
  // the limit instead of producing them all.
  const Bytes zeros(64 << 20, 0);
  Result<Bytes> stream = brotli_compress(zeros, 5, false);
  ASSERT_TRUE(stream.ok());
  // Keeps the test meaningful: the stream must be small enough that the limit, and not the input
  // size, is what stops the decoding.
  ASSERT_LT(stream->size(), 100000u);
  EXPECT_TRUE(fails_with(brotli_decompress(*stream, 65536), ErrorKind::InvalidData,
                         "brotli payload decodes to more than 65536 bytes"));
}

}  // namespace
}  // namespace qlv::test
