#include "format/pipeline.h"

#include "format/json.h"
#include "format/json_array.h"
#include "format/json_scan.h"
#include "format/ndjson.h"
#include "format/typed_encoding.h"
#include "format/value_dict.h"
#include "util/codes.h"
#include "util/output_capacity.h"
#include "util/reader.h"

namespace qlv {

namespace {

constexpr size_t RECORD_HEADER_SIZE = 5;  // kind, u32 LE metadata length

// A columnar result is uniform when its metadata opens with COLUMNAR_UNIFORM.
bool is_uniform(const Bytes& metadata) { return !metadata.empty() && metadata[0] == COLUMNAR_UNIFORM; }

class Chain {
 public:
  // With growth_allowed false, a step is declined when its data and
  // metadata together are longer than the data it rewrites.
  Chain(ByteSpan input, const TransformFunctions& fns, bool growth_allowed)
      : fns_(fns), growth_allowed_(growth_allowed) {
    result_.data.assign(input.begin(), input.end());
  }

  ByteSpan data() const { return result_.data; }
  const Bytes& last_metadata() const { return result_.records.back().metadata; }

  // Makes an applied transform's output current. Metadata too long for the
  // record's 32-bit length field counts as a decline.
  bool take(uint8_t kind, std::optional<TransformOutput> output) {
    if (!output || output->metadata.size() > UINT32_MAX) return false;
    if (!growth_allowed_ && output->data.size() + output->metadata.size() > result_.data.size()) return false;
    result_.data = std::move(output->data);
    result_.records.push_back({kind, std::move(output->metadata)});
    return true;
  }

  // Flattening of a uniform array: kept only when it rebuilds the current
  // data exactly, whatever its size.
  void flatten_uniform_array() {
    const std::optional<uint32_t> rows = uniform_array_rows(last_metadata());
    if (!rows) return;
    const uint32_t row_count = *rows;
    std::optional<FlattenedColumns> flat = fns_.flatten_nested_columns(data(), row_count);
    if (!flat) return;
    // The inverse walk's budget counts on this bound; a flattening past it
    // could not be undone.
    if (flat->data.size() > max_flattened_size(result_.data.size())) return;
    const auto segment_count = static_cast<uint16_t>(count_segments(flat->data, COLUMN_SEPARATOR));
    // A rebuild longer than the current data cannot equal it, so the
    // current length bounds the verification.
    Result<Bytes> rebuilt =
        fns_.unflatten_nested_columns(flat->data, flat->descriptors, row_count, segment_count, result_.data.size());
    if (!rebuilt.ok() || *rebuilt != result_.data) return;

    take(TRANSFORM_NESTED_FLATTENING,
         TransformOutput{std::move(flat->data), write_flattening(row_count, segment_count, flat->descriptors)});
  }

  // Typed encodings ("fast" only), then the value dictionary, which then
  // works on the typed stream.
  void encode_uniform_columns(Mode mode) {
    if (mode == MODE_FAST) take(TRANSFORM_TYPED_ENCODING, fns_.typed_encode(data()));
    take(TRANSFORM_VALUE_DICTIONARY, fns_.value_dictionary_encode(data()));
  }

  TransformedData finish() { return std::move(result_); }

