// Writes starting inputs for a fuzz target into a folder.
//
//   make_seeds TARGET OUT_DIR [SAMPLE_FILE...]
//
// For decompress_container (mode "fast") and decompress_container_cm and
// decompress_container_cm_full (modes "max" and "balanced", coded with the
// engine table sizes of their target): compresses built-in samples and the given files in
// those modes, keeps the two smallest containers of each (mode, flags)
// combination the compressor produced, and checks that each decodes back to
// its input. Combinations the compressor did not produce for these samples
// (or cannot produce yet) get hand-made containers, so that the fuzzer starts
// inside every payload decoder and every metadata placement.
//
// For the inverse-walk target (reverse_transforms): the transformed
// samples with their record lists.
#include <brotli/encode.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/container.h"
#include "codec/dict_payload.h"
#include "container_fuzzing.h"
#include "format/pipeline.h"
#include "util/bytes.h"

namespace fs = std::filesystem;
using qlv::Bytes;

namespace {

struct Sample {
  std::string name;
  Bytes data;
};

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string uuid_for(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", i * 2654435761u, i & 0xffff, i % 4096, (i * 7) % 4096,
                i * 40503);
  return buf;
}

// Rows with one key layout and typed values: integers, timestamps, booleans,
// UUIDs, an enumeration, free text and a nested object.
std::string typed_ndjson(int rows) {
  static const char* levels[] = {"info", "warn", "error", "debug"};
  std::string out;
  for (int i = 0; i < rows; ++i) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"id\":%d,\"ts\":\"2024-03-%02dT%02d:%02d:%02d.%03dZ\",\"ok\":%s,\"uuid\":\"%s\",\"level\":\"%s\","
                  "\"msg\":\"request %d served from cache node %d\",\"geo\":{\"lat\":%d.%04d,\"lon\":-%d.%04d}}\n",
                  1000 + i * 3, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000, (i % 3) ? "true" : "false",
                  uuid_for(i).c_str(), levels[i % 4], i, i % 7, 40 + i % 10, i * 13 % 10000, 70 + i % 5,
                  i * 31 % 10000);
    out += line;
  }
  return out;
}

// Two layouts and a few lines that fit no group.
std::string mixed_ndjson(int rows) {
  std::string out;
  for (int i = 0; i < rows; ++i) {
    if (i % 10 == 9) {
      out += "[" + std::to_string(i) + ",\"odd line\"]\n";
    } else if (i % 2) {
      out += "{\"user\":\"u" + std::to_string(i % 17) + "\",\"action\":\"login\",\"count\":" + std::to_string(i) + "}\n";
    } else {
      out += "{\"host\":\"h" + std::to_string(i % 5) + ".example\",\"bytes\":" + std::to_string(i * 977) +
             ",\"tags\":[\"a\",\"b\"]}\n";
    }
  }
  return out;
}

// A pretty-printed object holding an array of objects with nested objects.
std::string json_array_document(int rows) {
  std::string out = "{\n  \"source\": \"seed\",\n  \"items\": [\n";
  for (int i = 0; i < rows; ++i) {
    out += "    {\"name\": \"item" + std::to_string(i) + "\", \"price\": " + std::to_string(i * 3 % 100) + "." +
           std::to_string(i % 10) + ", \"stock\": {\"warehouse\": \"w" + std::to_string(i % 3) +
           "\", \"count\": " + std::to_string(i * 11 % 500) + "}}";
    out += (i + 1 < rows) ? ",\n" : "\n";
  }
  return out + "  ]\n}\n";
}

// Repeated keys without any array of objects: only the key dictionary applies.
std::string keyed_objects(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += "\"k" + std::to_string(i) + "\":{\"description\":\"entry " + std::to_string(i) +
           "\",\"enabled\":true,\"priority\":" + std::to_string(i % 9) + "}";
  }
  return out + "}";
}

