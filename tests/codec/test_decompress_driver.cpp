// The decompression driver: every check in order with its message and kind,
// hostile stored lengths, decompression bombs, and round trips of every flag
// combination that the compressor writes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/brotli_coder.h"
#include "codec/codec.h"
#include "codec/zstd_coder.h"
#include "fake_coders.h"
#include "test_files.h"

namespace qlv::test {
namespace {

// Hostile length values: the largest 32-bit value, bit 63 alone and all ones.
constexpr uint64_t U32_MAX = 0xFFFFFFFFull;
constexpr uint64_t TWO_63 = uint64_t{1} << 63;
constexpr uint64_t U64_MAX = ~uint64_t{0};

// Level 3; a failed compression marks the test failed but returns an empty vector, so the rows
// that use it still get built.
Bytes zstd(ByteSpan in) {
  Result<Bytes> r = zstd_compress_to_vec(in, 3);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

// Quality 5 with the third argument false; a failure is handled as in zstd above.
Bytes brotli(ByteSpan in) {
  Result<Bytes> r = brotli_compress(in, 5, false);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

// A CM-mode payload: the 64-bit length n the engine is asked to produce, then the engine's stream.
Bytes cm_payload(uint64_t n, ByteSpan stream) {
  Bytes p;
  put_u64(p, n);
  append(p, stream);
  return p;
}

// Embedded layout: a 32-bit metadata length, the metadata, then the data, so the reader needs 4 +
// length bytes before the data starts.
Bytes embedded(ByteSpan metadata, ByteSpan data) {
  Bytes e;
  put_u32(e, static_cast<uint32_t>(metadata.size()));
  append(e, metadata);
  append(e, data);
  return e;
}

Bytes reversed(ByteSpan b) { return Bytes(b.rbegin(), b.rend()); }

// Hooks whose engine "codes" by prefixing CMST and whose transforms reverse
// the data under metadata that must come back unchanged.
CodecHooks fake_engine_and_transforms(Bytes metadata) {
  // Starting from the defaults keeps the real zstd and brotli coders for every hook not replaced
  // below.
  CodecHooks h = default_codec_hooks();
  h.apply_transforms = [metadata](ByteSpan data, Format, Mode) {
    // Without records the data must stay as it is.
    if (metadata.empty()) return TransformedData{Bytes(data.begin(), data.end()), {}};
    // The data is reversed, so a reader that skipped undo_transforms would return the wrong bytes
    // and fail the comparison.
    return TransformedData{reversed(data), {{0x63, metadata}}};
  };
  // The serialized record list is exactly the first record's metadata, so the container's block
  // holds those bytes.
  h.serialize_records = [](const TransformRecords& r) { return r.at(0).metadata; };
  h.undo_transforms = [metadata](ByteSpan m, ByteSpan data, uint64_t) -> Result<Bytes> {
    // Any change to the block between writing and reading surfaces as "metadata changed", the
    // message the record-list rows expect.
    if (!std::equal(m.begin(), m.end(), metadata.begin(), metadata.end())) return invalid_data("metadata changed");
    return reversed(data);
  };
  h.cm_compress = [](ByteSpan in, CmMode) -> Result<Bytes> {
    Bytes s = bytes_of("CMST");
    append(s, in);
    return s;
  };
  // The stream must be "CMST" plus exactly n bytes, which is why CM cases pass n as the stream
  // length minus 4.
  h.cm_decompress = [](ByteSpan stream, uint64_t n, CmMode) -> Result<Bytes> {
    if (stream.size() < 4 || stream.size() - 4 != n) return invalid_data("fake engine: length mismatch");
    return Bytes(stream.begin() + 4, stream.end());
  };
  // Accepts only 'D' followed by at most capacity bytes, so a capacity smaller than the content
  // fails here.
  h.dictionary_decompress = [](ByteSpan p, uint64_t capacity) -> Result<Bytes> {
    if (p.empty() || p[0] != 'D' || p.size() - 1 > capacity) return invalid_data("fake dictionary payload");
    return Bytes(p.begin() + 1, p.end());
  };
  return h;
}

// ---------------------------------------------------------------------------
// The failure table, row by row.

struct Row {
  std::string name;
  Bytes container;
  ErrorKind kind;
  std::string message;
};

// Every row is decoded with the same hooks.
void check_rows(const std::vector<Row>& rows, const CodecHooks& hooks) {
  for (const Row& r : rows) {
    EXPECT_TRUE(fails_with(decompress_container(r.container, hooks), r.kind, r.message)) << r.name;
  }
}

// A default HeaderSpec with only the flags set; cm below also sets the mode.
HeaderSpec fast(uint8_t flags = 0) {
  HeaderSpec h;
  h.flags = flags;
  return h;
}

HeaderSpec cm(uint8_t mode, uint8_t flags = 0) {
  HeaderSpec h;
  h.mode = mode;
  h.flags = flags;
  return h;
}

const Bytes HELLO = bytes_of("hello");

// Row names carry the position of each check in the reader's order; the header checks run before
// the block and the payload are located.
TEST(DecompressDriver, HeaderAndLocationChecks) {
  Bytes valid = make_container(fast(), HELLO, {}, zstd(HELLO));
  // edited changes one byte of a valid container: offset 3 is the last magic byte, 4 the version,
  // 5 the mode, 6 the format.
  auto edited = [&](size_t offset, uint8_t value) {
    Bytes b = valid;
    b[offset] = value;
    return b;
  };
  // meta_len 10 with only 9 bytes after the header: the block itself runs past the end.
  HeaderSpec block_spec = fast(FLAG_METADATA);
  block_spec.meta_len = 10;
  Bytes block_short = header_bytes(block_spec);
  append(block_short, Bytes(9, 0));
  // compressed_size 6 with only 5 bytes left after the header.
  HeaderSpec payload_spec = fast();
  payload_spec.compressed_size = 6;
  Bytes payload_short = header_bytes(payload_spec);
  append(payload_short, Bytes(5, 0));
  // A block of 4 and a payload of 3 need 7 bytes after the header but get 6: the block fits, so
  // the payload is located behind it and falls one byte short.
  HeaderSpec both_spec = fast(FLAG_METADATA);
  both_spec.meta_len = 4;
  both_spec.compressed_size = 3;
  Bytes block_then_payload_short = header_bytes(both_spec);
  append(block_then_payload_short, Bytes(6, 0));

  check_rows(
      {
          {"1: 31 bytes", Bytes(valid.begin(), valid.begin() + 31), ErrorKind::UnexpectedEof,
           "failed to fill whole buffer"},
          {"2: wrong magic", edited(3, 0x04), ErrorKind::InvalidData, "not a .qlv file"},
          {"3: version", edited(4, 2), ErrorKind::InvalidData, "unsupported .qlv version: 2 (expected 3)"},
          {"4: mode", edited(5, 3), ErrorKind::InvalidData, "unknown mode: 3"},
          {"5: format", edited(6, 11), ErrorKind::InvalidData, "unknown format: 11"},
          {"6: block past the end", block_short, ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
          {"7: payload past the end", payload_short, ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
          {"7: payload past the end behind a block", block_then_payload_short, ErrorKind::UnexpectedEof,
           "failed to fill whole buffer"},
      },
      default_codec_hooks());
}

// No written payload is empty; one of length 0 is refused before any coder
// sees it, whatever the mode and flags ask for.
TEST(DecompressDriver, EmptyPayloadIsRefusedInEveryMode) {
  const std::string empty = "empty payload: compressed_size is 0";
  std::vector<Row> rows;
  for (HeaderSpec h : {cm(MODE_MAX), cm(MODE_BALANCED), fast(), fast(FLAG_BROTLI), fast(FLAG_DICTIONARY),
                       fast(FLAG_EMBEDDED_METADATA), fast(FLAG_METADATA | FLAG_METADATA_ZSTD)}) {
    const std::string name = "8: mode " + std::to_string(h.mode) + ", flags " + std::to_string(h.flags);
    // A block is written only under FLAG_METADATA, so the empty-payload check is also reached
    // behind a valid block.
    const Bytes block = (h.flags & FLAG_METADATA) ? zstd(bytes_of("meta")) : Bytes{};
    rows.push_back({name, make_container(h, HELLO, block, {}), ErrorKind::InvalidData, empty});
    // The bytes after the header are not the payload, whatever they hold.
    Bytes trailing = make_container(h, HELLO, block, {});
    append(trailing, zstd(HELLO));
    rows.push_back({name + ", bytes after it", trailing, ErrorKind::InvalidData, empty});
  }
  // A header zeroed from byte 7 on: no flags, no sizes, CRC-32 0 (that of
  // nothing). It used to decode to empty output in mode "fast".
  for (uint8_t mode : {MODE_MAX, MODE_BALANCED, MODE_FAST}) {
    Bytes zeroed = make_container(cm(mode), HELLO, {}, zstd(HELLO));
    // Zeroes bytes 7 to 37: flags, both sizes, the CRC-32 and meta_len, plus the first six payload
    // bytes, so compressed_size reads 0.
    std::fill(zeroed.begin() + 7, zeroed.begin() + 38, 0);
    rows.push_back({"8: zeroed, mode " + std::to_string(mode), zeroed, ErrorKind::InvalidData, empty});
  }
  check_rows(rows, default_codec_hooks());
}

TEST(DecompressDriver, PayloadChecks) {
  // An n with bit 63 set and 5 in its low bits.
  Bytes neural = cm_payload(TWO_63 | 5, bytes_of("abcd"));
  Bytes big = Bytes(70000, 'z');
  HeaderSpec small_original = fast();
  // The original is empty, so the zstd capacity is 2 x 0 + 65536 = 65536 and the 70,000-byte frame
  // cannot fit; the brotli container below hits the same 65536 limit.
  Bytes zstd_bomb = make_container(small_original, {}, {}, zstd(big));
  Bytes brotli_bomb = make_container(fast(FLAG_BROTLI), {}, {}, brotli(big));
  Bytes cut_brotli = brotli(HELLO);
  cut_brotli.pop_back();
  CodecHooks hooks = fake_engine_and_transforms({});
  // The dictionary coder is handed the same capacity rule: HELLO's 5 bytes give 2 x 5 + 65536 =
  // 65546.
  hooks.dictionary_decompress = [](ByteSpan, uint64_t capacity) -> Result<Bytes> {
    EXPECT_EQ(capacity, 2 * 5 + 65536u);
    return invalid_data("dict payload too short for dict_size");
  };
  // Seven bytes in max and one byte in balanced cannot hold the 64-bit n. With both the brotli and
  // the dictionary flag set, brotli decoding runs first and fails on the zero bytes.
  check_rows(
      {
          {"9: max, 7 bytes", make_container(cm(MODE_MAX), HELLO, {}, Bytes(7, 0)), ErrorKind::InvalidData,
           "CM mode compressed data too short"},
          {"9: balanced, 1 byte", make_container(cm(MODE_BALANCED), HELLO, {}, Bytes(1, 0)), ErrorKind::InvalidData,
           "CM mode compressed data too short"},
          {"10: max, neural flag", make_container(cm(MODE_MAX), HELLO, {}, neural), ErrorKind::Other,
           "file was compressed with neural mode but this build lacks the `neural` feature. Rebuild with "
           "--features neural."},
          {"13: invalid brotli", make_container(fast(FLAG_BROTLI), HELLO, {}, bytes_of("\xff\xff\xff")),
           ErrorKind::UnexpectedEof, "Unexpected EOF"},
          {"13: truncated brotli", make_container(fast(FLAG_BROTLI), HELLO, {}, cut_brotli),
           ErrorKind::UnexpectedEof, "Unexpected EOF"},
          {"13: brotli before dictionary", make_container(fast(FLAG_BROTLI | FLAG_DICTIONARY), HELLO, {}, Bytes(3, 0)),
           ErrorKind::UnexpectedEof, "Unexpected EOF"},
          {"14: brotli bomb", brotli_bomb, ErrorKind::InvalidData, "brotli payload decodes to more than 65536 bytes"},
          {"15: dictionary payload", make_container(fast(FLAG_DICTIONARY), HELLO, {}, Bytes(3, 0)),
           ErrorKind::InvalidData, "dict payload too short for dict_size"},
          {"17: zstd garbage", make_container(fast(), HELLO, {}, bytes_of("garbage!")), ErrorKind::InvalidData,
           "Unknown frame descriptor"},
          {"17: zstd over capacity", zstd_bomb, ErrorKind::InvalidData, "Destination buffer is too small"},
      },
      hooks);
}

TEST(DecompressDriver, MetadataAndResultChecks) {
  CodecHooks hooks = fake_engine_and_transforms(bytes_of("meta"));
  Bytes meta_frame = zstd(bytes_of("meta"));
  Bytes cut_frame = meta_frame;
  cut_frame.pop_back();
  // (1 << 20) + 4 x 5 + 1 = 1,048,597 zero bytes, one more than the limit of 2^20 plus 4 times
  // HELLO's 5 bytes, 1,048,596.
  Bytes metadata_bomb_block = zstd(Bytes((uint64_t{1} << 20) + 4 * 5 + 1, 0));
  // Bytes 24 to 27 hold the CRC-32, least significant first, so the stored value becomes
  // 0x0000ABCD, while the CRC-32 of the decoded HELLO is 0x3610A686.
  Bytes wrong_crc = make_container(fast(), HELLO, {}, zstd(HELLO));
  wrong_crc[24] = 0xCD;
  wrong_crc[25] = 0xAB;
  wrong_crc[26] = 0;
  wrong_crc[27] = 0;
  Bytes wrong_both = wrong_crc;
  // Byte 8 is the low byte of original_size; 6 against HELLO's 5 would also fail the size check,
  // but the CRC check is reported first.
  wrong_both[8] = 6;
  Bytes wrong_size = make_container(fast(), HELLO, {}, zstd(HELLO));
  wrong_size[8] = 6;
  Bytes short_embedded;  // claims 10 bytes of metadata, holds 5
  put_u32(short_embedded, 10);
  append(short_embedded, as_span("short"));

  // Embedded rows: fewer than 4 decoded bytes fail on the length field; a stream claiming 10 bytes
  // of metadata needs 4 + 10 = 14 bytes but holds 4 + 5 = 9.
  check_rows(
      {
          {"18: embedded, 3 bytes", make_container(fast(FLAG_EMBEDDED_METADATA), HELLO, {}, zstd(Bytes(3, 0))),
           ErrorKind::InvalidData, "embedded metadata: decompressed stream too short for meta_len"},
          {"18: embedded, nothing decoded", make_container(fast(FLAG_EMBEDDED_METADATA), HELLO, {}, zstd({})),
           ErrorKind::InvalidData, "embedded metadata: decompressed stream too short for meta_len"},
          {"19: embedded too long",
           make_container(fast(FLAG_EMBEDDED_METADATA), HELLO, {}, zstd(short_embedded)),
           ErrorKind::InvalidData, "embedded metadata: stream too short for metadata (14 bytes needed, 9 available)"},
          {"21: metadata block cut short", make_container(fast(FLAG_METADATA | FLAG_METADATA_ZSTD), HELLO, cut_frame, zstd(reversed(HELLO))),
           ErrorKind::InvalidData, "failed to decompress transform metadata: incomplete frame"},
          {"21: metadata block garbage",
           make_container(fast(FLAG_METADATA | FLAG_METADATA_ZSTD), HELLO, bytes_of("garbage!"), zstd(HELLO)),
           ErrorKind::InvalidData, "failed to decompress transform metadata: Unknown frame descriptor"},
          {"21: metadata bomb",
           make_container(fast(FLAG_METADATA | FLAG_METADATA_ZSTD), HELLO, metadata_bomb_block, zstd(HELLO)),
           ErrorKind::InvalidData, "failed to decompress transform metadata: decoded metadata exceeds 1048596 bytes"},
          {"22: record list", make_container(fast(FLAG_METADATA), HELLO, bytes_of("bad!"), zstd(HELLO)),
           ErrorKind::InvalidData, "metadata changed"},
          {"24: CRC", wrong_crc, ErrorKind::InvalidData, "CRC-32 mismatch: expected 0x0000ABCD, got 0x3610A686"},
          {"24: CRC before size", wrong_both, ErrorKind::InvalidData,
           "CRC-32 mismatch: expected 0x0000ABCD, got 0x3610A686"},
          {"25: size", wrong_size, ErrorKind::InvalidData, "size mismatch: header says 6 bytes, got 5"},
      },
      hooks);
}

// A container that fails two checks reports the earlier one.
TEST(DecompressDriver, EarlierCheckWins) {
  // These hooks expect "meta", so a raw block of other bytes fails in undo_transforms.
  CodecHooks hooks = fake_engine_and_transforms(bytes_of("meta"));
  // Flipping a CRC byte makes check 24 fail if the reader ever gets that far.
  auto bad_crc = [](Bytes c) {
    c[24] ^= 0xFF;
    return c;
  };
  // meta_len 100 on a bare header: the block check runs before the CM payload is looked at.
  HeaderSpec block_past_end = fast(FLAG_METADATA);
  block_past_end.meta_len = 100;
  block_past_end.compressed_size = 3;
  // In "18 before 21" the block is not a zstd frame, yet the 2-byte embedded stream is reported
  // first, so the embedded check precedes decoding the block.
  check_rows(
      {
          {"6 before 9", header_bytes([&] { HeaderSpec h = block_past_end; h.mode = MODE_MAX; return h; }()),
           ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
          {"9 before 18", make_container(cm(MODE_MAX, FLAG_EMBEDDED_METADATA), HELLO, {}, Bytes(7, 0)),
           ErrorKind::InvalidData, "CM mode compressed data too short"},
          {"10 before 18", make_container(cm(MODE_MAX, FLAG_EMBEDDED_METADATA), HELLO, {}, cm_payload(U64_MAX, {})),
           ErrorKind::Other,
           "file was compressed with neural mode but this build lacks the `neural` feature. Rebuild with "
           "--features neural."},
          {"17 before 18", make_container(fast(FLAG_EMBEDDED_METADATA), HELLO, {}, bytes_of("garbage!")),
           ErrorKind::InvalidData, "Unknown frame descriptor"},
          {"18 before 21",
           make_container(fast(FLAG_EMBEDDED_METADATA | FLAG_METADATA | FLAG_METADATA_ZSTD), HELLO,
                          bytes_of("garbage!"), zstd(Bytes(2, 0))),
           ErrorKind::InvalidData, "embedded metadata: decompressed stream too short for meta_len"},
          {"21 before 24",
           bad_crc(make_container(fast(FLAG_METADATA | FLAG_METADATA_ZSTD), HELLO, bytes_of("garbage!"), zstd(HELLO))),
           ErrorKind::InvalidData, "failed to decompress transform metadata: Unknown frame descriptor"},
          {"22 before 24", bad_crc(make_container(fast(FLAG_METADATA), HELLO, bytes_of("bad!"), zstd(HELLO))),
           ErrorKind::InvalidData, "metadata changed"},
      },
      hooks);
}

// With default hooks the real record parser reads the raw block, and its own message reaches the
// caller unchanged.
TEST(DecompressDriver, RecordListErrorsComeFromTheParser) {
  struct Case {
    Bytes metadata;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{{0x01}, "transform record truncated"},
                                         {{0x01, 0x02, 0x05, 0, 0, 0, 0x41}, "transform metadata truncated"}}) {
    EXPECT_TRUE(fails_with(decompress_container(make_container(fast(FLAG_METADATA), HELLO, c.metadata, zstd(HELLO))),
                           ErrorKind::InvalidData, c.message));
  }
}

// ---------------------------------------------------------------------------
// Stored lengths at hostile values fail fast, with no allocation of their size.

TEST(DecompressDriver, HostileStoredLengths) {
  // Hostile values are patched into the header bytes by offset, least significant byte first: 8
  // original_size, 16 compressed_size, 28 meta_len.
  const Bytes data = bytes_of("hello world");
  const Bytes frame = zstd(data);
  struct Case {
    std::string name;
    Bytes container;
    std::string message;  // empty: decodes to data
  };
  std::vector<Case> cases;
  for (uint64_t v : {uint64_t{0}, U32_MAX, TWO_63, U64_MAX}) {
    const std::string s = std::to_string(v);
    Bytes c = make_container(fast(), data, {}, frame);
    for (int i = 0; i < 8; ++i) c[8 + i] = static_cast<uint8_t>(v >> (8 * i));
    // Any original_size, even all ones, still decodes the 11 bytes and fails only at the final
    // size comparison.
    cases.push_back({"original_size " + s, c, "size mismatch: header says " + s + " bytes, got 11"});

    c = make_container(fast(), data, {}, frame);
    for (int i = 0; i < 8; ++i) c[16 + i] = static_cast<uint8_t>(v >> (8 * i));
    // compressed_size 0 gives the empty-payload error; every other value here exceeds the bytes
    // present.
    cases.push_back({"compressed_size " + s, c,
                     v == 0 ? "empty payload: compressed_size is 0" : "failed to fill whole buffer"});
  }
  for (uint32_t v : {uint32_t{0}, uint32_t{0xFFFFFFFF}}) {
    HeaderSpec h = fast(FLAG_METADATA);
    // meta_len 0 with FLAG_METADATA set means no block at all, so the container decodes.
    Bytes c = make_container(h, data, {}, frame);
    for (int i = 0; i < 4; ++i) c[28 + i] = static_cast<uint8_t>(v >> (8 * i));
    cases.push_back({"meta_len " + std::to_string(v), c, v == 0 ? "" : "failed to fill whole buffer"});
    c[7] = 0;  // without the flag the length is ignored
    cases.push_back({"meta_len without flag " + std::to_string(v), c, ""});
  }
  // A length of 0xFFFFFFFF needs 4 + 4294967295 = 4294967299 bytes against the 4 + 11 = 15
  // decoded; the message shows the sum without 32-bit wrap.
  for (uint32_t v : {uint32_t{0}, uint32_t{0xFFFFFFFF}}) {
    Bytes e;
    put_u32(e, v);
    append(e, data);
    cases.push_back({"embedded length " + std::to_string(v), make_container(fast(FLAG_EMBEDDED_METADATA), data, {}, zstd(e)),
                     v == 0 ? "" : "embedded metadata: stream too short for metadata (4294967299 bytes needed, 15 available)"});
  }
  for (const Case& c : cases) {
    Result<Bytes> r = decompress_container(c.container);
    // An empty expected message means the container must decode back to data.
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, data) << c.name;
    } else {
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r.ok()) {
        EXPECT_EQ(r.error().message, c.message) << c.name;
      }
    }
  }
}

// n of a CmPayload: refused unread when the stream cannot hold that many
// bytes; bit 63 is the neural flag in "max" and cleared in "balanced".
TEST(DecompressDriver, HostileCmLengths) {
  const Bytes stream = bytes_of("abcd");  // 4 bytes hold at most 16,384
  struct Case {
    uint8_t mode;
    uint64_t n;
    std::string message;       // empty: the engine runs
    uint64_t engine_n = 0;     // what the engine gets
  };
  const std::string neural =
      "file was compressed with neural mode but this build lacks the `neural` feature. Rebuild with --features "
      "neural.";
  auto refused = [](uint64_t n) {
    return "CM payload claims " + std::to_string(n) + " bytes, more than a stream of 4 bytes can hold";
  };
  // In max, TWO_63 and U64_MAX carry bit 63 and fail as neural. In balanced the bit is cleared:
  // TWO_63 reaches the engine as 0, and U64_MAX becomes U64_MAX >> 1, which the 4-byte stream
  // cannot hold.
  const std::vector<Case> cases = {
      {MODE_MAX, 0, "", 0},
      {MODE_MAX, 16384, "", 16384},
      {MODE_MAX, 16385, refused(16385)},
      {MODE_MAX, U32_MAX, refused(U32_MAX)},
      {MODE_MAX, TWO_63, neural},
      {MODE_MAX, U64_MAX, neural},
      {MODE_BALANCED, 0, "", 0},
      {MODE_BALANCED, U32_MAX, refused(U32_MAX)},
      {MODE_BALANCED, TWO_63, "", 0},
      {MODE_BALANCED, TWO_63 | 16384, "", 16384},
      {MODE_BALANCED, U64_MAX, refused(U64_MAX >> 1)},
  };
  for (const Case& c : cases) {
    CodecHooks h = default_codec_hooks();
    std::optional<uint64_t> seen;
    // The stub records the n it is handed, so a refusal shows up as seen staying empty.
    h.cm_decompress = [&](ByteSpan s, uint64_t n, CmMode) -> Result<Bytes> {
      EXPECT_EQ(Bytes(s.begin(), s.end()), stream);
      seen = n;
      return Bytes{};
    };
    // The original is empty, so the original-size bound is 65536, which 16384 also passes.
    Result<Bytes> r = decompress_container(make_container(cm(c.mode), {}, {}, cm_payload(c.n, stream)), h);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.n;
      EXPECT_EQ(seen, c.engine_n) << c.n;
    } else {
      // The neural error has kind Other; each length refusal here is InvalidData.
      EXPECT_TRUE(fails_with(r, c.message == neural ? ErrorKind::Other : ErrorKind::InvalidData, c.message)) << c.n;
      EXPECT_FALSE(seen.has_value()) << c.n;
    }
  }
}

// n of a CmPayload may not pass 2 x original_size + 65536 either, so the
// engine's work is bounded by what the header announces. The stream-length
// check comes first and keeps its message.
TEST(DecompressDriver, CmLengthBoundedByOriginalSize) {
  const Bytes stream(100, 0x55);  // holds up to 409,600 bytes
  const Bytes original(1000, 'a');  // bound 67,536
  auto refused = [](uint64_t n) {
    return "CM payload announces " + std::to_string(n) +
           " bytes, more than the 67536 that an original size of 1000 bytes allows";
  };
  struct Case {
    uint8_t mode;
    uint64_t n;
    std::string message;  // empty: the engine runs
  };
  // 409,600 = 100 x 4096 passes the stream check but not the 67,536 bound; 409,601 fails the
  // stream check, which runs first. In balanced, bit 63 is dropped before either bound applies.
  const std::vector<Case> cases = {
      {MODE_MAX, 67536, ""},
      {MODE_MAX, 67537, refused(67537)},
      {MODE_MAX, 409600, refused(409600)},
      {MODE_MAX, 409601, "CM payload claims 409601 bytes, more than a stream of 100 bytes can hold"},
      {MODE_BALANCED, 67536, ""},
      {MODE_BALANCED, TWO_63 | 67536, ""},
      {MODE_BALANCED, 67537, refused(67537)},
      {MODE_BALANCED, TWO_63 | 300000, refused(300000)},
  };
  for (const Case& c : cases) {
    CodecHooks h = default_codec_hooks();
    bool ran = false;
    // ran stays false when a check refuses before the engine is called.
    h.cm_decompress = [&](ByteSpan, uint64_t, CmMode) -> Result<Bytes> {
      ran = true;
      // Returning the bytes the container was built from lets the decode succeed once the engine
      // has run.
      return original;
    };
    Result<Bytes> r = decompress_container(make_container(cm(c.mode), original, {}, cm_payload(c.n, stream)), h);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.n;
      EXPECT_TRUE(ran) << c.n;
    } else {
      EXPECT_TRUE(fails_with(r, ErrorKind::InvalidData, c.message)) << c.n;
      EXPECT_FALSE(ran) << c.n;
    }
  }
}

TEST(DecompressDriver, EngineFailureIsTheDecompressionFailure) {
  CodecHooks h = default_codec_hooks();
  // Mode max reaches the engine as CmMode::Max; the engine's own kind and message are returned
  // unchanged.
  h.cm_decompress = [](ByteSpan, uint64_t, CmMode mode) -> Result<Bytes> {
    EXPECT_EQ(mode, CmMode::Max);
    return other_error("engine tables could not be allocated");
  };
  EXPECT_TRUE(fails_with(decompress_container(make_container(cm(MODE_MAX), {}, {}, cm_payload(0, Bytes(4, 0))), h),
                         ErrorKind::Other, "engine tables could not be allocated"));
}

TEST(DecompressDriver, ZstdCapacityIsTwiceTheOriginalSizePlus65536) {
  HeaderSpec h = fast();
  // 2 x 1000 + 65536 = 67536 bytes exactly fill the capacity for original_size 1000: decoding
  // succeeds and only the size check fails.
  const Bytes out(2 * 1000 + 65536, 'x');
  Bytes at_limit = make_container(h, out, {}, zstd(out));
  for (int i = 0; i < 8; ++i) at_limit[8 + i] = static_cast<uint8_t>(uint64_t{1000} >> (8 * i));
  EXPECT_TRUE(fails_with(decompress_container(at_limit), ErrorKind::InvalidData,
                         "size mismatch: header says 1000 bytes, got 67536"));
  // One byte more overflows the capacity, so zstd itself fails.
  Bytes over(out);
  over.push_back('x');
  Bytes past = make_container(h, over, {}, zstd(over));
  for (int i = 0; i < 8; ++i) past[8 + i] = static_cast<uint8_t>(uint64_t{1000} >> (8 * i));
  EXPECT_TRUE(fails_with(decompress_container(past), ErrorKind::InvalidData, "Destination buffer is too small"));
  // The capacity saturates: from n = 2^63 - 32768 on, 2n + 65536 reaches 2^64 and is capped at
  // U64_MAX; for 2^63 - 32769 it is 2^64 - 65538 + 65536 = U64_MAX - 1.
  EXPECT_EQ(zstd_output_capacity(U64_MAX), U64_MAX);
  EXPECT_EQ(zstd_output_capacity(TWO_63), U64_MAX);
  EXPECT_EQ(zstd_output_capacity(TWO_63 - 32768), U64_MAX);
  EXPECT_EQ(zstd_output_capacity(TWO_63 - 32769), U64_MAX - 1);
}

// ---------------------------------------------------------------------------
// Placement rules of the reader.

TEST(DecompressDriver, MetadataPlacementRules) {
  // Each case must decode to HELLO, and again with bytes appended, since the end of the payload
  // comes from compressed_size.
  const Bytes meta = bytes_of("meta");
  CodecHooks hooks = fake_engine_and_transforms(meta);
  const Bytes t = reversed(HELLO);
  struct Case {
    std::string name;
    HeaderSpec spec;
    Bytes block;
    Bytes payload;
  };
  HeaderSpec flag_without_len = fast(FLAG_METADATA);
  // With metadata the payload holds HELLO reversed. A block of two concatenated frames decodes as
  // one. With the embedded flag, a block that is not a frame goes unused.
  std::vector<Case> cases = {
      {"raw block", fast(FLAG_METADATA), meta, zstd(t)},
      {"zstd block", fast(FLAG_METADATA | FLAG_METADATA_ZSTD), zstd(meta), zstd(t)},
      {"zstd block of two frames", fast(FLAG_METADATA | FLAG_METADATA_ZSTD),
       [] { Bytes b = zstd(as_span("me")); append(b, zstd(as_span("ta"))); return b; }(), zstd(t)},
      {"embedded wins over a block", fast(FLAG_EMBEDDED_METADATA | FLAG_METADATA | FLAG_METADATA_ZSTD),
       bytes_of("not a frame"), zstd(embedded(meta, t))},
      {"embedded in max", cm(MODE_MAX, FLAG_EMBEDDED_METADATA), {},
       cm_payload(4 + meta.size() + t.size(), [&] { Bytes s = bytes_of("CMST"); append(s, embedded(meta, t)); return s; }())},
      {"embedded in balanced", cm(MODE_BALANCED, FLAG_EMBEDDED_METADATA), {},
       cm_payload(4 + meta.size() + t.size(), [&] { Bytes s = bytes_of("CMST"); append(s, embedded(meta, t)); return s; }())},
      {"empty embedded metadata", fast(FLAG_EMBEDDED_METADATA), {}, zstd(embedded({}, HELLO))},
      {"flag without length: no block", flag_without_len, {}, zstd(HELLO)},
      {"zstd flag without block: no metadata", fast(FLAG_METADATA_ZSTD), {}, zstd(HELLO)},
      {"dictionary flag ignored in max", cm(MODE_MAX, FLAG_DICTIONARY | FLAG_BROTLI), {},
       cm_payload(5, [] { Bytes s = bytes_of("CMST"); append(s, HELLO); return s; }())},
  };
  // Each listed format decodes with plain zstd and no metadata.
  for (uint8_t format : {2, 4, 5, 6, 7, 8, 9, 10}) {
    HeaderSpec s = fast();
    s.format = format;
    cases.push_back({"format " + std::to_string(format), s, {}, zstd(HELLO)});
  }
  for (const Case& c : cases) {
    Bytes container = make_container(c.spec, HELLO, c.block, c.payload);
    Result<Bytes> r = decompress_container(container, hooks);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, HELLO) << c.name;
    append(container, as_span("trailing bytes"));
    Result<Bytes> again = decompress_container(container, hooks);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(*again, HELLO) << c.name;
  }
  // meta_len without FLAG_METADATA: the payload starts right after the header.
  HeaderSpec s = fast();
  Bytes c = make_container(s, HELLO, {}, zstd(HELLO));
  // Byte 28 is the low byte of meta_len; the flags stay 0.
  c[28] = 5;
  Result<Bytes> r = decompress_container(c, hooks);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, HELLO);
}

