/*
 * Builds and reads .qlv containers. Compression resolves the format, runs the transforms,
 * serializes their records as metadata, then picks a payload. Mode "fast" keeps the smallest of
 * several zstd, dictionary and brotli candidates; the other modes store a length-prefixed CM
 * stream. Decompression splits a container into header, metadata block and payload, decodes the
 * payload by mode and flags, recovers the metadata, undoes the transforms and checks CRC-32 and
 * size. Every coder and transform is reached through CodecHooks, so tests can replace single
 * steps.
 */
#include "codec/codec.h"

#include <cstdio>
#include <string>
#include <utility>

#include "codec/brotli_coder.h"
#include "codec/dict_payload.h"
#include "codec/zstd_coder.h"
#include "util/reader.h"

namespace qlv {

const CodecHooks& default_codec_hooks() {
  // A function-local static is built once, on the first call, even with concurrent callers; the
  // returned reference stays valid for the rest of the program.
  static const CodecHooks hooks = [] {
    CodecHooks h;
    h.apply_transforms = apply_transforms;
    h.serialize_records = serialize_transform_records;
    // A parse failure in the metadata is returned as it is; otherwise the transforms are reversed
    // with an output budget derived from the header's original size.
    h.undo_transforms = [](ByteSpan metadata, ByteSpan data, uint64_t original_size) -> Result<Bytes> {
      Result<TransformRecords> records = parse_transform_records(metadata);
      if (!records) return records.take_error();
      return reverse_transforms(data, *records, reverse_output_budget(original_size));
    };
    h.zstd_compress = zstd_compress_to_vec;
    h.dictionary_compress = compress_with_dictionary;
    h.dictionary_decompress = decompress_dictionary_payload;
    h.brotli_compress = brotli_compress;
    h.cm_compress = [](ByteSpan input, CmMode mode) { return cm_compress(input, mode); };
    h.cm_decompress = [](ByteSpan stream, uint64_t n, CmMode mode) { return cm_decompress(stream, n, mode); };
    return h;
  }();
  return hooks;
}

// A caller's level always wins. Otherwise, for example, 2,000,000 bytes is above LARGE_INPUT
// (1,048,576) but not above HUGE_INPUT, so it gets 13.
int32_t default_zstd_level(uint64_t size, std::optional<int32_t> level) {
  if (level) return *level;
  if (size <= LARGE_INPUT) return 19;
  if (size <= HUGE_INPUT) return 13;
  return 9;
}

// The bound is inclusive: exactly 1,048,576 bytes still gets both 11 and 10.
std::vector<uint32_t> brotli_qualities(uint64_t size) {
  if (size <= LARGE_INPUT) return {11, 10};
  return {9};
}

// ---------------------------------------------------------------------------
// Compression

namespace {

// The engine's mode for a container's mode code, "max" or "balanced".
CmMode cm_mode_of(uint8_t mode) { return mode == MODE_MAX ? CmMode::Max : CmMode::Balanced; }

// The metadata block as it would be stored: the metadata itself, or its zstd
// frame when that is strictly shorter. Empty metadata gives no block.
struct MetadataBlock {
  Bytes bytes;
  bool compressed = false;
};

// Only metadata longer than METADATA_INLINE_MAX (64) is tried. For example, 200 bytes packing to
// 150 is stored compressed, while packing to 200 or failing keeps the raw bytes. Empty metadata
// stays empty.
MetadataBlock make_metadata_block(Bytes metadata, const CodecHooks& hooks) {
  if (metadata.size() > METADATA_INLINE_MAX) {
    Result<Bytes> packed = hooks.zstd_compress(metadata, METADATA_ZSTD_LEVEL);
    if (packed && packed->size() < metadata.size()) return {std::move(*packed), true};
  }
  return {std::move(metadata), false};
}

uint8_t block_flags(const MetadataBlock& block) {
  // An empty block sets no flag, so the decoder sees no metadata at all.
  if (block.bytes.empty()) return 0;
  return block.compressed ? FLAG_METADATA | FLAG_METADATA_ZSTD : FLAG_METADATA;
}

// Where the transform metadata goes with a candidate payload.
enum class Placement { Block, Dropped, Embedded };

// The running best of the fast-mode candidates: a candidate replaces it only
// when its total is strictly smaller, so on equal totals the earlier stays.
class BestCandidate {
 public:
  // Every total includes HEADER_SIZE, so totals compare alike. For example, payload 100 plus block
  // 20 beats a later payload of 121 with no metadata, while a later payload of 120 ties and is not
  // taken.
  void offer(Bytes payload, uint8_t flags, Placement placement, uint64_t metadata_len) {
    const uint64_t total = payload.size() + metadata_len + HEADER_SIZE;
    // The first offer is always accepted, whatever its size.
    if (have_ && total >= total_) return;
    have_ = true;
    total_ = total;
    payload_ = std::move(payload);
    flags_ = flags;
    placement_ = placement;
  }
  Bytes& payload() { return payload_; }
  uint8_t flags() const { return flags_; }
  Placement placement() const { return placement_; }

