// Speed and memory of the context-mixing engine in modes "max" and "balanced".
//
// Usage: cm_speed [--runs N] [--corpus DIR] [--modes max,balanced]
//                 [--sizes 1024,16384,131072,1048576] [--limit BYTES] [file ...]
//
// For each mode and size, codes the first SIZE bytes of a corpus file (the
// first of twitter.json and zeek-weird.ndjson that is long enough) and
// prints compress and decompress time and KB/s, the peak RSS of the round
// trip and the CRC-32 of the stream, which shows at a glance that a speed
// change kept every coded bit. Each file named on the command line is then
// measured whole (or cut to --limit bytes) the same way. The corpus
// directory comes from --corpus or the QLV_CORPUS_DIR environment variable;
// without either, only the named files are measured.
//
// Every measurement runs in a child process of its own, so that its peak RSS
// is its own. The machine may be shared: with --runs N each one is repeated
// N times and a summary line gives the range.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cm_coder.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool read_file(const std::string& path, qlv::Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

struct Mode {
  const char* name;
  qlv::CmMode mode;
};

const Mode kModes[] = {
    {"max", qlv::CmMode::Max},
    {"balanced", qlv::CmMode::Balanced},
};

// What one child reports back through its pipe.
struct Measurement {
  double compress_s = 0;
  double decompress_s = 0;
  uint64_t stream_bytes = 0;
  uint32_t crc = 0;
  long peak_rss_kib = 0;
  bool ok = false;
};

Measurement measure(const Mode& mode, const qlv::Bytes& input) {
  Measurement m;
  auto start = Clock::now();
  auto stream = qlv::cm_compress(input, mode.mode);
  m.compress_s = seconds_since(start);
  if (!stream) return m;
  start = Clock::now();
  auto back = qlv::cm_decompress(*stream, input.size(), mode.mode);
  m.decompress_s = seconds_since(start);
  m.stream_bytes = stream->size();
  m.crc = static_cast<uint32_t>(crc32(0, stream->data(), static_cast<unsigned>(stream->size())));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  m.peak_rss_kib = usage.ru_maxrss;
  m.ok = back && *back == input;
  return m;
}

// Runs one measurement in a child process; its peak RSS is then its own.
Measurement measure_in_child(const Mode& mode, const qlv::Bytes& input) {
  int fds[2];
  Measurement m;
  if (pipe(fds) != 0) return m;
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return m;
  if (pid == 0) {
    close(fds[0]);
    Measurement child = measure(mode, input);
    ssize_t written = write(fds[1], &child, sizeof child);
    _exit(written == sizeof child ? 0 : 1);
  }
  close(fds[1]);
  if (read(fds[0], &m, sizeof m) != sizeof m) m.ok = false;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) std::fprintf(stderr, "measurement killed by signal %d\n", WTERMSIG(status));
  return m;
}

double kb_per_s(size_t bytes, double s) { return s > 0 ? bytes / 1024.0 / s : 0; }