std::vector<Sample> builtin_samples() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "plain text line " + std::to_string(i % 13) + " with nothing structured\n";
  return {
      {"empty", {}},
      {"tiny_object", to_bytes("{}")},
      {"tiny_array", to_bytes("[1,2,3]")},
      {"text", to_bytes(text)},
      {"typed_ndjson_small", to_bytes(typed_ndjson(12))},
      {"typed_ndjson_large", to_bytes(typed_ndjson(3000))},
      {"mixed_ndjson", to_bytes(mixed_ndjson(300))},
      {"json_array_small", to_bytes(json_array_document(20))},
      {"json_array", to_bytes(json_array_document(150))},
      {"keyed_objects", to_bytes(keyed_objects(40))},
      // Short enough for the engine targets, which skip long outputs.
      {"text_tiny", to_bytes("plain text line with nothing structured\n")},
      {"typed_ndjson_tiny", to_bytes(typed_ndjson(1))},
      {"typed_ndjson_two", to_bytes(typed_ndjson(2))},
      {"mixed_ndjson_tiny", to_bytes(mixed_ndjson(3))},
      {"json_array_tiny", to_bytes(json_array_document(2))},
      {"keyed_objects_tiny", to_bytes(keyed_objects(2))},
  };
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A container around a payload made here, for combinations not reached otherwise.
Bytes hand_made_container(uint8_t mode, uint8_t format, uint8_t flags, const Bytes& original, const Bytes& block,
                          const Bytes& payload) {
  qlv::ContainerHeader header;
  header.mode = mode;
  header.format = format;
  header.flags = flags;
  header.original_size = original.size();
  header.compressed_size = payload.size();
  header.crc32 = qlv::crc32_of(original);
  header.meta_len = static_cast<uint32_t>(block.size());
  Bytes out;
  qlv::write_container_header(header, out);
  qlv::append(out, block);
  qlv::append(out, payload);
  return out;
}

Bytes zstd_frame(const Bytes& data, int level = 3) {
  Bytes out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

Bytes brotli_stream(const Bytes& data) {
  size_t n = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  Bytes out(n);
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, data.size(), data.data(), &n, out.data())) return {};
  out.resize(n);
  return out;
}

using Combination = std::pair<uint8_t, uint8_t>;  // mode, flags

// Mode "fast" keeps only the smallest candidate, so most metadata placements
// are rarely written for small samples. These containers put the transformed
// sample in each of them: a raw or zstd-compressed block with a zstd, brotli or
// dictionary payload, and the metadata embedded in a zstd or brotli payload;
// plus a dictionary payload of the untransformed sample.
std::vector<std::pair<Combination, Bytes>> fast_placements(const Bytes& original) {
  const qlv::Format format = qlv::detect_input_format(original);
  // The reader undoes whatever records it finds, whatever the mode: records of
  // mode "max" (the key dictionary) stand in when "fast" applies none.
  qlv::TransformedData t = qlv::apply_transforms(original, format, qlv::MODE_FAST);
  if (t.records.empty()) t = qlv::apply_transforms(original, format, qlv::MODE_MAX);
  std::vector<std::pair<Combination, Bytes>> out;
  if (std::optional<Bytes> dict = qlv::compress_with_dictionary(original, 3, SIZE_MAX)) {
    uint8_t flags = qlv::FLAG_DICTIONARY;
    out.push_back({{qlv::MODE_FAST, flags}, hand_made_container(qlv::MODE_FAST, format, flags, original, {}, *dict)});
  }
  if (t.records.empty()) return out;
  const Bytes meta = qlv::serialize_transform_records(t.records);
  const Bytes packed_meta = zstd_frame(meta, 19);
  Bytes embedded;
  qlv::put_u32(embedded, static_cast<uint32_t>(meta.size()));
  qlv::append(embedded, meta);
  qlv::append(embedded, t.data);

  const uint8_t raw_block = qlv::FLAG_METADATA;
  const uint8_t zstd_block = qlv::FLAG_METADATA | qlv::FLAG_METADATA_ZSTD;
  std::vector<std::pair<uint8_t, Bytes>> payloads = {
      {0x00, zstd_frame(t.data)},
      {qlv::FLAG_BROTLI, brotli_stream(t.data)},
  };
  if (std::optional<Bytes> dict = qlv::compress_with_dictionary(t.data, 3, SIZE_MAX)) {
    payloads.push_back({qlv::FLAG_DICTIONARY, *dict});
  }
  for (const auto& [payload_flag, payload] : payloads) {
    for (uint8_t block_flags : {raw_block, zstd_block}) {
      const Bytes& block = (block_flags & qlv::FLAG_METADATA_ZSTD) ? packed_meta : meta;
      uint8_t flags = payload_flag | block_flags;
      out.push_back({{qlv::MODE_FAST, flags}, hand_made_container(qlv::MODE_FAST, format, flags, original, block, payload)});
    }
  }
  for (uint8_t payload_flag : {uint8_t{0x00}, qlv::FLAG_BROTLI}) {
    uint8_t flags = payload_flag | qlv::FLAG_EMBEDDED_METADATA;
    Bytes payload = payload_flag ? brotli_stream(embedded) : zstd_frame(embedded);
    out.push_back({{qlv::MODE_FAST, flags}, hand_made_container(qlv::MODE_FAST, format, flags, original, {}, payload)});
  }
  return out;
}

