// doc/format.md lists every engine table size of both modes, one row per
// size of CmConfig; the row must hold what the configs hold, so a size
// changed in src/model/cm_config.cpp alone fails here.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/cm_config.h"
#include "test_files.h"

namespace qlv {
namespace {

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "64 MiB", "16 Mi", "256": a count with an optional binary unit.
std::optional<uint64_t> parse_size(const std::string& cell) {
  const std::string text = trimmed(cell);
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0 || digits > 18) return std::nullopt;
  const std::map<std::string, int> shifts = {{"", 0},     {" Ki", 10}, {" KiB", 10}, {" Mi", 20},
                                             {" MiB", 20}, {" Gi", 30}, {" GiB", 30}};
  const auto shift = shifts.find(text.substr(digits));
  if (shift == shifts.end()) return std::nullopt;
  return std::stoull(text.substr(0, digits)) << shift->second;
}

// "| `name` | table | max | balanced |" as its cells; nullopt for another shape.
std::optional<std::vector<std::string>> row_cells(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream parts(line);
  std::string cell;
  while (std::getline(parts, cell, '|')) cells.push_back(cell);
  if (cells.size() != 5 || !trimmed(cells[0]).empty()) return std::nullopt;
  const std::string name = trimmed(cells[1]);
  if (name.size() < 3 || name.front() != '`' || name.back() != '`') return std::nullopt;
  return std::vector<std::string>{name.substr(1, name.size() - 2), cells[3], cells[4]};
}

struct DocSizes {
  uint64_t max;
  uint64_t balanced;
};

// The rows of the table whose header is "| Size | Table | max | balanced |",
// by the size's name; a row the test cannot read fails it.
std::map<std::string, DocSizes> doc_table_sizes(const std::string& doc) {
  std::map<std::string, DocSizes> sizes;
  const size_t start = doc.find("| Size | Table | max | balanced |\n");
  EXPECT_NE(start, std::string::npos) << "no table of engine sizes in doc/format.md";
  if (start == std::string::npos) return sizes;
  std::istringstream lines(doc.substr(start));
  std::string line;
  std::getline(lines, line);  // header
  std::getline(lines, line);  // rule
  while (std::getline(lines, line) && line.starts_with("|")) {
    const auto cells = row_cells(line);
    if (!cells) {
      ADD_FAILURE() << "unreadable row: " << line;
      continue;
    }
    const auto max = parse_size((*cells)[1]), balanced = parse_size((*cells)[2]);
    if (!max || !balanced) {
      ADD_FAILURE() << "unreadable size in row: " << line;
      continue;
    }
    EXPECT_TRUE(sizes.emplace((*cells)[0], DocSizes{*max, *balanced}).second) << "listed twice: " << (*cells)[0];
  }
  return sizes;
}

TEST(CmConfigDoc, TableOfSizesIsBothConfigs) {
  const test::fs::path doc_path = test::fixture_dir() / ".." / ".." / "doc" / "format.md";
  const Bytes doc_bytes = test::read_file(doc_path);
  ASSERT_FALSE(doc_bytes.empty()) << "cannot read " << doc_path;
  std::map<std::string, DocSizes> listed = doc_table_sizes(std::string(doc_bytes.begin(), doc_bytes.end()));
  const auto max = cm_config_slots(CM_CONFIG_MAX);
  const auto balanced = cm_config_slots(CM_CONFIG_BALANCED);
  for (size_t slot = 0; slot < CM_CONFIG_SLOTS; ++slot) {
    const std::string name = cm_config_slot_name(slot);
    SCOPED_TRACE(name);
    auto row = listed.find(name);
    if (row == listed.end()) {
      ADD_FAILURE() << "doc/format.md has no row for " << name;
      continue;
    }
    EXPECT_EQ(row->second.max, *max[slot]) << "max";
    EXPECT_EQ(row->second.balanced, *balanced[slot]) << "balanced";
    listed.erase(row);
  }
  for (const auto& [name, sizes] : listed) ADD_FAILURE() << "doc/format.md lists a size the config lacks: " << name;
}

}  // namespace
}  // namespace qlv