// ---------------------------------------------------------------------------
// Round trips of every flag combination that the compressor writes: the
// chosen candidate runs the real coder, every other one returns a payload too
// large to win.

CodecHooks forcing(const std::string& winner, const Bytes& metadata, const Bytes& input) {
  // Hooks not chosen by winner return a 65536-byte payload of zeros, so the chosen candidate comes
  // out smallest.
  CodecHooks h = fake_engine_and_transforms(metadata);
  const Bytes t = metadata.empty() ? input : reversed(input);
  // The raw candidates get the caller's buffer itself; T may equal it in content.
  const uint8_t* input_ptr = input.data();
  // M is the metadata, raw the caller's own buffer by address, T the transformed data, E any other
  // input.
  auto kind_of = [metadata, t, input_ptr](ByteSpan in) -> std::string {
    auto same = [&](const Bytes& b) { return std::equal(in.begin(), in.end(), b.begin(), b.end()); };
    if (!metadata.empty() && same(metadata)) return "M";
    if (in.data() == input_ptr) return "raw";
    if (same(t)) return "T";
    return "E";
  };
  const Bytes loser(1 << 16, 0);
  h.zstd_compress = [=](ByteSpan in, int32_t level) -> Result<Bytes> {
    const std::string tag = "zstd:" + kind_of(in);
    // zstd:M always runs the real coder, so the metadata block can be packed whichever candidate
    // wins.
    if (tag == winner || tag == "zstd:M") return zstd_compress_to_vec(in, level);
    return loser;
  };
  h.brotli_compress = [=](ByteSpan in, uint32_t quality, bool text) -> Result<Bytes> {
    const std::string what = kind_of(in);
    // Raw brotli is tagged without a quality; the others carry it, so brotli:T@10 and brotli:T@11
    // pick one quality.
    const std::string tag = what == "raw" ? "brotli:raw" : "brotli:" + what + "@" + std::to_string(quality);
    if (tag == winner) return qlv::brotli_compress(in, quality, text);
    return loser;
  };
  h.dictionary_compress = [=](ByteSpan in, int32_t, size_t) -> std::optional<Bytes> {
    // nullopt leaves no dictionary candidate unless "dict" is the winner.
    if (winner != "dict") return std::nullopt;
    Bytes p = bytes_of("D");
    append(p, in);
    return p;
  };
  return h;
}

