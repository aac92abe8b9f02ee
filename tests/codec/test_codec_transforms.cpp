// The transforms as the codec applies them: which records a container
// carries for a given input and mode, and that it restores the input.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "codec/codec.h"
#include "format/pipeline.h"

namespace qlv {
namespace {

// JSON with many repeated keys but no array of objects: no columnar form
// applies, so only the key dictionary can shorten it.
Bytes object_of_objects() {
  std::string text = "{\"accounts\": {";
  for (int i = 0; i < 200; ++i) {
    if (i) text += ", ";
    text += "\"user" + std::to_string(i) + "\": {\"display_name\": \"n" + std::to_string(i * 7) +
            "\", \"registration_time\": " + std::to_string(1000 + i) + ", \"notification_settings\": null}";
  }
  text += "}}";
  return Bytes(text.begin(), text.end());
}

std::vector<uint8_t> record_kinds(const ContainerParts& parts) {
  Bytes metadata = parts.metadata_block;
  if (parts.header.flags & FLAG_METADATA_ZSTD) {
    Bytes plain(1 << 20);
    size_t n = ZSTD_decompress(plain.data(), plain.size(), metadata.data(), metadata.size());
    EXPECT_FALSE(ZSTD_isError(n));
    plain.resize(n);
    metadata = plain;
  }
  std::vector<uint8_t> kinds;
  if (metadata.empty()) return kinds;
  Result<TransformRecords> records = parse_transform_records(metadata);
  EXPECT_TRUE(records.ok());
  for (const TransformRecord& r : *records) kinds.push_back(r.kind);
  return kinds;
}

struct KeyDictionaryCase {
  const char* name;
  Mode mode;
  std::vector<uint8_t> kinds;
};

TEST(CodecTransforms, KeyDictionaryOnlyInTheContextMixingModes) {
  const Bytes input = object_of_objects();
  const std::vector<KeyDictionaryCase> cases = {
      {"max", MODE_MAX, {TRANSFORM_KEY_DICTIONARY}},
      {"balanced", MODE_BALANCED, {TRANSFORM_KEY_DICTIONARY}},
      {"fast", MODE_FAST, {}},
  };
  for (const KeyDictionaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ContainerParts> parts = build_container(input, c.mode, FORMAT_AUTO, std::nullopt);
    ASSERT_TRUE(parts.ok()) << parts.error().message;
    EXPECT_EQ(parts->header.format, FORMAT_JSON);
    EXPECT_EQ(record_kinds(*parts), c.kinds);
    Bytes container;
    ASSERT_TRUE(compress_into(input, c.mode, FORMAT_AUTO, std::nullopt, container).ok());
    Result<Bytes> restored = decompress_container(container);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_EQ(*restored, input);
  }
}

}  // namespace
}  // namespace qlv
