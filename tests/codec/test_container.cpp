// Container header, codes, CRC-32 and format detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/container.h"
#include "codec_test_util.h"

namespace qlv::test {
namespace {

// Each field gets a distinct value, so a field written at the wrong offset or swapped with another
// shows up in the byte comparison.
TEST(ContainerHeader, WriteThenParseKeepsEveryField) {
  ContainerHeader h;
  h.mode = MODE_BALANCED;
  h.format = FORMAT_NDJSON;
  h.flags = 0x1D;
  h.original_size = 0x0102030405060708ull;
  h.compressed_size = 0xF0E0D0C0B0A09080ull;
  h.crc32 = 0xDEADBEEF;
  h.meta_len = 0x11223344;
  Bytes out{0xAA};  // appended after what out already holds
  write_container_header(h, out);
  // Writing appends exactly HEADER_SIZE bytes after the one byte already held; the expected bytes
  // below count 33, so the header is 32 bytes long.
  ASSERT_EQ(out.size(), 1 + HEADER_SIZE);
  // By offset: four magic bytes, version 3, mode 1, format 3, the flags byte, then original_size,
  // compressed_size, crc32 and meta_len, each least significant byte first.
  const Bytes expected = {0xAA, 'Q',  'L',  'V',  0x03, 0x03, 0x01, 0x03, 0x1D, 0x08, 0x07,
                          0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x80, 0x90, 0xA0, 0xB0, 0xC0,
                          0xD0, 0xE0, 0xF0, 0xEF, 0xBE, 0xAD, 0xDE, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(out, expected);
  // subspan(1) drops the 0xAA prefix so parsing starts at the magic.
  Result<ContainerHeader> back = parse_container_header(ByteSpan(out).subspan(1));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->mode, h.mode);
  EXPECT_EQ(back->format, h.format);
  EXPECT_EQ(back->flags, h.flags);
  EXPECT_EQ(back->original_size, h.original_size);
  EXPECT_EQ(back->compressed_size, h.compressed_size);
  EXPECT_EQ(back->crc32, h.crc32);
  EXPECT_EQ(back->meta_len, h.meta_len);
}

// Each check in order: when several fields are wrong the first check wins.
TEST(ContainerHeader, ChecksRunInOrderWithTheirMessages) {
  struct Case {
    std::string name;
    Bytes data;
    ErrorKind kind;
    std::string message;
  };
  // with edits a default HeaderSpec, whose bytes parse cleanly, so each row fails only on the
  // fields its lambda changes.
  auto with = [](auto edit) {
    HeaderSpec h;
    edit(h);
    return header_bytes(h);
  };
  // Dropping the last byte of a valid header gives 31 bytes; the "31 bytes, bad magic" row shows
  // the length check runs before the magic is looked at.
  Bytes short_header = header_bytes({});
  short_header.pop_back();
  const std::vector<Case> cases = {
      {"empty", {}, ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"31 bytes", short_header, ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"31 bytes, bad magic", Bytes(31, 0), ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"magic byte 0", with([](HeaderSpec& h) { h.magic[0] = 'q'; }), ErrorKind::InvalidData, "not a .qlv file"},
      {"magic byte 3", with([](HeaderSpec& h) { h.magic[3] = 0x02; }), ErrorKind::InvalidData,
       "not a .qlv file"},
      {"magic before version", with([](HeaderSpec& h) { h.magic[1] = 0; h.version = 9; }),
       ErrorKind::InvalidData, "not a .qlv file"},
      {"version 2", with([](HeaderSpec& h) { h.version = 2; }), ErrorKind::InvalidData,
       "unsupported .qlv version: 2 (expected 3)"},
      {"version 255", with([](HeaderSpec& h) { h.version = 255; }), ErrorKind::InvalidData,
       "unsupported .qlv version: 255 (expected 3)"},
      {"version before mode", with([](HeaderSpec& h) { h.version = 4; h.mode = 7; }), ErrorKind::InvalidData,
       "unsupported .qlv version: 4 (expected 3)"},
      {"mode 3", with([](HeaderSpec& h) { h.mode = 3; }), ErrorKind::InvalidData, "unknown mode: 3"},
      {"mode 255", with([](HeaderSpec& h) { h.mode = 255; }), ErrorKind::InvalidData, "unknown mode: 255"},
      {"mode before format", with([](HeaderSpec& h) { h.mode = 3; h.format = 11; }), ErrorKind::InvalidData,
       "unknown mode: 3"},
      {"format 11", with([](HeaderSpec& h) { h.format = 11; }), ErrorKind::InvalidData, "unknown format: 11"},
      {"format 200", with([](HeaderSpec& h) { h.format = 200; }), ErrorKind::InvalidData,
       "unknown format: 200"},
  };
  // Each row's name is streamed into the failure output so a failing row can be told apart.
  for (const Case& c : cases) {
    EXPECT_TRUE(fails_with(parse_container_header(c.data), c.kind, c.message)) << c.name;
  }
}

// Modes 0 to 2 and formats 0 to 10 all parse, and parsing puts no limit on flags, sizes or
// meta_len: all-ones values pass.
TEST(ContainerHeader, AcceptsEveryStoredModeAndFormatAndAnyFlagsOrSizes) {
  for (uint8_t mode = 0; mode <= 2; ++mode) {
    for (uint8_t format = 0; format <= 10; ++format) {
      HeaderSpec h;
      h.mode = mode;
      h.format = format;
      h.flags = 0xFF;
      h.original_size = UINT64_MAX;
      h.compressed_size = UINT64_MAX;
      h.meta_len = UINT32_MAX;
      Result<ContainerHeader> r = parse_container_header(header_bytes(h));
      ASSERT_TRUE(r.ok()) << int(mode) << " " << int(format);
      EXPECT_EQ(r->mode, mode);
      EXPECT_EQ(r->format, format);
      EXPECT_EQ(r->flags, 0xFF);
    }
  }
}

// block_len is meta_len only when FLAG_METADATA is set; the zstd and embedded flags alone leave it
// 0 even with meta_len 5.
TEST(ContainerHeader, BlockLengthOnlyWithTheMetadataFlag) {
  ContainerHeader h;
  h.meta_len = 5;
  EXPECT_EQ(h.block_len(), 0u);
  h.flags = FLAG_METADATA_ZSTD | FLAG_EMBEDDED_METADATA;
  EXPECT_EQ(h.block_len(), 0u);
  h.flags = FLAG_METADATA;
  EXPECT_EQ(h.block_len(), 5u);
}

TEST(ContainerCodes, FormatFromByteAndNames) {
  // Codes run from 0 to 10 in this order of names, and the accepted Format equals its byte.
  const std::vector<std::string> formats = {"generic", "json", "markdown",   "ndjson", "csv", "code",
                                            "log",     "logfmt", "prometheus", "yaml", "xml"};
  for (uint8_t code = 0; code < formats.size(); ++code) {
    Result<Format> f = format_from_byte(code);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, code);
    EXPECT_EQ(format_name(code), formats[code]);
  }
  // The first code past the table, 11, and the top byte value, 255, both fail with the code in the
  // message.
  EXPECT_TRUE(fails_with(format_from_byte(11), ErrorKind::InvalidData, "unknown format: 11"));
  EXPECT_TRUE(fails_with(format_from_byte(255), ErrorKind::InvalidData, "unknown format: 255"));
  EXPECT_EQ(mode_name(MODE_MAX), "max");
  EXPECT_EQ(mode_name(MODE_BALANCED), "balanced");
  EXPECT_EQ(mode_name(MODE_FAST), "fast");
}

// 0xCBF43926 for "123456789" is the standard CRC-32 check value; the empty input gives 0.
TEST(ContainerCodes, Crc32IsTheStandardReflectedCrc) {
  EXPECT_EQ(crc32_of({}), 0u);
  EXPECT_EQ(crc32_of(as_span("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_of(as_span("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

// Detection skips space, \t, \r, \n and \f but not \v; a first byte other than '{' or '[' gives
// generic. NDJSON needs more than 80% of non-blank lines to start with '{' after leading
// whitespace: 4 of 5 is exactly 0.8 and stays JSON, while 5 of 6 passes. A single object line
// stays JSON, and a pretty printed object has only 1 of 4 lines opening with a brace.
TEST(FormatDetection, Table) {
  struct Case {
    std::string name;
    std::string input;
    Format expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", FORMAT_GENERIC},
      {"whitespace only", "  \n\n \t\r\f", FORMAT_GENERIC},
      {"vertical tab is not whitespace", "\x0b{\"a\":1}", FORMAT_GENERIC},
      {"plain text", "hello {", FORMAT_GENERIC},
      {"number", "42", FORMAT_GENERIC},
      {"array after spaces", "  [1, 2]", FORMAT_JSON},
      {"one object and a line feed", "{\"a\":1}\n", FORMAT_JSON},
      {"one object", "{\"a\":1}", FORMAT_JSON},
      {"two object lines", "{\"a\":1}\n{\"a\":2}", FORMAT_NDJSON},
      {"four of five is not above 0.8", "{}\n{}\n{}\n{}\n5", FORMAT_JSON},
      {"five of six", "{}\n{}\n{}\n{}\n{}\n6", FORMAT_NDJSON},
      {"blank lines count nowhere", "{}\n\n   \n\t\r\n{}\n", FORMAT_NDJSON},
      {"indented brace counts", "{}\n  {\n\t{}", FORMAT_NDJSON},
      {"array line then four objects", "[\n{}\n{}\n{}\n{}", FORMAT_JSON},
      {"pretty printed object", "{\n  \"a\": 1,\n  \"b\": 2\n}\n", FORMAT_JSON},
      {"form feed skipped", "\f{}\n\f{}", FORMAT_NDJSON},
      {"CRLF lines", "{}\r\n{}\r\n", FORMAT_NDJSON},
      {"leading blank lines", "\n\n{}\n{}", FORMAT_NDJSON},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_input_format(as_span(c.input)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qlv::test
