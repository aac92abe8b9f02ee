// Speed and memory of the context-mixing engine in mode "max".
//
// Usage: cm_speed [--runs N] [--limit BYTES] [file ...]   (default: the
// corpus files citm_catalog.json, twitter.json and zeek-weird.ndjson). Prints
// the time and peak RSS of compressing a 1 KB input, which shows that a short
// input does not touch the multi-GiB tables, then for each file (cut to its
// first BYTES bytes with --limit) compress and decompress KB/s, the stream
// size and CRC, and the peak RSS of that file's round trip. With --runs N
// every measurement is repeated N times: the machine may be shared, so the
// range matters more than one figure.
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
#include <string>
#include <vector>

#include "model/cm_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system CPU seconds of this process so far: on a busy machine they
// show how much of the wall time was spent waiting for a CPU, and how much
// went to the kernel (mostly zeroing the tables' pages on first touch).
struct CpuTimes {
  double user, sys;
};

CpuTimes cpu_times() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6, usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6};
}

bool read_file(const std::string& path, qlv::Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `body` in a child process so that the peak RSS it reports is its own.
template <class Body>
int in_child(Body body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int rc = body();
    std::fflush(stdout);
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) std::fprintf(stderr, "measurement killed by signal %d\n", WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int bench_file(const std::string& path, uint64_t limit) {
  qlv::Bytes input;
  if (!read_file(path, input)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  if (input.size() > limit) input.resize(limit);
  CpuTimes cpu0 = cpu_times();
  auto start = Clock::now();
  auto stream = qlv::cm_compress_max(input, qlv::CM_CONFIG_MAX);
  double compress_s = seconds_since(start);
  CpuTimes cpu1 = cpu_times();
  if (!stream) {
    std::fprintf(stderr, "compress failed: %s\n", stream.error().message.c_str());
    return 1;
  }
  start = Clock::now();
  auto back = qlv::cm_decompress_max(*stream, input.size(), qlv::CM_CONFIG_MAX);
  double decompress_s = seconds_since(start);
  CpuTimes cpu2 = cpu_times();
  if (!back || *back != input) {
    std::fprintf(stderr, "round trip failed for %s\n", path.c_str());
    return 1;
  }
  double kb = input.size() / 1024.0;
  // The stream CRC shows at a glance whether a speed change kept the format.
  unsigned long crc = crc32(0, stream->data(), static_cast<unsigned>(stream->size()));
  std::printf(
      "%-24s %9zu -> %8zu bytes (%.3f bpc, crc %08lx)  compress %6.1f KB/s (cpu %5.2f user %5.2f sys)  "
      "decompress %6.1f KB/s (cpu %5.2f user %5.2f sys)  peak RSS %ld MiB\n",
      path.substr(path.find_last_of('/') + 1).c_str(), input.size(), stream->size(),
      8.0 * stream->size() / input.size(), crc, kb / compress_s, cpu1.user - cpu0.user, cpu1.sys - cpu0.sys,
      kb / decompress_s, cpu2.user - cpu1.user, cpu2.sys - cpu1.sys, peak_rss_kib() / 1024);
  return 0;
}

int bench_small_input() {
  qlv::Bytes input(1024);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>("{\"key\": 12345},\n"[i % 16]);
  auto start = Clock::now();
  auto stream = qlv::cm_compress_max(input, qlv::CM_CONFIG_MAX);
  double s = seconds_since(start);
  std::printf("1 KB input, mode max: %.2f ms, %zu stream bytes, peak RSS %ld KiB\n", s * 1000.0,
              stream ? stream->size() : 0, peak_rss_kib());
  return stream ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  uint64_t limit = UINT64_MAX;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--limit" && i + 1 < argc) {
      limit = std::strtoull(argv[++i], nullptr, 10);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    files = {QLV_CORPUS_DIR "/citm_catalog.json", QLV_CORPUS_DIR "/twitter.json", QLV_CORPUS_DIR "/zeek-weird.ndjson"};
  }
  int failures = 0;
  for (int run = 0; run < runs; ++run) failures += in_child(bench_small_input);
  for (const std::string& f : files) {
    for (int run = 0; run < runs; ++run) failures += in_child([&] { return bench_file(f, limit); });
  }
  return failures == 0 ? 0 : 1;
}
