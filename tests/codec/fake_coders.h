// Fake coders for driving the compressor through its hooks: every candidate's
// payload size is set by the test, every call is logged, and each payload is
// filled with its candidate's tag so that the winner can be read back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec_test_util.h"

namespace qlv::test {

// Tags in the order in which the candidates are evaluated.
inline const std::vector<std::string> CANDIDATE_TAGS = {
    "",           "zstd:T",      "dict",        "zstd:raw",    "brotli:raw", "brotli:T@11", "brotli:T@10",
    "brotli:T@9", "brotli:E@11", "brotli:E@10", "brotli:E@9", "zstd:E",     "zstd:M"};

inline uint8_t tag_of(const std::string& name) {
  for (size_t i = 0; i < CANDIDATE_TAGS.size(); ++i) {
    if (CANDIDATE_TAGS[i] == name) return static_cast<uint8_t>(i);
  }
  ADD_FAILURE() << "no tag " << name;
  return 0;
}

struct FakeCoders {
  Bytes transformed;  // T returned by the transforms
  Bytes metadata;     // M; empty means no records
  std::map<std::string, long> sizes;  // payload size per candidate tag; -1 fails
  long default_size = 1000;
  std::vector<std::string> calls;  // "zstd:T@19", "brotli:raw@11 text", "dict@19 beat 1000", ...

  long size_for(const std::string& tag) const {
    auto it = sizes.find(tag);
    return it == sizes.end() ? default_size : it->second;
  }

  Result<Bytes> produce(const std::string& tag, ErrorKind kind) {
    const long size = size_for(tag);
    if (size < 0) return CodecError{kind, "fake failure of " + tag};
    return Bytes(static_cast<size_t>(size), tag_of(tag));
  }

  std::string kind_of(ByteSpan in, ByteSpan input) const {
    auto same = [](ByteSpan a, ByteSpan b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); };
    if (!metadata.empty() && same(in, metadata)) return "M";
    if (same(in, transformed)) return "T";
    if (same(in, input)) return "raw";
    return "E";
  }

  // Hooks over the given input; the input must differ from T and from M.
  CodecHooks hooks(ByteSpan input) {
    CodecHooks h = default_codec_hooks();
    Bytes input_copy(input.begin(), input.end());
    h.apply_transforms = [this](ByteSpan, Format, Mode) {
      TransformedData out{transformed, {}};
      if (!metadata.empty()) out.records.push_back({0x63, metadata});
      return out;
    };
    h.serialize_records = [](const TransformRecords& r) { return r.at(0).metadata; };
    h.zstd_compress = [this, input_copy](ByteSpan in, int32_t level) {
      const std::string tag = "zstd:" + kind_of(in, input_copy);
      calls.push_back(tag + "@" + std::to_string(level));
      return produce(tag, ErrorKind::Other);
    };
    h.dictionary_compress = [this](ByteSpan, int32_t level, size_t beat) -> std::optional<Bytes> {
      calls.push_back("dict@" + std::to_string(level) + " beat " + std::to_string(beat));
      // Like the real one, offers only a payload strictly shorter than beat.
      Result<Bytes> r = produce("dict", ErrorKind::Other);
      if (!r || r->size() >= beat) return std::nullopt;
      return *r;
    };
    h.brotli_compress = [this, input_copy](ByteSpan in, uint32_t quality, bool text) {
      const std::string what = kind_of(in, input_copy);
      const std::string tag = what == "raw" ? "brotli:raw" : "brotli:" + what + "@" + std::to_string(quality);
      calls.push_back("brotli:" + what + "@" + std::to_string(quality) + (text ? " text" : ""));
      return produce(tag, ErrorKind::UnexpectedEof);
    };
    return h;
  }
};

}  // namespace qlv::test
