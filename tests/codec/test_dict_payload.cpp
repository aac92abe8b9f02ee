/*
 * Tests the dictionary payload codec: the chunk-size and capacity rules, how input is cut into
 * training samples, the wrapper around zstd dictionary training, the writer
 * `compress_with_dictionary` and the reader `decompress_dictionary_payload`. Helpers build plain
 * zstd frames and hand-laid payloads, so the reader can be fed counts and lengths that disagree
 * with the bytes present. Writer tests walk their own output with `Reader` and round-trip it.
 * Reader tests pin exact error texts, and the case order follows the order in which the reader's
 * checks fire.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/dict_payload.h"
#include "util/reader.h"

namespace qlv {
namespace {

// Builds from the string's length rather than a C string, so the embedded zero bytes the sampler
// cases rely on survive.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes zstd_frame(ByteSpan content, int level = 3) {
  // ZSTD_compressBound is the worst-case frame size, so compression cannot run out of room; the
  // buffer is then shrunk to the real frame.
  Bytes frame(ZSTD_compressBound(content.size()));
  size_t size = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), level);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(size);
  return frame;
}

// A DictPayload written field by field; each chunk record takes its stored
// length from `stored_size` when given, so that lengths can lie.
struct ChunkRecord {
  Bytes data;
  std::optional<uint32_t> stored_size = std::nullopt;
};

// Layout written: u32 dictionary length, dictionary bytes, u32 chunk count, then a u32 length and
// the data for each record; `stored_count` lets the count disagree with the records given.
Bytes dict_payload(ByteSpan dictionary, const std::vector<ChunkRecord>& chunks,
                   std::optional<uint32_t> stored_count = std::nullopt) {
  Bytes out;
  put_u32(out, static_cast<uint32_t>(dictionary.size()));
  append(out, dictionary);
  put_u32(out, stored_count.value_or(static_cast<uint32_t>(chunks.size())));
  for (const ChunkRecord& chunk : chunks) {
    put_u32(out, chunk.stored_size.value_or(static_cast<uint32_t>(chunk.data.size())));
    append(out, chunk.data);
  }
  return out;
}

// Column-like bytes: zero-terminated values of 8 to 16 bytes, each column a
// 16 KiB run whose values draw from its own 32-byte range (as typed columns
// of digits, capitals, words... do). Mixed into one entropy table they cost
// a bit or more per byte; a chunk per column codes each range on its own.
Bytes column_like_input(size_t columns) {
  // A fixed seed makes the input identical on every run, so the size comparisons in the writer
  // tests are reproducible.
  std::mt19937 rng(7);
  Bytes out;
  for (size_t column = 0; column < columns; ++column) {
    // Column c draws bytes from first..first+31, e.g. 0x21..0x40 for column 0 and 0x41..0x60 for
    // column 1, so no value byte is zero.
    const uint8_t first = static_cast<uint8_t>(0x21 + 32 * column);
    Bytes run;
    while (run.size() < 16'384) {
      // rng() % 9 gives 0..8, so values are 8 to 16 bytes before their terminator.
      size_t length = 8 + rng() % 9;
      for (size_t i = 0; i < length; ++i) run.push_back(static_cast<uint8_t>(first + rng() % 32));
      run.push_back(0);
    }
    // Truncating to exactly 16 KiB lines each column up with one writer chunk; the last value may
    // lose its terminator.
    run.resize(16'384);
    append(out, run);
  }
  return out;
}

// Only 'a'..'z', never zero, so the sampler finds no separators and must cut fixed slices.
Bytes letters_without_zero(size_t n) {
  std::mt19937 rng(11);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>('a' + rng() % 26);
  return out;
}

// Headroom above the exact output size, e.g. n = 65'536 gives 196'608.
uint64_t capacity_for(size_t n) { return 2 * uint64_t{n} + 65'536; }

// ---------------------------------------------------------------------------

TEST(DictPayloadRules, ChunkSizeAndCapacityBoundaries) {
  struct Case {
    size_t n;
    size_t chunk_size;
    size_t capacity;
  };
  // Each boundary and the value one past it: chunk size doubles past 256 KiB, 1 MiB and 4 MiB;
  // capacity is 4096 up to 1 MiB, 8192 up to 4 MiB, 16384 beyond, and n = 0 still gets the
  // smallest pair.
  const std::vector<Case> cases = {
      {0, 16'384, 4096},
      {262'144, 16'384, 4096},
      {262'145, 32'768, 4096},
      {1'048'576, 32'768, 4096},
      {1'048'577, 65'536, 8192},
      {4'194'304, 65'536, 8192},
      {4'194'305, 131'072, 16'384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dictionary_chunk_size(c.n), c.chunk_size) << "n = " << c.n;
    EXPECT_EQ(dictionary_capacity(c.n), c.capacity) << "n = " << c.n;
  }
}

TEST(DictPayloadSampler, PiecesOrFixedSlices) {
  struct Slice {
    size_t offset;
    size_t length;
  };
  struct Case {
    std::string name;
    Bytes input;
    std::vector<Slice> expected;
  };
  const Bytes no_zero_64k = letters_without_zero(65'536);
  const Bytes no_zero_64k_plus_1 = letters_without_zero(65'537);
  // Fallback means fixed slices of the given size, which for a 43-byte input is one slice of the
  // whole input.
  const std::vector<Case> cases = {
      {"empty input gives no samples", {}, {}},
      {"no zero byte: four full slices", no_zero_64k, {{0, 16'384}, {16'384, 16'384}, {32'768, 16'384}, {49'152, 16'384}}},
      {"no zero byte: a fifth, shorter slice",
       no_zero_64k_plus_1,
       {{0, 16'384}, {16'384, 16'384}, {32'768, 16'384}, {49'152, 16'384}, {65'536, 1}}},
      {"four pieces are too few to look at", text_bytes(std::string("aaaaaaaaaa\0bbbbbbbbbb\0cccccccccc\0dddddddddd", 43)),
       {{0, 43}}},
      {"five pieces, two empty: three samples, no fallback",
       text_bytes(std::string("aaaaaaaaaa\0\0bbbbbbbbbb\0cccccccccc\0", 35)),
       {{0, 10}, {12, 10}, {23, 10}}},
      {"every piece empty falls back", text_bytes(std::string("\0\0\0\0\0", 5)), {{0, 5}}},
      {"mean 7 falls back",
       text_bytes(std::string("aaaaaaaa\0bbbbbbbb\0cccccccc\0dddddddd\0eeeeeee", 43)),
       {{0, 43}}},
      {"mean 8 uses the pieces",
       text_bytes(std::string("aaaaaaaa\0bbbbbbbb\0cccccccc\0dddddddd\0eeeeeeee", 44)),
       {{0, 8}, {9, 8}, {18, 8}, {27, 8}, {36, 8}}},
      {"empty pieces do not lower the mean",
       text_bytes(std::string("\0aaaaaaaa\0\0bbbbbbbb\0\0\0cccccccc\0", 31)),
       {{1, 8}, {11, 8}, {22, 8}}},
  };
  for (const Case& c : cases) {
    std::vector<ByteSpan> samples = split_dictionary_samples(c.input, 16'384);
    ASSERT_EQ(samples.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < samples.size(); ++i) {
      // Samples are spans into the input, so their offsets are checked by pointer difference.
      EXPECT_EQ(samples[i].data() - c.input.data(), static_cast<ptrdiff_t>(c.expected[i].offset)) << c.name << " #" << i;
      EXPECT_EQ(samples[i].size(), c.expected[i].length) << c.name << " #" << i;
    }
  }
}

TEST(DictPayloadTraining, SampleSizesMustAddUp) {
  const Bytes buffer(100, 'x');
  // The sizes must add up to exactly the buffer's 100 bytes; one too few and one too many are both
  // refused.
  const std::vector<std::vector<size_t>> wrong_sizes = {
      {50, 49},
      {50, 51},
      {SIZE_MAX, 101},  // a sum that wraps around to the buffer's length
  };
  for (const std::vector<size_t>& sizes : wrong_sizes) {
    Result<Bytes> trained = zstd_train_dictionary(buffer, sizes, 4096);
    ASSERT_FALSE(trained.ok());
    EXPECT_EQ(trained.error().kind, ErrorKind::Other);
    EXPECT_EQ(trained.error().message, "sample sizes don't add up");
  }
}

TEST(DictPayloadTraining, LibraryRefusalCarriesItsText) {
  const Bytes buffer(40, 'x');
  // Five identical 8-byte samples are refused by the library; only that some text is passed on is
  // checked, not its wording.
  Result<Bytes> trained = zstd_train_dictionary(buffer, {8, 8, 8, 8, 8}, 4096);
  ASSERT_FALSE(trained.ok());
  EXPECT_FALSE(trained.error().message.empty());
}

// Tiny pieces ahead of one long run: the trained share of the samples holds
// under 8 bytes, which the installed trainer would read past.
TEST(DictPayloadTraining, TinyTrainingShareIsRefusedNotRead) {
  const std::vector<std::vector<size_t>> cases = {
      {1, 1, 1, 1, 1, 1, 1000},     // five samples, 5 bytes trained on
      {1, 1, 1, 1, 3, 1, 1000},     // 7 bytes
      {0, 0, 0, 0, 0, 0, 1000, 0},  // six empty samples
  };
  for (const std::vector<size_t>& sizes : cases) {
    size_t total = 0;
    for (size_t size : sizes) total += size;
    Bytes buffer(total, 0x02);
    // The six tiny leading samples get bytes unlike the 0x02 run, so the short share is not just a
    // copy of the long one.
    for (size_t i = 0; i < 6; ++i) buffer[i] = static_cast<uint8_t>(0x40 + i);
    Result<Bytes> trained = zstd_train_dictionary(buffer, sizes, 4096);
    ASSERT_FALSE(trained.ok());
    // The refusal carries the library's own text and comes before the trainer reads the short
    // share.
    EXPECT_EQ(trained.error().message, "Src size is incorrect");
  }
  // The transformed form of a JSON array of sequential ids has that shape.
  Bytes column_stream = {0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1F, 0x4E, 0x00, 0x01, 0x20, 0x4E, 0x00};
  // The writer turns the same refusal into an empty optional, not an error.
  column_stream.resize(20000, 0x02);
  EXPECT_FALSE(compress_with_dictionary(column_stream, 3, SIZE_MAX).has_value());
}

// ---------------------------------------------------------------------------

TEST(DictPayloadWriter, TooFewSamplesGiveNothing) {
  // Three long pieces would make six fixed slices, but the pieces win and
  // three samples are too few.
  Bytes three_pieces;
  for (int piece = 0; piece < 3; ++piece) {
    // Each piece is preceded by a zero, and the final zero closes the third piece.
    three_pieces.push_back(0);
    append(three_pieces, letters_without_zero(30'000));
  }
  three_pieces.push_back(0);
  // The sampler finds the three pieces, which win over the six fixed slices the length alone would
  // give.
  ASSERT_EQ(split_dictionary_samples(three_pieces, 16'384).size(), 3u);

  struct Case {
    std::string name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"four fixed slices", letters_without_zero(65'536)},
      {"three pieces", three_pieces},
      // Five slices are enough to try; the trainer keeps a quarter of them
      // for testing and then has too few left.
      {"five fixed slices", letters_without_zero(65'537)},
  };
  for (const Case& c : cases) {
    // A limit of SIZE_MAX rules out the size test, so only sampling and training can make the
    // writer give nothing.
    EXPECT_FALSE(compress_with_dictionary(c.input, 19, SIZE_MAX).has_value()) << c.name;
  }
}

TEST(DictPayloadWriter, ChunksAreFixedSlicesWhateverTheSamples) {
  struct Case {
    std::string name;
    Bytes input;
    uint32_t chunks;
  };
  const std::vector<Case> cases = {
      {"seven fixed slices", letters_without_zero(6 * 16'384 + 1), 7},
      {"zero-separated pieces", column_like_input(5), 5},
  };
  for (const Case& c : cases) {
    std::optional<Bytes> payload = compress_with_dictionary(c.input, 19, SIZE_MAX);
    ASSERT_TRUE(payload.has_value()) << c.name;

    Reader reader(*payload);
    // Walks the payload in written order: dictionary length and bytes, chunk count, then each
    // length-prefixed frame.
    uint32_t dict_size = *reader.read_u32();
    ASSERT_GT(dict_size, 0u) << c.name;
    ASSERT_LE(dict_size, dictionary_capacity(c.input.size())) << c.name;
    ASSERT_TRUE(reader.take(dict_size).has_value());
    uint32_t chunks = *reader.read_u32();
    ASSERT_EQ(chunks, c.chunks) << c.name;
    for (uint32_t i = 0; i < chunks; ++i) {
      uint32_t frame_size = *reader.read_u32();
      std::optional<ByteSpan> frame = reader.take(frame_size);
      ASSERT_TRUE(frame.has_value()) << c.name;
      // For chunk 6 of the seven-slice case: min(16'384, 98'305 - 98'304) = 1.
      size_t expected = std::min<size_t>(16'384, c.input.size() - 16'384 * i);
      EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), expected) << c.name << " chunk " << i;
    }
    // The writer leaves nothing after the last chunk record.
    EXPECT_TRUE(reader.at_end()) << c.name;

    Result<Bytes> decoded = decompress_dictionary_payload(*payload, capacity_for(c.input.size()));
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.input) << c.name;
  }
}

TEST(DictPayloadWriter, OfferedOnlyWhenStrictlySmaller) {
  const Bytes input = column_like_input(4);
  std::optional<Bytes> payload = compress_with_dictionary(input, 19, SIZE_MAX);
  ASSERT_TRUE(payload.has_value());
  // The limit is exclusive: a payload equal to it, or over it, is not offered.
  EXPECT_FALSE(compress_with_dictionary(input, 19, payload->size()).has_value());
  EXPECT_FALSE(compress_with_dictionary(input, 19, payload->size() / 2).has_value());
  std::optional<Bytes> again = compress_with_dictionary(input, 19, payload->size() + 1);
  ASSERT_TRUE(again.has_value());
  // Same input and level produce byte-identical payloads on repeated calls.
  EXPECT_EQ(*again, *payload);
}

TEST(DictPayloadWriter, BeatsPlainZstdOnColumnsAndRoundTrips) {
  const Bytes input = column_like_input(4);
  ASSERT_GE(input.size(), DICTIONARY_MIN_INPUT);
  const size_t plain = zstd_frame(input, 19).size();
  // Passing plain zstd's size as the limit means any payload returned is already strictly smaller.
  std::optional<Bytes> payload = compress_with_dictionary(input, 19, plain);
  ASSERT_TRUE(payload.has_value()) << "plain zstd: " << plain << " bytes";
  EXPECT_LT(payload->size(), plain);

  Result<Bytes> decoded = decompress_dictionary_payload(*payload, capacity_for(input.size()));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, input);
}

// ---------------------------------------------------------------------------

TEST(DictPayloadReader, MessagesInOrder) {
  const Bytes hello = text_bytes("hello, hello, hello, world");
  const Bytes frame = zstd_frame(hello);
  // Dropping the last 3 bytes leaves a frame that ends inside its own data.
  const Bytes cut_frame(frame.begin(), frame.end() - 3);
  Bytes corrupt_dictionary(64, 0x55);
  corrupt_dictionary[0] = 0x37;  // the magic of a structured dictionary
  corrupt_dictionary[1] = 0xA4;
  corrupt_dictionary[2] = 0x30;
  corrupt_dictionary[3] = 0xEC;
  ZSTD_DCtx* probe = ZSTD_createDCtx();
  // The expected text comes from the library loading the same bytes, not a hard-coded string.
  const std::string corrupt_dictionary_text =
      ZSTD_getErrorName(ZSTD_DCtx_loadDictionary(probe, corrupt_dictionary.data(), corrupt_dictionary.size()));
  ZSTD_freeDCtx(probe);

  struct Case {
    std::string name;
    Bytes payload;
    uint64_t capacity;
    std::string message;
  };
  const Bytes none;
  // Cases follow the reader's order: dictionary length, dictionary bytes, chunk count, dictionary
  // load, then per chunk its length record, data, decoding and the output limit.
  const std::vector<Case> cases = {
      {"empty", {}, 1000, "dict payload too short for dict_size"},
      {"three bytes", {0, 0, 0}, 1000, "dict payload too short for dict_size"},
      {"dictionary longer than the rest", {5, 0, 0, 0, 1, 2, 3, 4}, 1000, "dict payload truncated: dictionary bytes"},
      {"dictionary of 2^32 - 1 bytes", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, 1000,
       "dict payload truncated: dictionary bytes"},
      {"exactly 4 + D bytes", {3, 0, 0, 0, 1, 2, 3}, 1000, "dict payload truncated: num_chunks"},
      {"three bytes of num_chunks", {0, 0, 0, 0, 1, 0, 0}, 1000, "dict payload truncated: num_chunks"},
      {"broken dictionary before any chunk", dict_payload(corrupt_dictionary, {}, 1), 1000, corrupt_dictionary_text},
      {"no record for chunk 0", dict_payload(none, {}, 1), 1000, "dict payload truncated: chunk 0 size"},
      {"2^32 - 1 chunks announced", dict_payload(none, {{frame}}, 0xFFFFFFFF), 1000,
       "dict payload truncated: chunk 1 size"},
      {"chunk 0 longer than the rest", dict_payload(none, {{frame, 100}}), 1000, "dict payload truncated: chunk 0 data"},
      {"chunk 1 of 2^32 - 1 bytes", dict_payload(none, {{frame}, {frame, 0xFFFFFFFF}}), 1000,
       "dict payload truncated: chunk 1 data"},
      {"chunk 0 is no frame", dict_payload(none, {{hello}}), 1000, "chunk 0 decompress failed: Unknown frame descriptor"},
      {"chunk 2 ends inside its frame", dict_payload(none, {{frame}, {frame}, {cut_frame}}), 1000,
       "chunk 2 decompress failed: Src size is incorrect"},
      {"a bad chunk fails before a later record is read", dict_payload(none, {{hello}, {frame, 100}}), 1000,
       "chunk 0 decompress failed: Unknown frame descriptor"},
      {"chunk 0 one byte over the limit", dict_payload(none, {{frame}}), hello.size() - 1,
       "chunk 0 decompress failed: Destination buffer is too small"},
      {"chunk 1 over what chunk 0 left", dict_payload(none, {{frame}, {frame}}), 2 * hello.size() - 1,
       "chunk 1 decompress failed: Destination buffer is too small"},
  };
  for (const Case& c : cases) {
    Result<Bytes> decoded = decompress_dictionary_payload(c.payload, c.capacity);
    ASSERT_FALSE(decoded.ok()) << c.name;
    // Every reader failure is InvalidData, whatever check fired.
    EXPECT_EQ(decoded.error().kind, ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(decoded.error().message, c.message) << c.name;
  }
}

TEST(DictPayloadReader, Decodes) {
  const Bytes hello = text_bytes("hello, hello, hello, world");
  const Bytes frame = zstd_frame(hello);
  Bytes two_frames = frame;
  append(two_frames, frame);
  Bytes hello_twice = hello;
  append(hello_twice, hello);
  // Bytes after the last chunk record are not read.
  Bytes with_trailing = dict_payload({}, {{frame}});
  append(with_trailing, text_bytes("trailing bytes"));

  struct Case {
    std::string name;
    Bytes payload;
    uint64_t capacity;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"no chunks", dict_payload({}, {}), 1000, {}},
      {"no chunks, trailing bytes", text_bytes(std::string("\0\0\0\0\0\0\0\0junk", 12)), 1000, {}},
      {"trailing bytes after the last record", with_trailing, 1000, hello},
      {"an empty chunk decodes to nothing", dict_payload({}, {{frame}, {{}}, {frame}}), 1000, hello_twice},
      {"a chunk of two frames", dict_payload({}, {{two_frames}}), 1000, hello_twice},
      {"output exactly at the limit", dict_payload({}, {{frame}, {frame}}), 2 * hello.size(), hello_twice},
      // Room is never set aside from the limit: a terabyte limit costs nothing.
      {"a limit far beyond memory", dict_payload({}, {{frame}}), uint64_t{1} << 40, hello},
      {"the largest limit", dict_payload({}, {{frame}}), UINT64_MAX, hello},
  };
  for (const Case& c : cases) {
    Result<Bytes> decoded = decompress_dictionary_payload(c.payload, c.capacity);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

TEST(DictPayloadReader, ChunksNeedTheirDictionary) {
  const Bytes input = column_like_input(5);
  std::optional<Bytes> payload = compress_with_dictionary(input, 19, SIZE_MAX);
  ASSERT_TRUE(payload.has_value());
  // Flip one byte of the stored dictionary's id: the frames name the real one.
  Bytes other = *payload;
  // Offset 8 skips the 4-byte dictionary length and the dictionary's 4-byte magic, landing on the
  // first byte of its id.
  other[4 + 4] ^= 0x01;
  Result<Bytes> decoded = decompress_dictionary_payload(other, capacity_for(input.size()));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message, "chunk 0 decompress failed: Dictionary mismatch");
}

// Chunks of 64 KiB (inputs above 1 MiB) fill the stream decoder's first
// buffer exactly; it must not take the frame for a truncated one.
TEST(DictPayloadReader, ChunkOfExactly64KiBDecodes) {
  const Bytes content = letters_without_zero(65'536);
  // One frame of 65'536 letters with a limit of 196'608; the decoder has to finish it rather than
  // treat a full buffer as a truncated frame.
  Result<Bytes> decoded = decompress_dictionary_payload(dict_payload({}, {{zstd_frame(content)}}), capacity_for(65'536));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, content);
}

}  // namespace
}  // namespace qlv
