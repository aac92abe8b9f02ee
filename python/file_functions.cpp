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
// The file handling, and how a signal interrupts a call blocked in the file
// system, is in posix_file.h.
#include <fcntl.h>

#include <optional>
#include <string>

#include "arguments.h"
#include "codec/codec.h"
#include "codec/container.h"
#include "module.h"
#include "posix_file.h"

namespace qlv::py {

namespace {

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

// Steps of decompress_file after opening: the driver's steps over the file
// instead of memory. Every failure here is a decompression failure.
Result<Bytes> read_and_decode(File& input) {
  BufferedReader reader(input);
  Result<ContainerParts> parts = take_container_parts<Bytes>([&reader](uint64_t n) -> Result<Bytes> {
    Bytes bytes;
    Status status = reader.read_exact(n, bytes);
    if (!status) return status.take_error();
    return bytes;
  });
  if (!parts) return parts.take_error();
  return decode_container_body(parts->header, parts->metadata_block, parts->payload);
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
    Mode mode = MODE_FAST;
    if (!parse_mode(bound[2], mode)) return nullptr;

    OutputFile output;
    Status created = output.open(output_path, input->id);
    if (!created) return raise_path_error("cannot create", bound[1], created.error());
    {
      BufferedWriter writer(output.file());
      Result<ContainerParts> parts = build_container(input->data, mode, FORMAT_AUTO, level);
      if (!parts) return raise_file_error(kPrefix, parts.error());
      Status written = write_container_parts(*parts, [&writer](ByteSpan bytes) { return writer.write(bytes); });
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
