// The POSIX file layer under the module's file functions: descriptors that
// close themselves, whole-file reads, buffered reading and writing, and an
// output that replaces its target only once it is complete.
//
// A call blocked in the file system (a FIFO without a writer) is interrupted
// by a signal: the Python signal handlers run before every attempt, and an
// exception that one raises ends the call with an error whose text is never
// shown (the caller checks PyErr_Occurred and keeps that exception).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/codec_error.h"

namespace qlv::py {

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
  ~File();

  // Takes over a descriptor opened elsewhere.
  void adopt(int fd) { fd_ = fd; }

  Status close();

  // A path with a NUL byte cannot name a file; it is refused before open.
  Status open(std::string_view path, int flags);

  // Bytes read, 0 at the end of the file.
  Result<size_t> read_some(uint8_t* data, size_t size);

  // Bytes written; 0 means no progress.
  Result<size_t> write_some(ByteSpan bytes);

  Status write_all(ByteSpan bytes);

  Status sync();

  // The file's status; nullopt when fstat fails.
  std::optional<struct stat> status() const;

  // The file's identity when it is a regular file.
  std::optional<FileId> regular_file_id() const;

 private:
  int fd_ = -1;
};

// The whole file, with the identity of a regular file.
struct WholeFile {
  Bytes data;
  std::optional<FileId> id;
};

Result<WholeFile> read_whole_file(std::string_view path);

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
  ~OutputFile();

  Status open(std::string_view path, std::optional<FileId> input);

  File& file() { return file_; }

  // Everything is written: a temporary file is synced to the disk before it
  // may replace the only copy of the input; then the file is closed.
  Status finish();

  // After finish(): the temporary file replaces the target.
  Status replace_target();

 private:
  Status open_beside(const std::string& name, const struct stat& st);

  File file_;
  std::string target_;
  std::string temporary_path_;
};

// Collects small writes into an 8192-byte buffer; a write that does not fit
// in the free space flushes the buffer and, when it is as large as the
// buffer, goes to the file directly.
class BufferedWriter {
 public:
  explicit BufferedWriter(File& file);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  // Dropped without a flush (a failure): what is still buffered is written
  // if possible.
  ~BufferedWriter();

  Status write(ByteSpan bytes);
  Status flush();

 private:
  Status flush_buffer();

  File& file_;
  Bytes buffer_;
  bool flushed_ = false;
};

// Reads through an 8192-byte buffer; reads of a stored length that the
// buffer does not hold go to the destination directly, in pieces that grow
// with what the file really holds, so no stored length drives an allocation
// beyond about twice the file's size.
class BufferedReader {
 public:
  explicit BufferedReader(File& file);

  // Exactly length bytes into out, or UnexpectedEof.
  Status read_exact(uint64_t length, Bytes& out);

 private:
  File& file_;
  Bytes buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace qlv::py
