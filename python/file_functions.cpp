// The file functions: compress a file into a container file and back.
#include <optional>

#include "arguments.h"
#include "module.h"

namespace qlv::py {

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
    raise_value_error(kPrefix, "file functions are not built yet");
    return nullptr;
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
    raise_value_error(kPrefix, "file functions are not built yet");
    return nullptr;
  } catch (...) {
    return raise_unexpected(kPrefix);
  }
}

}  // namespace qlv::py