// Prints every run of one input, then the range over the runs.
int bench(const Mode& mode, const std::string& label, const qlv::Bytes& input, int runs) {
  std::vector<Measurement> all;
  for (int run = 0; run < runs; ++run) {
    Measurement m = measure_in_child(mode, input);
    if (!m.ok) {
      std::printf("%-9s %-28s %9zu  FAILED\n", mode.name, label.c_str(), input.size());
      return 1;
    }
    std::printf("%-9s %-28s %9zu -> %8llu  crc %08x  comp %9.1f ms %7.1f KB/s  decomp %9.1f ms %7.1f KB/s  RSS %5ld MiB\n",
                mode.name, label.c_str(), input.size(), static_cast<unsigned long long>(m.stream_bytes), m.crc,
                m.compress_s * 1e3, kb_per_s(input.size(), m.compress_s), m.decompress_s * 1e3,
                kb_per_s(input.size(), m.decompress_s), m.peak_rss_kib / 1024);
    std::fflush(stdout);
    all.push_back(m);
  }
  if (runs > 1) {
    auto range = [&](auto field) {
      auto [lo, hi] = std::minmax_element(all.begin(), all.end(),
                                          [&](const Measurement& a, const Measurement& b) { return field(a) < field(b); });
      return std::make_pair(field(*lo), field(*hi));
    };
    auto ct = range([](const Measurement& m) { return m.compress_s * 1e3; });
    auto dt = range([](const Measurement& m) { return m.decompress_s * 1e3; });
    auto rss = range([](const Measurement& m) { return m.peak_rss_kib / 1024.0; });
    bool same_bits = std::all_of(all.begin(), all.end(), [&](const Measurement& m) { return m.crc == all[0].crc; });
    std::printf("%-9s %-28s range: comp %.1f-%.1f ms (%.1f-%.1f KB/s)  decomp %.1f-%.1f ms (%.1f-%.1f KB/s)  "
                "RSS %.0f-%.0f MiB%s\n",
                mode.name, label.c_str(), ct.first, ct.second, kb_per_s(input.size(), ct.second / 1e3),
                kb_per_s(input.size(), ct.first / 1e3), dt.first, dt.second, kb_per_s(input.size(), dt.second / 1e3),
                kb_per_s(input.size(), dt.first / 1e3), rss.first, rss.second,
                same_bits ? "" : "  STREAMS DIFFER BETWEEN RUNS");
  }
  return 0;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> parts;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  uint64_t limit = UINT64_MAX;
  const char* env_corpus = std::getenv("QLV_CORPUS_DIR");
  std::string corpus = env_corpus != nullptr ? env_corpus : "";
  std::vector<std::string> modes = {"max", "balanced"};
  std::vector<uint64_t> sizes = {1024, 16384, 131072, 1048576};
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--runs" && has_value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--limit" && has_value) {
      limit = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--corpus" && has_value) {
      corpus = argv[++i];
    } else if (arg == "--modes" && has_value) {
      modes = split(argv[++i]);
    } else if (arg == "--sizes" && has_value) {
      sizes.clear();
      for (const std::string& s : split(argv[++i])) sizes.push_back(std::strtoull(s.c_str(), nullptr, 10));
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "unknown or incomplete option %s\n", arg.c_str());
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  std::vector<const Mode*> chosen;
  for (const std::string& name : modes) {
    auto it = std::find_if(std::begin(kModes), std::end(kModes), [&](const Mode& m) { return name == m.name; });
    if (it == std::end(kModes)) {
      std::fprintf(stderr, "unknown mode %s (expected max, balanced)\n", name.c_str());
      return 2;
    }
    chosen.push_back(&*it);
  }

  // The cuts come from the first of these that holds enough bytes.
  std::vector<std::pair<std::string, qlv::Bytes>> sources;
  if (!corpus.empty()) {
    for (const char* name : {"twitter.json", "zeek-weird.ndjson"}) {
      qlv::Bytes data;
      if (read_file(corpus + "/" + name, data)) sources.emplace_back(name, std::move(data));
    }
    if (sources.empty()) std::fprintf(stderr, "no corpus file found in %s\n", corpus.c_str());
  } else if (files.empty()) {
    std::fprintf(stderr, "set QLV_CORPUS_DIR or pass --corpus DIR (or name files to measure)\n");
    return 2;
  }

  int failures = 0;
  for (const Mode* mode : chosen) {
    for (uint64_t size : sizes) {
      auto source = std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.second.size() >= size; });
      if (source == sources.end()) {
        if (!sources.empty()) std::fprintf(stderr, "no corpus file holds %llu bytes\n", static_cast<unsigned long long>(size));
        continue;
      }
      qlv::Bytes input(source->second.begin(), source->second.begin() + static_cast<ptrdiff_t>(size));
      failures += bench(*mode, source->first + " cut", input, runs);
    }
    for (const std::string& path : files) {
      qlv::Bytes input;
      if (!read_file(path, input)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        ++failures;
        continue;
      }
      if (input.size() > limit) input.resize(limit);
      failures += bench(*mode, base_name(path), input, runs);
    }
  }
  return failures == 0 ? 0 : 1;
}
