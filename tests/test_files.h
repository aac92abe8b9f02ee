// Input files of the tests: the fixtures in tests/fixtures/, always present,
// and the optional corpus folder that QLV_CORPUS_DIR names when the tests run.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "util/bytes.h"

namespace qlv::test {

namespace fs = std::filesystem;

inline fs::path fixture_dir() { return QLV_FIXTURE_DIR; }

// The whole file; empty when it cannot be read.
inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files directly in dir whose extension is one of extensions, by name.
inline std::vector<fs::path> files_in(const fs::path& dir, const std::vector<std::string>& extensions) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && std::find(extensions.begin(), extensions.end(), extension) != extensions.end()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::vector<fs::path> json_files_in(const fs::path& dir) { return files_in(dir, {".json", ".ndjson"}); }

// The corpus folder, looked up at run time. A test without one skips:
//   const Corpus corpus = find_corpus();
//   if (!corpus.found()) GTEST_SKIP() << corpus.skip_reason;
struct Corpus {
  fs::path dir;
  std::string skip_reason;
  bool found() const { return !dir.empty(); }
};

inline Corpus find_corpus() {
  const char* value = std::getenv("QLV_CORPUS_DIR");
  if (value == nullptr || *value == '\0') {
    return {{}, "no corpus: QLV_CORPUS_DIR is not set (see README, Corpus tests)"};
  }
  std::error_code error;
  if (!fs::is_directory(value, error)) {
    return {{}, std::string("no corpus: QLV_CORPUS_DIR=") + value + " is not a folder"};
  }
  return {value, {}};
}

}  // namespace qlv::test
