// Speed and memory of the context-mixing engine in mode "max".
//
// Usage: cm_speed [file ...]   (default: the corpus files citm_catalog.json
// and twitter.json). For each file prints compress and decompress KB/s and the
// stream size, then the time and peak RSS of compressing a 1 KB input, which
// shows that a short input does not touch the multi-GiB tables.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

#include "model/cm_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool read_file(const std::string& path, qlv::Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int bench_file(const std::string& path) {
  qlv::Bytes input;
  if (!read_file(path, input)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  auto start = Clock::now();
  auto stream = qlv::cm_compress_max(input, qlv::CM_CONFIG_MAX);
  double compress_s = seconds_since(start);
  if (!stream) {
    std::fprintf(stderr, "compress failed: %s\n", stream.error().message.c_str());
    return 1;
  }
  start = Clock::now();
  auto back = qlv::cm_decompress_max(*stream, input.size(), qlv::CM_CONFIG_MAX);
  double decompress_s = seconds_since(start);
  if (!back || *back != input) {
    std::fprintf(stderr, "round trip failed for %s\n", path.c_str());
    return 1;
  }
  double kb = input.size() / 1024.0;
  // The stream CRC shows at a glance whether a speed change kept the format.
  unsigned long crc = crc32(0, stream->data(), static_cast<unsigned>(stream->size()));
  std::printf("%-24s %9zu -> %8zu bytes (%.3f bpc, crc %08lx)  compress %7.1f KB/s  decompress %7.1f KB/s\n",
              path.substr(path.find_last_of('/') + 1).c_str(), input.size(), stream->size(), crc,
              8.0 * stream->size() / input.size(), kb / compress_s, kb / decompress_s);
  return 0;
}

// Runs in a child process so that its peak RSS is its own.
int bench_small_input() {
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    qlv::Bytes input(1024);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>("{\"key\": 12345},\n"[i % 16]);
    auto start = Clock::now();
    auto stream = qlv::cm_compress_max(input, qlv::CM_CONFIG_MAX);
    double s = seconds_since(start);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("1 KB input, mode max: %.2f ms, %zu stream bytes, peak RSS %ld KiB\n", s * 1000.0,
                stream ? stream->size() : 0, usage.ru_maxrss);
    std::fflush(stdout);
    _exit(stream ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  if (files.empty()) {
    files = {QLV_CORPUS_DIR "/citm_catalog.json", QLV_CORPUS_DIR "/twitter.json"};
  }
  int failures = bench_small_input();
  for (const std::string& f : files) failures += bench_file(f);
  return failures == 0 ? 0 : 1;
}