int seed_containers(const fs::path& out_dir, const std::vector<Sample>& samples, const std::vector<qlv::Mode>& modes,
                    const qlv::CodecHooks& hooks = qlv::default_codec_hooks()) {
  auto wanted = [&](uint8_t mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); };
  // Context-mixing modes code about 100 KB/s; small samples suffice there.
  constexpr size_t CM_SAMPLE_MAX = 4096;
  constexpr size_t KEEP_PER_COMBINATION = 2;
  const qlv::Format formats[] = {qlv::FORMAT_AUTO, qlv::FORMAT_GENERIC};

  std::map<Combination, std::vector<Bytes>> found;
  int round_trip_failures = 0;
  int compress_failures = 0;
  for (const Sample& sample : samples) {
    for (qlv::Mode mode : modes) {
      if (mode != qlv::MODE_FAST && sample.data.size() > CM_SAMPLE_MAX) continue;
      for (qlv::Format format : formats) {
        Bytes container;
        qlv::Status status = qlv::compress_into(sample.data, mode, format, std::nullopt, container, hooks);
        if (!status.ok()) {
          ++compress_failures;
          continue;
        }
        qlv::Result<Bytes> back = qlv::decompress_container(container, hooks);
        if (!back.ok() || back.value() != sample.data) {
          std::fprintf(stderr, "make_seeds: round trip FAILED for %s (mode %d, format %d): %s\n", sample.name.c_str(),
                       mode, format, back.ok() ? "different bytes" : back.error().message.c_str());
          ++round_trip_failures;
          continue;
        }
        if (container.size() < qlv::HEADER_SIZE) continue;
        // The engine targets skip containers whose output is too long to decode quickly.
        std::optional<uint64_t> n = qlv_fuzz::cm_output_length(container);
        if (n && *n > qlv_fuzz::max_engine_output(mode)) continue;
        std::vector<Bytes>& same = found[{container[5], container[7]}];
        if (std::find(same.begin(), same.end(), container) == same.end()) same.push_back(std::move(container));
      }
    }
  }

  // Hand-made containers for what the compressor did not reach.
  const Bytes small = to_bytes("{\"a\":1,\"b\":[true,null,\"x\"]}");
  const Bytes empty_cm_payload(12, 0);  // n = 0, then a 4-byte coder flush
  std::vector<std::pair<Combination, Bytes>> fallbacks = {
      {{qlv::MODE_FAST, 0x00}, hand_made_container(qlv::MODE_FAST, qlv::FORMAT_JSON, 0x00, small, {}, zstd_frame(small))},
      {{qlv::MODE_FAST, qlv::FLAG_BROTLI},
       hand_made_container(qlv::MODE_FAST, qlv::FORMAT_JSON, qlv::FLAG_BROTLI, small, {}, brotli_stream(small))},
      {{qlv::MODE_MAX, 0x00}, hand_made_container(qlv::MODE_MAX, qlv::FORMAT_GENERIC, 0x00, {}, {}, empty_cm_payload)},
      {{qlv::MODE_BALANCED, 0x00},
       hand_made_container(qlv::MODE_BALANCED, qlv::FORMAT_GENERIC, 0x00, {}, {}, empty_cm_payload)},
  };
  // The dictionary needs at least five samples: the large sample gives them.
  for (const char* name : {"typed_ndjson_small", "typed_ndjson_large", "keyed_objects"}) {
    if (!wanted(qlv::MODE_FAST)) break;
    auto sample = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.name == name; });
    if (sample == samples.end()) continue;
    for (auto& placement : fast_placements(sample->data)) {
      qlv::Result<Bytes> back = qlv::decompress_container(placement.second);
      if (!back.ok() || back.value() != sample->data) {
        std::fprintf(stderr, "make_seeds: hand-made container (flags 0x%02X) of %s does not decode: %s\n",
                     placement.first.second, name, back.ok() ? "different bytes" : back.error().message.c_str());
        ++round_trip_failures;
      }
      fallbacks.push_back(std::move(placement));
    }
  }
  // The engine modes' zstd-compressed metadata block only comes with metadata
  // too long for the short samples those targets decode: compress the block
  // of their smallest plain-block container instead.
  for (qlv::Mode mode : {qlv::MODE_MAX, qlv::MODE_BALANCED}) {
    const std::vector<Bytes>& plain = found[{mode, qlv::FLAG_METADATA}];
    if (!wanted(mode) || plain.empty()) continue;
    qlv::Result<qlv::ContainerView> view = qlv::locate_container_parts(plain.front());
    if (!view) continue;
    qlv::ContainerHeader header = view->header;
    header.flags |= qlv::FLAG_METADATA_ZSTD;
    const Bytes packed = zstd_frame(Bytes(view->metadata_block.begin(), view->metadata_block.end()), 19);
    header.meta_len = static_cast<uint32_t>(packed.size());
    Bytes container;
    qlv::write_container_header(header, container);
    qlv::append(container, packed);
    qlv::append(container, view->payload);
    fallbacks.push_back({{mode, header.flags}, std::move(container)});
  }
  for (const auto& [combination, container] : fallbacks) {
    if (!wanted(combination.first)) continue;
    if (found[combination].size() < KEEP_PER_COMBINATION) found[combination].push_back(container);
  }

  fs::create_directories(out_dir);
  size_t written = 0;
  for (auto& [combination, containers] : found) {
    std::sort(containers.begin(), containers.end(),
              [](const Bytes& a, const Bytes& b) { return a.size() < b.size(); });
    containers.resize(std::min(containers.size(), KEEP_PER_COMBINATION));
    std::printf("mode %u flags 0x%02X: %zu seed(s)\n", combination.first, combination.second, containers.size());
    for (size_t i = 0; i < containers.size(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "seed-mode%u-flags%02X-%zu.qlv", combination.first, combination.second, i);
      std::ofstream(out_dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(containers[i].data()), static_cast<std::streamsize>(containers[i].size()));
      ++written;
    }
  }
  std::printf("make_seeds: %zu seeds in %s (%d compress calls refused, %d round-trip failures)\n", written,
              out_dir.c_str(), compress_failures, round_trip_failures);
  return round_trip_failures ? 1 : 0;
}