 private:
  const TransformFunctions& fns_;
  const bool growth_allowed_;
  TransformedData result_;
};

TransformedData run_chain(ByteSpan data, Format format, Mode mode, const TransformFunctions& fns,
                          bool growth_allowed) {
  Chain chain(data, fns, growth_allowed);
  if (format != FORMAT_JSON && format != FORMAT_NDJSON) return chain.finish();

  const bool ndjson = format == FORMAT_NDJSON;
  const bool columnar = ndjson ? chain.take(TRANSFORM_NDJSON_COLUMNAR, fns.ndjson_columnar_encode(chain.data()))
                               : chain.take(TRANSFORM_JSON_ARRAY, fns.json_array_encode(chain.data()));
  if (columnar) {
    if (!is_uniform(chain.last_metadata())) return chain.finish();
    // NDJSON flattens inside its own transform and leaves no record for it.
    if (!ndjson) chain.flatten_uniform_array();
    chain.encode_uniform_columns(mode);
  } else if (mode == MODE_MAX || mode == MODE_BALANCED) {
    chain.take(TRANSFORM_KEY_DICTIONARY, fns.key_dictionary_encode(chain.data()));
  }
  return chain.finish();
}

// The decoder refuses a payload that decodes to more than
// zstd_output_capacity of the original size, and a zstd-compressed metadata
// block that decodes to more than metadata_output_capacity. The payload is
// the transformed data or, in mode "fast", possibly the serialised records
// embedded before it behind a u32 length.
bool fits_decoder_capacity(const TransformedData& result, uint64_t original_size, Mode mode) {
  const uint64_t capacity = zstd_output_capacity(original_size);
  if (result.data.size() > capacity) return false;
  if (result.records.empty()) return true;
  uint64_t metadata = 1;  // the record count
  for (const TransformRecord& r : result.records) metadata += RECORD_HEADER_SIZE + r.metadata.size();
  if (metadata > metadata_output_capacity(original_size)) return false;
  return mode != MODE_FAST || 4 + metadata + result.data.size() <= capacity;
}

}  // namespace

TransformedData apply_transforms_with(ByteSpan data, Format format, Mode mode, const TransformFunctions& fns) {
  TransformedData result = run_chain(data, format, mode, fns, true);
  if (fits_decoder_capacity(result, data.size(), mode)) return result;
  // Flattening is the step that lengthens what it rewrites: sparse wide
  // objects multiply the data, and its descriptors hold every key twice.
  // Keeping only steps whose data and metadata together are no longer than
  // what they rewrite, the result and its records stay within the input and
  // a few record headers, far below the capacity.
  return run_chain(data, format, mode, fns, false);
}

TransformedData apply_transforms(ByteSpan data, Format format, Mode mode) {
  return apply_transforms_with(data, format, mode, default_transform_functions());
}

Bytes serialize_transform_records(const TransformRecords& records) {
  Bytes out;
  out.push_back(static_cast<uint8_t>(records.size()));
  for (const TransformRecord& r : records) {
    out.push_back(r.kind);
    put_u32(out, static_cast<uint32_t>(r.metadata.size()));
    append(out, r.metadata);
  }
  return out;
}

Result<TransformRecords> parse_transform_records(ByteSpan metadata) {
  TransformRecords records;
  if (metadata.empty()) return records;
  Reader reader(metadata);
  const uint8_t count = *reader.read_u8();
  // Each record needs at least its header, so the bytes present bound the list.
  records.reserve(std::min<size_t>(count, reader.remaining() / RECORD_HEADER_SIZE));
  for (uint8_t i = 0; i < count; ++i) {
    if (!reader.fits(RECORD_HEADER_SIZE)) return invalid_data("transform record truncated");
    const uint8_t kind = *reader.read_u8();
    const uint32_t length = *reader.read_u32();
    std::optional<ByteSpan> bytes = reader.take(length);
    if (!bytes) return invalid_data("transform metadata truncated");
    records.push_back({kind, Bytes(bytes->begin(), bytes->end())});
  }
  return records;
}

Result<Bytes> reverse_transforms_with(ByteSpan data, const TransformRecords& records, uint64_t output_budget,
                                      const TransformFunctions& fns) {
  Result<Bytes> current = copy_within_budget(data, output_budget);
  for (auto it = records.rbegin(); it != records.rend() && current.ok(); ++it) {
    const ByteSpan metadata = it->metadata;
    switch (it->kind) {
      case TRANSFORM_KEY_DICTIONARY:
        current = fns.key_dictionary_decode(*current, metadata, output_budget);
        break;
      case TRANSFORM_NDJSON_COLUMNAR:
        current = fns.ndjson_columnar_decode(*current, metadata, output_budget);
        break;
      case TRANSFORM_JSON_ARRAY:
        current = fns.json_array_decode(*current, metadata, output_budget);
        break;
      case TRANSFORM_VALUE_DICTIONARY:
        current = fns.value_dictionary_decode(*current, metadata, output_budget);
        break;
      case TRANSFORM_TYPED_ENCODING:
        current = fns.typed_decode(*current, output_budget);
        break;
      case TRANSFORM_NESTED_FLATTENING: {
        std::optional<StoredFlattening> flattening = read_flattening(metadata);
        if (!flattening) break;
        current = fns.unflatten_nested_columns(*current, flattening->descriptors, flattening->row_count,
                                               flattening->segment_count, output_budget);
        break;
      }
      default:  // unknown kinds leave the data as it is
        break;
    }
  }
  return current;
}

Result<Bytes> reverse_transforms(ByteSpan data, const TransformRecords& records, uint64_t output_budget) {
  return reverse_transforms_with(data, records, output_budget, default_transform_functions());
}

// Every intermediate result of a legitimate inverse walk is one of the
// forward chain's data buffers, and the largest of them is bounded by the
// flattened column data:
//  - the key dictionary, the columnar transforms, the typed encodings and
//    the value dictionary all apply only when they shrink their input, so
//    their outputs and the column data C are smaller than the original O;
//  - flattening (kind 15, or inside the NDJSON transform) grows C to at most
//    8 * C + 1 MiB, which is below 8 * O + 1 MiB;
//  - the typed stream and the value-dictionary output are shorter than the
//    flattened data they come from.
// So 8 * O + 1 MiB admits every legitimate chain, while a hostile container
// stays within a fixed multiple of the size that its header announces.
uint64_t reverse_output_budget(uint64_t original_size) { return max_flattened_size(original_size); }

const TransformFunctions& default_transform_functions() {
  static const TransformFunctions functions{
      .ndjson_columnar_encode = ndjson_columnar_encode,
      .json_array_encode = json_array_encode,
      .flatten_nested_columns = flatten_nested_columns,
      .unflatten_nested_columns = unflatten_nested_columns,
      .typed_encode = typed_encode,
      .value_dictionary_encode = value_dictionary_encode,
      .key_dictionary_encode = key_dictionary_encode,
      .key_dictionary_decode = key_dictionary_decode,
      .ndjson_columnar_decode = ndjson_columnar_decode,
      .json_array_decode = json_array_decode,
      .value_dictionary_decode = value_dictionary_decode,
      .typed_decode = typed_decode,
  };
  return functions;
}

}  // namespace qlv