 private:
  bool have_ = false;
  uint64_t total_ = 0;
  Bytes payload_;
  uint8_t flags_ = 0;
  Placement placement_ = Placement::Dropped;
};

// Mode "fast": the candidates in their fixed order. With transformed false
// only the encodings of the original input are tried.
Status fast_payload(ByteSpan input, ByteSpan transformed_data, Bytes metadata, bool transformed,
                    std::optional<int32_t> level, const CodecHooks& hooks, ContainerParts& parts) {
  BestCandidate best;
  // The block stays empty unless transformed data is used, so later Block offers then count no
  // metadata.
  MetadataBlock block;

  if (transformed) {
    const int32_t level_t = default_zstd_level(transformed_data.size(), level);
    Result<Bytes> zstd_t = hooks.zstd_compress(transformed_data, level_t);
    if (!zstd_t) return zstd_t.take_error();
    Bytes payload = std::move(*zstd_t);
    uint8_t flags = 0;
    // The dictionary coder is told the plain zstd size to beat; nullopt keeps the plain frame and
    // no flag.
    if (transformed_data.size() >= DICTIONARY_MIN_INPUT) {
      std::optional<Bytes> dict = hooks.dictionary_compress(transformed_data, level_t, payload.size());
      if (dict) {
        payload = std::move(*dict);
        flags = FLAG_DICTIONARY;
      }
    }
    // The estimate is the block itself: it is built once and kept for the winner.
    block = make_metadata_block(metadata, hooks);
    best.offer(std::move(payload), flags, Placement::Block, block.bytes.size());
  }

  // Unlike the brotli and embedded candidates, a failure here fails the whole build, so the zstd
  // frame of the original input always exists as a fallback.
  Result<Bytes> zstd_raw = hooks.zstd_compress(input, default_zstd_level(input.size(), level));
  if (!zstd_raw) return zstd_raw.take_error();
  best.offer(std::move(*zstd_raw), 0, Placement::Dropped, 0);

  // The original input is tried at a single quality, in text mode; transformed data is coded in
  // generic mode.
  const uint32_t raw_quality = input.size() <= LARGE_INPUT ? 11 : 9;
  if (Result<Bytes> b = hooks.brotli_compress(input, raw_quality, true)) {
    best.offer(std::move(*b), FLAG_BROTLI, Placement::Dropped, 0);
  }

  if (transformed) {
    for (uint32_t q : brotli_qualities(transformed_data.size())) {
      if (Result<Bytes> b = hooks.brotli_compress(transformed_data, q, false)) {
        // This reuses the block built for the first candidate, so a brotli winner stores the same
        // block bytes.
        best.offer(std::move(*b), FLAG_BROTLI, Placement::Block, block.bytes.size());
      }
    }
    // Layout: a 4-byte length, the metadata, then the transformed data. The decoder's
    // FLAG_EMBEDDED_METADATA branch reads it back. The brotli qualities here follow the size of
    // the combined buffer.
    if (!metadata.empty()) {
      Bytes embedded;
      embedded.reserve(4 + metadata.size() + transformed_data.size());
      put_u32(embedded, static_cast<uint32_t>(metadata.size()));
      append(embedded, metadata);
      append(embedded, transformed_data);
      for (uint32_t q : brotli_qualities(embedded.size())) {
        if (Result<Bytes> b = hooks.brotli_compress(embedded, q, false)) {
          best.offer(std::move(*b), FLAG_BROTLI | FLAG_EMBEDDED_METADATA, Placement::Embedded, 0);
        }
      }
      // A failure of this last candidate is ignored and leaves the current best in place.
      if (Result<Bytes> z = hooks.zstd_compress(embedded, default_zstd_level(embedded.size(), level))) {
        best.offer(std::move(*z), FLAG_EMBEDDED_METADATA, Placement::Embedded, 0);
      }
    }
  }

  parts.header.flags = best.flags();
  // Only a Block winner carries the block and its flags. A Dropped winner decodes straight to the
  // original input, and an Embedded winner holds its metadata inside the payload.
  if (best.placement() == Placement::Block) {
    parts.header.flags |= block_flags(block);
    parts.metadata_block = std::move(block.bytes);
  }
  parts.payload = std::move(best.payload());
  return ok_status();
}

// Modes "max" and "balanced": a CmPayload, metadata always in a block.
Status cm_payload(ByteSpan transformed_data, Bytes metadata, Mode mode, const CodecHooks& hooks,
                  ContainerParts& parts) {
  Result<Bytes> stream = hooks.cm_compress(transformed_data, cm_mode_of(mode));
  if (!stream) return stream.take_error();
  // The 8-byte size of the coded data comes first; the decoder reads it with read_u64 and compares
  // it against limits before running the engine.
  parts.payload.reserve(8 + stream->size());
  put_u64(parts.payload, static_cast<uint64_t>(transformed_data.size()));  // top bit: never the neural flag
  append(parts.payload, *stream);
  MetadataBlock block = make_metadata_block(std::move(metadata), hooks);
  // CM modes have no Dropped or Embedded choice, so the block is always built, possibly empty.
  parts.header.flags = block_flags(block);
  parts.metadata_block = std::move(block.bytes);
  return ok_status();
}

}  // namespace

Result<ContainerParts> build_container(ByteSpan data, Mode mode, Format format, std::optional<int32_t> level,
                                       const CodecHooks& hooks) {
  // Mode codes above MODE_FAST are refused before any work is done.
  if (mode > MODE_FAST) return invalid_data("unknown mode: " + std::to_string(mode));
  Format resolved = format;
  // Only FORMAT_AUTO runs detection. A given code must first parse as a known format and then be
  // one that containers store.
  if (format == FORMAT_AUTO) {
    resolved = detect_input_format(data);
  } else if (Result<Format> f = format_from_byte(format); !f) {
    return f.take_error();
  } else if (!format_is_written(format)) {
    // A reader names a reserved code but nothing knows its input: storing
    // one would promise a format that no transform ran for.
    return invalid_data("format " + std::string(format_name(format)) + " (" + std::to_string(format) +
                        ") is reserved: containers never store it");
  }

  ContainerParts parts;
  parts.header.mode = mode;
  parts.header.format = resolved;
  // Size and CRC describe the untransformed input; decoding compares both after undoing the
  // transforms.
  parts.header.original_size = data.size();
  parts.header.crc32 = crc32_of(data);

  TransformedData transformed = hooks.apply_transforms(data, resolved, mode);
  Bytes metadata;
  if (!transformed.records.empty()) metadata = hooks.serialize_records(transformed.records);
  transformed.records.clear();

  // Metadata too long for the 32-bit length fields cannot be stored without
  // truncating it: the input then goes in untransformed.
  const bool keep_transform = metadata.size() <= hooks.metadata_len_limit;
  // Dropping the transform clears the transformed data, and coded then points at the original
  // input. Fast mode then tries only raw candidates, and CM modes compress the original input with
  // no metadata.
  if (!keep_transform) {
    metadata = Bytes{};
    transformed.data = Bytes{};
  }
  const ByteSpan coded = keep_transform ? ByteSpan(transformed.data) : data;

  Status st = mode == MODE_FAST
                  ? fast_payload(data, coded, std::move(metadata), keep_transform, level, hooks, parts)
                  : cm_payload(coded, std::move(metadata), mode, hooks, parts);
  if (!st) return st.take_error();
  // The lengths are set only after the payload is chosen. The block is never longer than the raw
  // metadata, which is at most metadata_len_limit, so with the default limit the 32-bit cast keeps
  // its value.
  parts.header.compressed_size = parts.payload.size();
  parts.header.meta_len = static_cast<uint32_t>(parts.metadata_block.size());
  return parts;
}

Status compress_into(ByteSpan data, Mode mode, Format format, std::optional<int32_t> level, Bytes& out,
                     const CodecHooks& hooks) {
  Result<ContainerParts> parts = build_container(data, mode, format, level, hooks);
  if (!parts) return parts.take_error();
  // build_container has finished before anything is appended, and the write lambda never fails, so
  // a failure leaves out untouched.
  out.reserve(out.size() + HEADER_SIZE + parts->metadata_block.size() + parts->payload.size());
  return write_container_parts(*parts, [&out](ByteSpan bytes) {
    append(out, bytes);
    return ok_status();
  });
}

Status compress_into(ByteSpan data, Mode mode, Format format, std::optional<int32_t> level, Bytes& out) {
  return compress_into(data, mode, format, level, out, default_codec_hooks());
}

// ---------------------------------------------------------------------------
// Decompression

Result<ContainerView> locate_container_parts(ByteSpan data) {
  Reader r(data);
  // Each take fails with UnexpectedEof when fewer than n bytes remain. The returned spans borrow
  // from data, so the view is valid only while data lives.
  return take_container_parts<ByteSpan>([&r](uint64_t n) -> Result<ByteSpan> {
    std::optional<ByteSpan> bytes = r.take(n);
    if (!bytes) return unexpected_eof();
    return *bytes;
  });
}

namespace {

Result<Bytes> decode_cm_payload(const ContainerHeader& header, ByteSpan payload, const CodecHooks& hooks) {
  Reader r(payload);
  // A payload shorter than 8 bytes cannot hold the stored size.
  std::optional<uint64_t> stored = r.read_u64();
  if (!stored) return invalid_data("CM mode compressed data too short");
  // The neural flag is refused only in mode "max"; in "balanced" the bit is simply masked off
  // below.
  if (header.mode == MODE_MAX && (*stored & CM_NEURAL_FLAG)) {
    // The text names a build feature that this library does not have; it
    // stays word for word because callers and stored logs match on it.
    return other_error(
        "file was compressed with neural mode but this build lacks the `neural` feature. Rebuild with "
        "--features neural.");
  }
  const uint64_t n = *stored & ~CM_NEURAL_FLAG;
  const ByteSpan stream = r.rest();
  // The division guards the multiplication against overflow. For example, a 10-byte stream may
  // claim at most 40,960 bytes.
  const uint64_t most = stream.size() > UINT64_MAX / CM_MAX_BYTES_PER_STREAM_BYTE
                            ? UINT64_MAX
                            : stream.size() * CM_MAX_BYTES_PER_STREAM_BYTE;
  if (n > most) {
    return invalid_data("CM payload claims " + std::to_string(n) + " bytes, more than a stream of " +
                        std::to_string(stream.size()) + " bytes can hold");
  }
  // The transforms never make their output longer than this, so a longer
  // claim is damage; refusing it here bounds the engine's work by the
  // header's original size, which a caller can read with info() first.
  const uint64_t bound = zstd_output_capacity(header.original_size);
  if (n > bound) {
    return invalid_data("CM payload announces " + std::to_string(n) + " bytes, more than the " +
                        std::to_string(bound) + " that an original size of " +
                        std::to_string(header.original_size) + " bytes allows");
  }
  // The engine gets the stream without its 8-byte prefix and the checked size n.
  return hooks.cm_decompress(stream, n, cm_mode_of(header.mode));
}

Result<Bytes> decode_payload(const ContainerHeader& header, ByteSpan payload, const CodecHooks& hooks) {
  // In mode "fast" the brotli flag is tested before the dictionary flag; with neither set the
  // payload is a plain zstd frame. Every path caps its output at the same capacity.
  if (header.mode != MODE_FAST) return decode_cm_payload(header, payload, hooks);
  const uint64_t capacity = zstd_output_capacity(header.original_size);
  if (header.flags & FLAG_BROTLI) return brotli_decompress(payload, capacity);
  if (header.flags & FLAG_DICTIONARY) return hooks.dictionary_decompress(payload, capacity);
  return zstd_decompress_to_vec(payload, capacity);
}

std::string crc_hex(uint32_t v) {
  char buf[16];
  // Eight uppercase hex digits, zero-padded: for example, 255 gives "0x000000FF".
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

Result<Bytes> decode_container_body(const ContainerHeader& header, ByteSpan metadata_block, ByteSpan payload,
                                    const CodecHooks& hooks) {
  // Every payload the writer makes has bytes (a CM payload at least 12, a
  // zstd frame at least 9), so none is damage; without this check a header
  // zeroed from byte 7 on read as a valid empty container.
  if (payload.empty()) return invalid_data("empty payload: compressed_size is 0");
  Result<Bytes> decoded_result = decode_payload(header, payload, hooks);
  if (!decoded_result) return decoded_result.take_error();
  Bytes& decoded = *decoded_result;

  Bytes unpacked_metadata;
  ByteSpan metadata;
  size_t data_offset = 0;
  // data_offset marks where the transformed data starts. For example, a stored length of 10 puts
  // it at byte 14.
  if (header.flags & FLAG_EMBEDDED_METADATA) {
    Reader r(decoded);
    std::optional<uint32_t> len = r.read_u32();
    if (!len) return invalid_data("embedded metadata: decompressed stream too short for meta_len");
    std::optional<ByteSpan> embedded = r.take(*len);
    if (!embedded) {
      return invalid_data("embedded metadata: stream too short for metadata (" +
                          std::to_string(uint64_t{*len} + 4) + " bytes needed, " + std::to_string(decoded.size()) +
                          " available)");
    }
    metadata = *embedded;
    data_offset = r.position();
  } else if (header.flags & FLAG_METADATA_ZSTD) {
    // A zstd flag with an empty block leaves the metadata empty, so no transforms are undone.
    if (!metadata_block.empty()) {
      Result<Bytes> m = zstd_decompress_metadata(metadata_block, metadata_output_capacity(header.original_size));
      if (!m) return m.take_error();
      unpacked_metadata = std::move(*m);
      metadata = unpacked_metadata;
    }
  } else {
    // Raw block bytes, possibly empty when the container has none.
    metadata = metadata_block;
  }

  Bytes result;
  // Empty metadata means no transforms ran, so only the embedded prefix, if any, is cut off.
  // Outside the embedded case data_offset is 0 and nothing is erased.
  if (!metadata.empty()) {
    Result<Bytes> restored =
        hooks.undo_transforms(metadata, ByteSpan(decoded).subspan(data_offset), header.original_size);
    if (!restored) return restored.take_error();
    result = std::move(*restored);
  } else {
    decoded.erase(decoded.begin(), decoded.begin() + static_cast<ptrdiff_t>(data_offset));
    result = std::move(decoded);
  }

  // The CRC is compared before the size, so damage that changes both reports the CRC mismatch.
  const uint32_t crc = crc32_of(result);
  if (crc != header.crc32) {
    return invalid_data("CRC-32 mismatch: expected " + crc_hex(header.crc32) + ", got " + crc_hex(crc));
  }
  if (result.size() != header.original_size) {
    return invalid_data("size mismatch: header says " + std::to_string(header.original_size) + " bytes, got " +
                        std::to_string(result.size()));
  }
  return result;
}

Result<Bytes> decompress_container(ByteSpan data, const CodecHooks& hooks) {
  // The view borrows from data, which outlives the decode here.
  Result<ContainerView> view = locate_container_parts(data);
  if (!view) return view.take_error();
  return decode_container_body(view->header, view->metadata_block, view->payload, hooks);
}

Result<Bytes> decompress_container(ByteSpan data) { return decompress_container(data, default_codec_hooks()); }

}  // namespace qlv