// Inputs of the inverse-walk target: u16 announced original size, u32 data
// length, the transformed data, then the serialised record list; one per
// sample and mode whose transforms applied.
int seed_reverse_transforms(const fs::path& out_dir, const std::vector<Sample>& samples) {
  fs::create_directories(out_dir);
  size_t written = 0;
  for (const Sample& sample : samples) {
    if (sample.data.size() > UINT16_MAX) continue;
    const qlv::Format format = qlv::detect_input_format(sample.data);
    for (qlv::Mode mode : {qlv::MODE_FAST, qlv::MODE_MAX}) {
      qlv::TransformedData t = qlv::apply_transforms(sample.data, format, mode);
      if (t.records.empty()) continue;
      Bytes input;
      qlv::put_u16(input, static_cast<uint16_t>(sample.data.size()));
      qlv::put_u32(input, static_cast<uint32_t>(t.data.size()));
      qlv::append(input, t.data);
      qlv::append(input, qlv::serialize_transform_records(t.records));
      fs::path name = out_dir / ("seed-" + sample.name + "-mode" + std::to_string(mode));
      std::ofstream(name, std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
      ++written;
    }
  }
  std::printf("make_seeds: %zu seeds in %s\n", written, out_dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_seeds TARGET OUT_DIR [SAMPLE_FILE...]\n");
    return 2;
  }
  std::string target = argv[1];
  fs::path out_dir = argv[2];
  std::vector<Sample> samples = builtin_samples();
  for (int i = 3; i < argc; ++i) samples.push_back({fs::path(argv[i]).filename().string(), read_file(argv[i])});

  if (target == "decompress_container") return seed_containers(out_dir, samples, {qlv::MODE_FAST});
  if (target == "decompress_container_cm") {
    return seed_containers(out_dir, samples, {qlv::MODE_MAX, qlv::MODE_BALANCED}, qlv_fuzz::small_engine_hooks());
  }
  if (target == "decompress_container_cm_full") {
    return seed_containers(out_dir, samples, {qlv::MODE_MAX, qlv::MODE_BALANCED});
  }
  if (target == "reverse_transforms") {
    return seed_reverse_transforms(out_dir, samples);
  }
  std::printf("make_seeds: no seed writer for %s; the fuzzer starts from its corpus folder\n", target.c_str());
  return 0;
}
