// The file functions: compress a file into a container file and back.
//
// compress_file creates its output before coding, so a failure leaves what was
// written so far; decompress_file creates its output only after every check
// has passed, so a failure leaves an existing file untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

CodecError os_error(int code) {
  return other_error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

// Closes the descriptor when it goes out of scope; close errors are ignored,
// as when a file handle is dropped.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A path with a NUL byte cannot name a file; it is refused before open.
  Status open(std::string_view path, int flags) {
    if (path.find('\0') != std::string_view::npos) return other_error("file name contained an unexpected NUL byte");
    std::string name(path);
    do {
      fd_ = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return os_error(errno);
    return ok_status();
  }

  // Bytes read, 0 at the end of the file.
  Result<size_t> read_some(uint8_t* data, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return os_error(errno);
    }
  }

  // Bytes written; 0 means no progress.
  Result<size_t> write_some(ByteSpan bytes) {
    for (;;) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return os_error(errno);
    }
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

  // The size from the file's status: a first guess of how much there is to read.
  size_t size_hint() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  }

 private:
  int fd_ = -1;
};

Result<Bytes> read_whole_file(std::string_view path) {
  File file;
  Status opened = file.open(path, O_RDONLY);
  if (!opened) return opened.take_error();
  Bytes data;
  data.reserve(file.size_hint());
  Bytes chunk(64 * 1024);
  for (;;) {
    Result<size_t> n = file.read_some(chunk.data(), chunk.size());
    if (!n) return n.take_error();
    if (*n == 0) return data;
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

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

// Reads through an 8192-byte buffer. Exact reads of a stored length grow the
// destination piece by piece, so a length larger than the file never drives
// an allocation beyond about twice what the file holds.
class BufferedReader {
 public:
  explicit BufferedReader(File& file) : file_(file), buffer_(kBufferSize) {}

  Status read_exact(uint64_t length, Bytes& out) {
    out.clear();
    while (out.size() < length) {
      if (start_ == end_) {
        uint64_t wanted = length - out.size();
        if (wanted >= kBufferSize) {
          // Large reads bypass the buffer, in pieces that at most double
          // what has been read so far.
          size_t piece = static_cast<size_t>(std::min<uint64_t>(wanted, std::max<size_t>(out.size(), 1 << 16)));
          size_t old_size = out.size();
          out.resize(old_size + piece);
          Result<size_t> n = file_.read_some(out.data() + old_size, piece);
          if (!n) return n.take_error();
          out.resize(old_size + *n);
          if (*n == 0) return unexpected_eof();
          continue;
        }
        Result<size_t> n = file_.read_some(buffer_.data(), buffer_.size());
        if (!n) return n.take_error();
        if (*n == 0) return unexpected_eof();
        start_ = 0;
        end_ = *n;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(length - out.size(), end_ - start_));
      out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                 buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + take));
      start_ += take;
    }
    return ok_status();
  }

 private:
  File& file_;
  Bytes buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Raises ValueError "{action} '{path}': {message}" with the path exactly as
// the caller gave it.
PyObject* raise_path_error(const char* action, PyObject* path, const CodecError& error) {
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

    // The whole input is read before the output is truncated, so both paths
    // may name the same file.
    Result<Bytes> data = read_whole_file(input_path);
    if (!data) return raise_path_error("cannot read", bound[0], data.error());
    uint8_t mode = MODE_FAST;
    if (!parse_mode(bound[2], mode)) return nullptr;

    File output;
    Status created = output.open(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!created) return raise_path_error("cannot create", bound[1], created.error());
    BufferedWriter writer(output);
    Result<ContainerParts> parts = build_container(*data, mode, FORMAT_AUTO, level);
    if (!parts) return raise_value_error(kPrefix, parts.error().message);
    Status written = write_container(writer, *parts);
    if (!written) return raise_value_error(kPrefix, written.error().message);
    Status flushed = writer.flush();
    if (!flushed) return raise_value_error("flush failed: ", flushed.error().message);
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
    if (!result) return raise_value_error(kPrefix, result.error().message);

    File output;
    Status written = output.open(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (written) written = output.write_all(*result);
    if (!written) return raise_path_error("cannot write", bound[1], written.error());
    Py_RETURN_NONE;
  } catch (...) {
    return raise_unexpected(kPrefix);
  }
}

}  // namespace qlv::py