TEST(DecompressDriver, EveryWrittenFlagCombinationRoundTrips) {
  Bytes input;
  while (input.size() < 9000) append(input, as_span("{\"id\": 12345, \"name\": \"row\"}\n"));
  const Bytes none;
  const Bytes raw_meta = bytes_of("ten bytes!");
  const Bytes packed_meta(300, 'a');
  struct Case {
    Mode mode;
    std::string winner;
    const Bytes* metadata;
    uint8_t flags;
  };
  // The winner and metadata size fix the expected flags. CM modes take no winner, since the fake
  // engine codes them, and the raw winners are written with no metadata flag although metadata
  // exists.
  const std::vector<Case> cases = {
      {MODE_MAX, "", &none, 0x00},           {MODE_MAX, "", &raw_meta, 0x01},
      {MODE_MAX, "", &packed_meta, 0x05},    {MODE_BALANCED, "", &none, 0x00},
      {MODE_BALANCED, "", &raw_meta, 0x01},  {MODE_BALANCED, "", &packed_meta, 0x05},
      {MODE_FAST, "zstd:T", &none, 0x00},    {MODE_FAST, "zstd:T", &raw_meta, 0x01},
      {MODE_FAST, "zstd:T", &packed_meta, 0x05},
      {MODE_FAST, "dict", &none, 0x02},      {MODE_FAST, "dict", &raw_meta, 0x03},
      {MODE_FAST, "dict", &packed_meta, 0x07},
      {MODE_FAST, "zstd:raw", &raw_meta, 0x00},
      {MODE_FAST, "brotli:raw", &raw_meta, 0x08},
      {MODE_FAST, "brotli:T@11", &none, 0x08},
      {MODE_FAST, "brotli:T@10", &raw_meta, 0x09},
      {MODE_FAST, "brotli:T@11", &packed_meta, 0x0D},
      {MODE_FAST, "brotli:E@11", &raw_meta, 0x18},
      {MODE_FAST, "brotli:E@10", &packed_meta, 0x18},
      {MODE_FAST, "zstd:E", &raw_meta, 0x10},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(mode_name(c.mode)) + " " + c.winner + " meta " +
                             std::to_string(c.metadata->size());
    CodecHooks h = forcing(c.winner, *c.metadata, input);
    Bytes out;
    ASSERT_TRUE(compress_into(input, c.mode, FORMAT_AUTO, std::nullopt, out, h).ok()) << name;
    Result<ContainerHeader> header = parse_container_header(out);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->flags, c.flags) << name;
    // meta_len is nonzero exactly when FLAG_METADATA is set.
    EXPECT_EQ(header->meta_len != 0, (c.flags & FLAG_METADATA) != 0) << name;
    // Decoding uses the same hooks, so the fake engine, transforms and dictionary coder undo what
    // they wrote.
    Result<Bytes> back = decompress_container(out, h);
    ASSERT_TRUE(back.ok()) << name << ": " << back.error().message;
    EXPECT_EQ(*back, input) << name;
  }
}

