// Python.h comes first, as it must precede the system headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qlv::py {

namespace {

constexpr size_t kBufferSize = 8192;
// First size of a buffer that grows while reading a file of unknown length.
constexpr size_t kFirstReadPiece = size_t{1} << 16;

CodecError os_error(int code) {
  return other_error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

// Set in place of the function's own error when a Python signal handler
// raised: that exception ends the call, and this text is never shown.
CodecError interrupted() { return other_error("interrupted by a signal"); }

// Runs the Python signal handlers; false when one raised (or an exception is
// already set).
bool handle_signals() { return !PyErr_Occurred() && PyErr_CheckSignals() == 0; }

// Runs a system call that may block (call returns -1 with errno on failure),
// retrying it on EINTR. The signal handlers run before every attempt: after
// an EINTR, and also after a signal that came while the process was busy or
// that only cut a write short, which would leave no EINTR behind.
template <class Call>
Result<long> run_blocking(Call call) {
  for (;;) {
    if (!handle_signals()) return interrupted();
    long r = call();
    if (r >= 0) return r;
    if (errno != EINTR) return os_error(errno);
  }
}

// Reads into out after its first `filled` bytes. When those fill out, out
// first grows by as much as it holds (at least kFirstReadPiece, at most up to
// limit bytes): the growth is geometric, only the new part is cleared, and a
// stored length larger than the file never drives an allocation beyond about
// twice what the file holds. Returns the bytes read, 0 at the end of the file.
Result<size_t> read_growing(File& file, Bytes& out, size_t filled, uint64_t limit) {
  if (filled == out.size()) {
    uint64_t piece = std::min<uint64_t>(limit - filled, std::max(filled, kFirstReadPiece));
    out.resize(filled + static_cast<size_t>(piece));
  }
  return file.read_some(out.data() + filled, out.size() - filled);
}

}  // namespace

// ---------------------------------------------------------------------------
// File

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::close() {
  int fd = fd_;
  fd_ = -1;
  // Never retried: the descriptor is released even when close reports EINTR.
  if (::close(fd) == 0) return ok_status();
  if (errno != EINTR) return os_error(errno);
  return handle_signals() ? ok_status() : Status(interrupted());
}

Status File::open(std::string_view path, int flags) {
  if (path.find('\0') != std::string_view::npos) return other_error("file name contained an unexpected NUL byte");
  std::string name(path);
  Result<long> fd = run_blocking([&] { return long{::open(name.c_str(), flags | O_CLOEXEC, 0666)}; });
  if (!fd) return fd.take_error();
  fd_ = static_cast<int>(*fd);
  return ok_status();
}

Result<size_t> File::read_some(uint8_t* data, size_t size) {
  Result<long> n = run_blocking([&] { return long{::read(fd_, data, size)}; });
  if (!n) return n.take_error();
  return static_cast<size_t>(*n);
}

Result<size_t> File::write_some(ByteSpan bytes) {
  Result<long> n = run_blocking([&] { return long{::write(fd_, bytes.data(), bytes.size())}; });
  if (!n) return n.take_error();
  return static_cast<size_t>(*n);
}

Status File::write_all(ByteSpan bytes) {
  while (!bytes.empty()) {
    Result<size_t> n = write_some(bytes);
    if (!n) return n.take_error();
    if (*n == 0) return other_error("failed to write whole buffer");
    bytes = bytes.subspan(*n);
  }
  return ok_status();
}

Status File::sync() {
  Result<long> done = run_blocking([&] { return long{::fsync(fd_)}; });
  if (!done) return done.take_error();
  return ok_status();
}

std::optional<struct stat> File::status() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return st;
}

std::optional<FileId> File::regular_file_id() const {
  std::optional<struct stat> st = status();
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return FileId{st->st_dev, st->st_ino};
}

// ---------------------------------------------------------------------------
// Whole-file reads

Result<WholeFile> read_whole_file(std::string_view path) {
  File file;
  Status opened = file.open(path, O_RDONLY);
  if (!opened) return opened.take_error();
  WholeFile whole{{}, file.regular_file_id()};
  // One byte more than the status tells, so that a file of exactly that size
  // ends without growing the buffer.
  std::optional<struct stat> st = file.status();
  whole.data.resize(st && st->st_size > 0 ? static_cast<size_t>(st->st_size) + 1 : 0);
  size_t filled = 0;
  for (;;) {
    Result<size_t> n = read_growing(file, whole.data, filled, UINT64_MAX);
    if (!n) return n.take_error();
    if (*n == 0) break;
    filled += *n;
  }
  whole.data.resize(filled);
  return whole;
}

