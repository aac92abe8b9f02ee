// The file functions: compress a file into a container file and back.
//
// compress_file creates or truncates its output before coding, so a failure
// leaves what was written so far; decompress_file creates its output only
// after every check has passed, so a failed decompression leaves an existing
// file untouched, while a failed write can leave a partial output. When the
// output names the input file, both write a temporary file beside it instead
// and rename it over the input only once it is complete: a failure then
// leaves the input as it was.
//
// A call blocked in the file system (a FIFO without a writer) is interrupted
// by a signal: the Python handlers run, and an exception that one raises ends
// the call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "arguments.h"
#include "codec/codec.h"
#include "codec/container.h"
#include "module.h"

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

// Identifies the regular file that a function reads, to recognise an output
// path naming that same file.
struct FileId {
  dev_t device;
  ino_t inode;
};

// Closes the descriptor when it goes out of scope; close errors are ignored
// there, as when a file handle is dropped. A writer calls close() itself so
// that a deferred write error is not taken for success.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes over a descriptor opened elsewhere.
  void adopt(int fd) { fd_ = fd; }

  Status close() {
    int fd = fd_;
    fd_ = -1;
    // Never retried: the descriptor is released even when close reports EINTR.
    if (::close(fd) == 0) return ok_status();
    if (errno != EINTR) return os_error(errno);
    return handle_signals() ? ok_status() : Status(interrupted());
  }

  // A path with a NUL byte cannot name a file; it is refused before open.
  Status open(std::string_view path, int flags) {
    if (path.find('\0') != std::string_view::npos) return other_error("file name contained an unexpected NUL byte");
    std::string name(path);
    Result<long> fd = run_blocking([&] { return long{::open(name.c_str(), flags | O_CLOEXEC, 0666)}; });
    if (!fd) return fd.take_error();
    fd_ = static_cast<int>(*fd);
    return ok_status();
  }

  // Bytes read, 0 at the end of the file.
  Result<size_t> read_some(uint8_t* data, size_t size) {
    Result<long> n = run_blocking([&] { return long{::read(fd_, data, size)}; });
    if (!n) return n.take_error();
    return static_cast<size_t>(*n);
  }

  // Bytes written; 0 means no progress.
  Result<size_t> write_some(ByteSpan bytes) {
    Result<long> n = run_blocking([&] { return long{::write(fd_, bytes.data(), bytes.size())}; });
    if (!n) return n.take_error();
    return static_cast<size_t>(*n);
  }

  Status write_all(ByteSpan bytes) {
    while (!bytes.empty()) {
      Result<size_t> n = write_some(bytes);
      if (!n) return n.take_error();
      if (*n == 0) return other_error("failed to write whole buffer");
      bytes = bytes.subspan(*n);
    }
    return ok_status();
  }

  Status sync() {
    Result<long> done = run_blocking([&] { return long{::fsync(fd_)}; });
    if (!done) return done.take_error();
    return ok_status();
  }

  // The file's status; nullopt when fstat fails.
  std::optional<struct stat> status() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return st;
  }

  // The file's identity when it is a regular file.
  std::optional<FileId> regular_file_id() const {
    std::optional<struct stat> st = status();
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return FileId{st->st_dev, st->st_ino};
  }

 private:
  int fd_ = -1;
};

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

// The whole file, with the identity of a regular file.
struct WholeFile {
  Bytes data;
  std::optional<FileId> id;
};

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

