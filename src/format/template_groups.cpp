/*
 * Groups rows by identical template pieces and writes or reads the fields that store them.
 * group_by_template cuts each item, files its piece list under a hash, confirms a match byte for
 * byte within that bucket, and appends the row's values column by column to its group. Groups
 * smaller than min_rows are then moved back into the residual list, which is re-sorted. The other
 * functions check field sizes, write index lists and column data, read pieces back, and rebuild
 * one row from pieces and values.
 */
#include "format/template_groups.h"

#include <algorithm>
#include <unordered_map>

#include "format/byte_fields.h"

namespace qlv {

namespace {

// FNV-1a over the pieces and their lengths: two piece lists with equal
// hashes are still compared byte for byte.
uint64_t hash_pieces(const TemplatePieces& pieces) {
  // The standard 64-bit FNV-1a offset basis and prime.
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
  for (const Bytes& piece : pieces) {
    // Mixing each length's 8 bytes, low byte first, keeps {"ab","c"} and {"a","bc"} from hashing
    // as the same byte stream.
    for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(piece.size() >> (8 * i)));
    for (uint8_t b : piece) mix(b);
  }
  return h;
}

}  // namespace

TemplateGrouping group_by_template(size_t item_count, const std::function<std::optional<ObjectTemplate>(size_t)>& cut,
                                   size_t min_rows) {
  TemplateGrouping result;
  std::unordered_map<uint64_t, std::vector<size_t>> groups_by_hash;
  for (size_t i = 0; i < item_count; ++i) {
    const auto index = static_cast<uint32_t>(i);
    std::optional<ObjectTemplate> row = cut(i);
    if (!row) {
      result.residual.push_back(index);
      continue;
    }
    std::vector<size_t>& candidates = groups_by_hash[hash_pieces(row->pieces)];
    // Different piece lists whose hashes collide share a bucket and are told apart here.
    auto same = std::find_if(candidates.begin(), candidates.end(),
                             [&](size_t g) { return result.groups[g].pieces == row->pieces; });
    if (same == candidates.end()) {
      candidates.push_back(result.groups.size());
      // New groups are appended as their first row is met, so group order follows first-row order.
      result.groups.emplace_back(std::move(row->pieces));
      result.groups.back().add_row(index, row->values);
    } else {
      result.groups[*same].add_row(index, row->values);
    }
  }
  // Groups too small to pay for their template go back to text.
  std::vector<TemplateGroup> kept;
  for (TemplateGroup& g : result.groups) {
    if (g.indices.size() >= min_rows) {
      kept.push_back(std::move(g));
    } else {
      // Residual indices arrive group by group after the uncut ones, so the sort below restores
      // ascending order.
      result.residual.insert(result.residual.end(), g.indices.begin(), g.indices.end());
    }
  }
  result.groups = std::move(kept);
  std::sort(result.residual.begin(), result.residual.end());
  return result;
}

bool template_fits_fields(const TemplatePieces& pieces) {
  if (pieces.size() > UINT16_MAX) return false;
  return std::all_of(pieces.begin(), pieces.end(), [](const Bytes& p) { return p.size() <= UINT16_MAX; });
}

void put_indices(Bytes& out, const std::vector<uint32_t>& indices) {
  put_u32(out, static_cast<uint32_t>(indices.size()));
  for (uint32_t i : indices) put_u32(out, i);
}

Bytes template_column_data(const TemplateGroup& group) {
  ColumnDataWriter writer;
  for (const std::vector<Bytes>& column : group.columns) {
    writer.start_column();
    for (const Bytes& value : column) writer.add_value(value);
  }
  return writer.take();
}

std::optional<std::vector<ByteSpan>> read_template_pieces(Reader& reader) {
  const std::optional<uint16_t> piece_count = reader.read_u16();
  // A count of 0 is refused: a template needs at least one piece for write_template_row's final
  // append.
  if (!piece_count || *piece_count == 0) return std::nullopt;
  std::vector<ByteSpan> pieces;
  for (uint16_t i = 0; i < *piece_count; ++i) {
    std::optional<ByteSpan> piece = read_string_u16(reader);
    if (!piece) return std::nullopt;
    pieces.push_back(*piece);
  }
  return pieces;
}

bool write_template_row(BoundedOutput& out, const std::vector<ByteSpan>& pieces, const ColumnValues& values,
                        size_t row) {
  // Expects exactly one more piece than columns. The first append the budget refuses returns false
  // and leaves partial output in `out`.
  for (size_t c = 0; c < values.size(); ++c) {
    if (!out.append(pieces[c]) || !out.append(values[c][row])) return false;
  }
  return out.append(pieces.back());
}

}  // namespace qlv
