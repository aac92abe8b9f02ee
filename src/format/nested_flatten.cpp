#include "format/nested_flatten.h"

#include <algorithm>

#include "format/transform_output.h"
#include "util/reader.h"

namespace qlv {

namespace {

DescriptorListKind list_kind(const ColumnDescriptors& descriptors) {
  auto any = [&](auto has) { return std::any_of(descriptors.begin(), descriptors.end(), has); };
  if (any([](const ColumnDescriptor& d) { return !d.bitmap.empty(); })) return DESCRIPTORS_BITMAP;
  if (any([](const ColumnDescriptor& d) { return !d.pieces.empty(); })) return DESCRIPTORS_TEMPLATE;
  return DESCRIPTORS_KEYS;
}

void put_strings(Bytes& out, const std::vector<Bytes>& strings) {
  put_u16(out, static_cast<uint16_t>(strings.size()));
  for (const Bytes& s : strings) {
    put_u16(out, static_cast<uint16_t>(s.size()));
    append(out, s);
  }
}

// A u16 count of u16-length strings; every item is checked against the
// bytes that remain before it is stored.
std::optional<std::vector<Bytes>> read_strings(Reader& reader) {
  std::optional<uint16_t> count = reader.read_u16();
  if (!count) return std::nullopt;
  std::vector<Bytes> strings;
  strings.reserve(std::min<size_t>(*count, reader.remaining() / 2));
  for (uint16_t i = 0; i < *count; ++i) {
    std::optional<uint16_t> length = reader.read_u16();
    if (!length) return std::nullopt;
    std::optional<ByteSpan> bytes = reader.take(*length);
    if (!bytes) return std::nullopt;
    strings.emplace_back(bytes->begin(), bytes->end());
  }
  return strings;
}

}  // namespace

// Not built yet: no column is flattened.
std::optional<FlattenedColumns> flatten_nested_columns(ByteSpan, uint32_t) { return std::nullopt; }

// Not built yet: the data stays as it is.
Result<Bytes> unflatten_nested_columns(ByteSpan data, const ColumnDescriptors&, uint32_t, uint64_t,
                                       uint64_t output_budget) {
  return copy_within_budget(data, output_budget);
}

Bytes serialize_column_descriptors(const ColumnDescriptors& descriptors) {
  const DescriptorListKind kind = list_kind(descriptors);
  Bytes out;
  out.push_back(kind);
  out.push_back(static_cast<uint8_t>(descriptors.size()));
  for (const ColumnDescriptor& d : descriptors) {
    put_u16(out, d.column_index);
    put_strings(out, d.keys);
    if (kind != DESCRIPTORS_KEYS) put_strings(out, d.pieces);
    if (kind == DESCRIPTORS_BITMAP) {
      put_u32(out, static_cast<uint32_t>(d.bitmap.size()));
      append(out, d.bitmap);
    }
  }
  return out;
}

std::optional<ParsedColumnDescriptors> parse_column_descriptors(ByteSpan bytes) {
  if (bytes.size() < 2 || bytes[0] < DESCRIPTORS_KEYS || bytes[0] > DESCRIPTORS_BITMAP) return std::nullopt;
  const uint8_t kind = bytes[0];
  Reader reader(bytes.subspan(1));
  const uint8_t count = *reader.read_u8();
  ParsedColumnDescriptors parsed;
  parsed.descriptors.reserve(std::min<size_t>(count, reader.remaining() / 4));
  for (uint8_t i = 0; i < count; ++i) {
    ColumnDescriptor d;
    std::optional<uint16_t> index = reader.read_u16();
    if (!index) return std::nullopt;
    d.column_index = *index;
    std::optional<std::vector<Bytes>> keys = read_strings(reader);
    if (!keys) return std::nullopt;
    d.keys = std::move(*keys);
    if (kind != DESCRIPTORS_KEYS) {
      std::optional<std::vector<Bytes>> pieces = read_strings(reader);
      if (!pieces) return std::nullopt;
      d.pieces = std::move(*pieces);
    }
    if (kind == DESCRIPTORS_BITMAP) {
      std::optional<uint32_t> length = reader.read_u32();
      if (!length) return std::nullopt;
      std::optional<ByteSpan> bitmap = reader.take(*length);
      if (!bitmap) return std::nullopt;
      d.bitmap.assign(bitmap->begin(), bitmap->end());
    }
    parsed.descriptors.push_back(std::move(d));
  }
  parsed.bytes_read = reader.position() + 1;
  return parsed;
}

}  // namespace qlv