// Where a function's output goes. Normally the output path itself, created
// or truncated. When the output path names the input (a regular file), a
// temporary file beside it that takes the file's owner, group and permission
// bits and replaces it by a rename once complete; it is refused, as the
// truncating open would have been, when the caller may not write that file.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (!temporary_path_.empty()) ::unlink(temporary_path_.c_str());
  }

  Status open(std::string_view path, std::optional<FileId> input) {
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

  File& file() { return file_; }

  // Everything is written: a temporary file is synced to the disk before it
  // may replace the only copy of the input; then the file is closed.
  Status finish() {
    if (!temporary_path_.empty()) {
      Status synced = file_.sync();
      if (!synced) return synced;
    }
    return file_.close();
  }

  // After finish(): the temporary file replaces the target.
  Status replace_target() {
    if (temporary_path_.empty()) return ok_status();
    if (::rename(temporary_path_.c_str(), target_.c_str()) != 0) return os_error(errno);
    temporary_path_.clear();
    return ok_status();
  }

 private:
  Status open_beside(const std::string& name, const struct stat& st) {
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

  File file_;
  std::string target_;
  std::string temporary_path_;
};

// Collects small writes into an 8192-byte buffer; a write that does not fit
// in the free space flushes the buffer and, when it is as large as the
// buffer, goes to the file directly.
class BufferedWriter {
 public:
  explicit BufferedWriter(File& file) : file_(file) { buffer_.reserve(kBufferSize); }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  // Dropped without a flush (a failure): what is still buffered is written
  // if possible.
  ~BufferedWriter() {
    if (!flushed_) (void)flush();
  }

  Status write(ByteSpan bytes) {
    if (bytes.size() > kBufferSize - buffer_.size()) {
      Status status = flush_buffer();
      if (!status) return status;
    }
    if (bytes.size() >= kBufferSize) return file_.write_all(bytes);
    append(buffer_, bytes);
    return ok_status();
  }

  Status flush() {
    Status status = flush_buffer();
    flushed_ = status.ok();
    return status;
  }

 private:
  Status flush_buffer() {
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

  File& file_;
  Bytes buffer_;
  bool flushed_ = false;
};

// Reads through an 8192-byte buffer; reads of a stored length that the
// buffer does not hold go to the destination directly (see read_growing).
class BufferedReader {
 public:
  explicit BufferedReader(File& file) : file_(file), buffer_(kBufferSize) {}

  Status read_exact(uint64_t length, Bytes& out) {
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

 private:
  File& file_;
  Bytes buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Raises ValueError "{action} '{path}': {message}" with the path exactly as
// the caller gave it. An exception that a signal handler raised meanwhile is
// kept instead (here and in raise_file_error).
PyObject* raise_path_error(const char* action, PyObject* path, const CodecError& error) {
  if (PyErr_Occurred()) return nullptr;
  PyObject* message =
      PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace");
  if (message == nullptr) return nullptr;
  PyObject* text = PyUnicode_FromFormat("%s '%U': %U", action, path, message);
  Py_DECREF(message);
  if (text == nullptr) return nullptr;
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_file_error(std::string_view prefix, const CodecError& error) {
  if (PyErr_Occurred()) return nullptr;
  return raise_value_error(prefix, error.message);
}

Status write_container(BufferedWriter& writer, const ContainerParts& parts) {
  Bytes header;
  write_container_header(parts.header, header);
  Status status = writer.write(header);
  if (status) status = writer.write(parts.metadata_block);
  if (status) status = writer.write(parts.payload);
  return status;
}

// Steps of decompress_file after opening: every failure here is a
// decompression failure.
Result<Bytes> read_and_decode(File& input) {
  BufferedReader reader(input);
  Bytes header_bytes;
  Status status = reader.read_exact(HEADER_SIZE, header_bytes);
  if (!status) return status.take_error();
  Result<ContainerHeader> header = parse_container_header(header_bytes);
  if (!header) return header.take_error();
  Bytes block;
  if (header->block_len() != 0) {
    status = reader.read_exact(header->block_len(), block);
    if (!status) return status.take_error();
  }
  Bytes payload;
  status = reader.read_exact(header->compressed_size, payload);
  if (!status) return status.take_error();
  return decode_container_body(*header, block, payload);
}

}  // namespace

PyObject* compress_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"input_path", "output_path", "mode", "level"};
  static constexpr Signature kSignature{"compress_file", kNames, 4, 2};
  constexpr std::string_view kPrefix = "compression failed: ";
  try {
    PyObject* bound[4];
    std::string_view input_path, output_path, mode_text;
    std::optional<int32_t> level;
    if (!bind_arguments(kSignature, args, nargs, kwnames, bound)) return nullptr;
    if (!convert_str(bound[0], "input_path", input_path)) return nullptr;
    if (!convert_str(bound[1], "output_path", output_path)) return nullptr;
    if (bound[2] != nullptr && !convert_str(bound[2], "mode", mode_text)) return nullptr;
    if (!convert_level(bound[3], "level", level)) return nullptr;

    // The whole input is read before the output is touched, so both paths
    // may name the same file.
    Result<WholeFile> input = read_whole_file(input_path);
    if (!input) return raise_path_error("cannot read", bound[0], input.error());
    uint8_t mode = MODE_FAST;
    if (!parse_mode(bound[2], mode)) return nullptr;

    OutputFile output;
    Status created = output.open(output_path, input->id);
    if (!created) return raise_path_error("cannot create", bound[1], created.error());
    {
      BufferedWriter writer(output.file());
      Result<ContainerParts> parts = build_container(input->data, mode, FORMAT_AUTO, level);
      if (!parts) return raise_file_error(kPrefix, parts.error());
      Status written = write_container(writer, *parts);
      if (!written) return raise_file_error(kPrefix, written.error());
      Status flushed = writer.flush();
      if (!flushed) return raise_file_error("flush failed: ", flushed.error());
    }
    Status finished = output.finish();
    if (!finished) return raise_file_error("flush failed: ", finished.error());
    Status replaced = output.replace_target();
    if (!replaced) return raise_path_error("cannot create", bound[1], replaced.error());
    Py_RETURN_NONE;
  } catch (...) {
    return raise_unexpected(kPrefix);
  }
}

PyObject* decompress_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"input_path", "output_path"};
  static constexpr Signature kSignature{"decompress_file", kNames, 2, 2};
  constexpr std::string_view kPrefix = "decompression failed: ";
  try {
    PyObject* bound[2];
    std::string_view input_path, output_path;
    if (!bind_arguments(kSignature, args, nargs, kwnames, bound)) return nullptr;
    if (!convert_str(bound[0], "input_path", input_path)) return nullptr;
    if (!convert_str(bound[1], "output_path", output_path)) return nullptr;

    File input;
    Status opened = input.open(input_path, O_RDONLY);
    if (!opened) return raise_path_error("cannot open", bound[0], opened.error());
    Result<Bytes> result = read_and_decode(input);
    if (!result) return raise_file_error(kPrefix, result.error());

    OutputFile output;
    Status written = output.open(output_path, input.regular_file_id());
    if (written) written = output.file().write_all(*result);
    if (written) written = output.finish();
    if (written) written = output.replace_target();
    if (!written) return raise_path_error("cannot write", bound[1], written.error());
    Py_RETURN_NONE;
  } catch (...) {
    return raise_unexpected(kPrefix);
  }
}

}  // namespace qlv::py