// ---------------------------------------------------------------------------
// OutputFile

OutputFile::~OutputFile() {
  if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
}

Status OutputFile::open(std::string_view path, std::optional<FileId> input) {
  if (path.find('\0') == std::string_view::npos && input) {
    std::string name(path);
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == input->device &&
        st.st_ino == input->inode) {
      return open_beside(name, st);
    }
  }
  return file_.open(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Status OutputFile::finish() {
  if (!temporary_path_.empty()) {
    Status synced = file_.sync();
    if (!synced) return synced;
  }
  return file_.close();
}

Status OutputFile::replace_target() {
  if (temporary_path_.empty()) return ok_status();
  if (::rename(temporary_path_.c_str(), target_.c_str()) != 0) return os_error(errno);
  temporary_path_.clear();
  return ok_status();
}

Status OutputFile::open_beside(const std::string& name, const struct stat& st) {
  {
    // What the truncating open would have said, without truncating.
    File probe;
    Status writable = probe.open(name, O_WRONLY);
    if (!writable) return writable;
  }
  char* real = ::realpath(name.c_str(), nullptr);
  if (real == nullptr) return os_error(errno);
  target_ = real;
  std::free(real);
  // Same directory, so that the rename replaces the target atomically.
  size_t slash = target_.rfind('/');
  std::string temporary = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  temporary_path_ = temporary;
  file_.adopt(fd);
  // Owner and group where the process may set them (a process that is not
  // privileged usually may not); before the mode, as chown clears set-id bits.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return os_error(errno);
  if (::fchmod(fd, st.st_mode & 07777) != 0) return os_error(errno);
  return ok_status();
}

// ---------------------------------------------------------------------------
// BufferedWriter

BufferedWriter::BufferedWriter(File& file) : file_(file) { buffer_.reserve(kBufferSize); }

BufferedWriter::~BufferedWriter() {
  if (!flushed_) (void)flush();
}

Status BufferedWriter::write(ByteSpan bytes) {
  if (bytes.size() > kBufferSize - buffer_.size()) {
    Status status = flush_buffer();
    if (!status) return status;
  }
  if (bytes.size() >= kBufferSize) return file_.write_all(bytes);
  append(buffer_, bytes);
  return ok_status();
}

Status BufferedWriter::flush() {
  Status status = flush_buffer();
  flushed_ = status.ok();
  return status;
}

Status BufferedWriter::flush_buffer() {
  size_t written = 0;
  Status status = ok_status();
  while (written < buffer_.size()) {
    Result<size_t> n = file_.write_some(ByteSpan(buffer_).subspan(written));
    if (!n) {
      status = n.take_error();
      break;
    }
    if (*n == 0) {
      status = other_error("failed to write the buffered data");
      break;
    }
    written += *n;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return status;
}

// ---------------------------------------------------------------------------
// BufferedReader

BufferedReader::BufferedReader(File& file) : file_(file), buffer_(kBufferSize) {}

Status BufferedReader::read_exact(uint64_t length, Bytes& out) {
  out.clear();
  size_t filled = 0;
  while (filled < length) {
    if (start_ == end_ && length - filled >= kBufferSize) {
      Result<size_t> n = read_growing(file_, out, filled, length);
      if (!n) return n.take_error();
      if (*n == 0) return unexpected_eof();
      filled += *n;
      continue;
    }
    if (start_ == end_) {
      Result<size_t> n = file_.read_some(buffer_.data(), buffer_.size());
      if (!n) return n.take_error();
      if (*n == 0) return unexpected_eof();
      start_ = 0;
      end_ = *n;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(length - filled, end_ - start_));
    if (out.size() < filled + take) out.resize(filled + take);
    std::memcpy(out.data() + filled, buffer_.data() + start_, take);
    start_ += take;
    filled += take;
  }
  out.resize(filled);
  return ok_status();
}

}  // namespace qlv::py