// ---------------------------------------------------------------------------
// Real round trips in mode "fast" with the default coders.

TEST(FastRoundTrip, SmallAndBinaryInputs) {
  // The fixed seed makes the 5000 random bytes the same on every run.
  std::mt19937 rng(7);
  Bytes binary(5000);
  for (uint8_t& b : binary) b = static_cast<uint8_t>(rng());
  Bytes eight_k;
  while (eight_k.size() < 8192) append(eight_k, as_span("{\"level\": \"info\", \"msg\": \"started\"}\n"));
  // Cut to exactly 8192 bytes, in the middle of a line.
  eight_k.resize(8192);
  // The empty input must round trip, although an empty payload is refused on reading.
  const std::vector<Bytes> inputs = {{}, {0x00}, {'{'}, binary, eight_k, bytes_of("  [1, 2]"), Bytes(100000, 0)};
  for (const Bytes& input : inputs) {
    Bytes out;
    ASSERT_TRUE(compress_into(input, MODE_FAST, FORMAT_AUTO, std::nullopt, out).ok()) << input.size();
    Result<Bytes> back = decompress_container(out);
    ASSERT_TRUE(back.ok()) << input.size() << ": " << back.error().message;
    EXPECT_EQ(*back, input) << input.size();
  }
}

// Real files compress below their size, keep their detected format in the
// header and come back unchanged, with the default and with a given level.
void expect_fast_round_trips(const std::vector<fs::path>& files) {
  ASSERT_FALSE(files.empty());
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    const Bytes input = read_file(path);
    ASSERT_FALSE(input.empty()) << name;
    // Once with the default level and once with level 1.
    for (std::optional<int32_t> level : {std::optional<int32_t>{}, std::optional<int32_t>{1}}) {
      Bytes out;
      ASSERT_TRUE(compress_into(input, MODE_FAST, FORMAT_AUTO, level, out).ok()) << name;
      EXPECT_LT(out.size(), input.size()) << name;
      Result<ContainerHeader> header = parse_container_header(out);
      ASSERT_TRUE(header.ok());
      // With FORMAT_AUTO the header stores the format detected from the input.
      EXPECT_EQ(header->format, detect_input_format(input)) << name;
      Result<Bytes> back = decompress_container(out);
      ASSERT_TRUE(back.ok()) << name << ": " << back.error().message;
      EXPECT_EQ(*back, input) << name;
    }
  }
}

TEST(FastRoundTrip, FixtureFiles) { expect_fast_round_trips(files_in(fixture_dir(), {".json", ".ndjson", ".txt"})); }

TEST(FastRoundTrip, CorpusFiles) {
  const Corpus corpus = find_corpus();
  // Without the corpus the test is skipped with its reason rather than failed.
  if (!corpus.found()) GTEST_SKIP() << corpus.skip_reason;
  std::vector<fs::path> files;
  for (const char* name : {"demo.json", "zeek-kerberos.ndjson", "iso_4217.json", "zeek-ssh.ndjson",
                           "github_events.json"}) {
    files.push_back(corpus.dir / name);
  }
  expect_fast_round_trips(files);
}

}  // namespace
}  // namespace qlv::test
