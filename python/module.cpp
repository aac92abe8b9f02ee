// The extension module `_quillorant`: argument conversion, the calls into the
// container codec, and the mapping of every failure to a Python exception.
// No compression logic lives here.
#include "module.h"

#include <new>
#include <stdexcept>
#include <string>

#include "arguments.h"
#include "codec/codec.h"
#include "codec/container.h"
#include "util/reader.h"

namespace qlv::py {

// Always returns null, so callers can write `return raise_value_error(...)` straight from a
// failure path.
PyObject* raise_value_error(std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + message.size());
  text.append(prefix).append(message);
  // Library texts are expected to be ASCII; a stray byte must not turn the
  // error into a UnicodeDecodeError.
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (value == nullptr) return nullptr;
  PyErr_SetObject(PyExc_ValueError, value);
  Py_DECREF(value);
  return nullptr;
}

// Rethrows the exception in flight to dispatch on its type, so this works only inside a catch
// block. bad_alloc and length_error come before std::exception because both derive from it and
// would otherwise become ValueError.
PyObject* raise_unexpected(std::string_view prefix) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container size beyond what the allocator can ever give.
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Building the message can itself throw bad_alloc, and that case falls back to MemoryError.
    try {
      return raise_value_error(prefix, e.what());
    } catch (...) {
      return PyErr_NoMemory();
    }
  } catch (...) {
    try {
      return raise_value_error(prefix, "internal error");
    } catch (...) {
      return PyErr_NoMemory();
    }
  }
}

namespace {

// A table entry pairing a lower-case word with the enum code it selects.
template <class Code>
struct WordCode {
  const char* word;
  Code code;
};

// Matches the lower-cased text (the full Unicode lower-casing of str.lower,
// whatever a subclass defines) against the words (entries with .word and
// .code); null text is the default. An unknown word raises ValueError with
// the text as the caller wrote it.
template <class Code, class Words>
bool parse_word(PyObject* text, const Words& words, Code fallback, const char* unknown_format, Code& code) {
  if (text == nullptr) {
    code = fallback;
    return true;
  }
  // Calling lower through the str type instead of through the object runs str's own lower.
  PyObject* lowered = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", text);
  if (lowered == nullptr) return false;
  Py_ssize_t size = 0;
  // If the lowered text has no UTF-8 form, found stays false and that encoding error stays set; no
  // ValueError replaces it.
  const char* utf8 = PyUnicode_AsUTF8AndSize(lowered, &size);
  bool found = false;
  if (utf8 != nullptr) {
    std::string_view word(utf8, static_cast<size_t>(size));
    for (const auto& entry : words) {
      // Exact comparison after lowering: "FAST" matches "fast", but " fast" with a space does not.
      if (word == entry.word) {
        code = entry.code;
        found = true;
        break;
      }
    }
    // %U prints the text as the caller gave it, so "Maxx" is reported as 'Maxx', not lowered.
    if (!found) PyErr_Format(PyExc_ValueError, unknown_format, text);
  }
  Py_DECREF(lowered);
  return found;
}

}  // namespace

bool parse_mode(PyObject* text, Mode& mode) {
  // The words are distinct, so the order of the table does not affect the result; null text gives
  // MODE_FAST.
  static constexpr WordCode<Mode> kModes[] = {{"max", MODE_MAX}, {"balanced", MODE_BALANCED}, {"fast", MODE_FAST}};
  return parse_word(text, kModes, MODE_FAST, "unknown mode: '%U' (expected: fast, balanced, max)", mode);
}

}  // namespace qlv::py

namespace {

using namespace qlv;
using namespace qlv::py;

bool parse_format(PyObject* text, Format& format) {
  return parse_word(text, FORMAT_REQUEST_WORDS, FORMAT_AUTO, "unknown format: '%U' (expected: auto, json, ndjson, generic)",
                    format);
}

// Copies the buffer into a new bytes object; null with an error set when that fails.
PyObject* bytes_from(const Bytes& buffer) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                   static_cast<Py_ssize_t>(buffer.size()));
}

PyObject* compress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"data", "mode", "format", "level"};
  // Four parameters with only data required, so compress(b"...", "max") binds mode by position.
  static constexpr Signature kSignature{"compress", kNames, 4, 1};
  constexpr std::string_view kPrefix = "compression failed: ";
  try {
    PyObject* bound[4];
    if (!bind_arguments(kSignature, args, nargs, kwnames, bound)) return nullptr;
    ByteSpan data;
    // The words are converted here (type and UTF-8 form) and matched only
    // after every parameter has been converted.
    std::string_view mode_text, format_text;
    std::optional<int32_t> level;
    // Converting in parameter order means the first parameter with a wrong type is the one
    // reported.
    if (!convert_bytes(bound[0], "data", data)) return nullptr;
    if (bound[1] != nullptr && !convert_str(bound[1], "mode", mode_text)) return nullptr;
    if (bound[2] != nullptr && !convert_str(bound[2], "format", format_text)) return nullptr;
    if (!convert_level(bound[3], "level", level)) return nullptr;

    Mode mode = MODE_FAST;
    Format format = FORMAT_AUTO;
    // The || stops at the first failure, so an unknown mode is reported ahead of an unknown
    // format.
    if (!parse_mode(bound[1], mode) || !parse_format(bound[2], format)) return nullptr;

    Bytes out;
    Status status = compress_into(data, mode, format, level, out);
    // The codec's error text follows the prefix, e.g. "compression failed: " plus its message.
    if (!status) return raise_value_error(kPrefix, status.error().message);
    return bytes_from(out);
  } catch (...) {
    return raise_unexpected(kPrefix);
  }
}

// Binds and converts the one parameter `data` of decompress, info and
// detect_format.
bool bind_data(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, ByteSpan& data) {
  static constexpr const char* kNames[] = {"data"};
  // Built on each call because the function name differs between callers; the name list is shared.
  const Signature signature{function, kNames, 1, 1};
  PyObject* bound[1];
  // The && runs the conversion only after binding succeeded, so bound[0] is filled when it is
  // read.
  return bind_arguments(signature, args, nargs, kwnames, bound) && convert_bytes(bound[0], "data", data);
}

PyObject* decompress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::string_view kPrefix = "decompression failed: ";
  try {
    ByteSpan data;
    if (!bind_data("decompress", args, nargs, kwnames, data)) return nullptr;
    // The whole container is decoded in memory; any codec failure becomes a ValueError with the
    // decompression prefix.
    Result<Bytes> result = decompress_container(data);
    if (!result) return raise_value_error(kPrefix, result.error().message);
    return bytes_from(*result);
  } catch (...) {
    return raise_unexpected(kPrefix);
  }
}

// Reads the header and checks that the metadata block it announces is
// present; nothing is decoded.
Result<ContainerHeader> read_header_checked(ByteSpan data) {
  Result<ContainerHeader> header = parse_container_header(data);
  if (!header) return header;
  Reader reader(data);
  // A header that parses but whose announced metadata block is cut short is reported as unexpected
  // end of data, so info fails on truncated input.
  if (!reader.take(HEADER_SIZE) || !reader.fits(header->block_len())) return unexpected_eof();
  return header;
}

// Steals value; false with the Python error set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its constructor already failed with an error set; accepting it lets callers
  // chain the calls in one expression.
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  // The dict holds its own reference, so the caller's reference is released on success as well as
  // on failure.
  Py_DECREF(value);
  return rc == 0;
}

PyObject* str_from(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* info(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::string_view kPrefix = "invalid .qlv data: ";
  try {
    ByteSpan data;
    if (!bind_data("info", args, nargs, kwnames, data)) return nullptr;
    Result<ContainerHeader> header = read_header_checked(data);
    if (!header) return raise_value_error(kPrefix, header.error().message);
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return nullptr;
    // The coder name comes from a single flag bit: set gives "brotli", clear gives "zstd".
    const char* coder = (header->flags & FLAG_BROTLI) ? "brotli" : "zstd";
    // The && chain stops at the first failure, and values after it are never created, so none of
    // them leak.
    bool ok = set_item(dict, "mode", str_from(mode_name(header->mode))) &&
              set_item(dict, "format", str_from(format_name(header->format))) &&
              set_item(dict, "original_size", PyLong_FromUnsignedLongLong(header->original_size)) &&
              set_item(dict, "compressed_size", PyLong_FromUnsignedLongLong(header->compressed_size)) &&
              set_item(dict, "crc32", PyLong_FromUnsignedLong(header->crc32)) &&
              set_item(dict, "entropy_coder", PyUnicode_FromString(coder));
    if (!ok) {
      // Releases the partly filled dict; the Python error from the failed step stays set.
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  } catch (...) {
    return raise_unexpected(kPrefix);
  }
}

PyObject* detect_format(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    ByteSpan data;
    if (!bind_data("detect_format", args, nargs, kwnames, data)) return nullptr;
    return str_from(format_name(detect_input_format(data)));
  } catch (...) {
    // detect_format has no failure prefix, so an unexpected C++ error shows only its own text.
    return raise_unexpected("");
  }
}

// The cast passes through a no-argument function pointer type to reach PyCFunction; the
// METH_FASTCALL | METH_KEYWORDS flags tell the interpreter which signature to call with.
#define QLV_FASTCALL(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function))

// The text signature line and "--" let the interpreter expose the signature
// apart from the text.
PyMethodDef kMethods[] = {
    {"compress", QLV_FASTCALL(compress), METH_FASTCALL | METH_KEYWORDS,
     "compress(data, mode=\"fast\", format=\"auto\", level=None)\n"
     "--\n"
     "\n"
     "Compress JSON/NDJSON data.\n"
     "\n"
     "Args:\n"
     "    data: Input bytes to compress.\n"
     "    mode: Compression mode - \"fast\" (default), \"balanced\", or \"max\".\n"
     "    format: Format hint - \"auto\" (default), \"json\", \"ndjson\", \"generic\".\n"
     "    level: Optional zstd level override (fast mode only).\n"
     "\n"
     "Returns:\n"
     "    Compressed bytes in .qlv format."},
    {"decompress", QLV_FASTCALL(decompress), METH_FASTCALL | METH_KEYWORDS,
     "decompress(data)\n"
     "--\n"
     "\n"
     "Decompress .qlv data back to the original bytes.\n"
     "\n"
     "Args:\n"
     "    data: Compressed .qlv bytes.\n"
     "\n"
     "Returns:\n"
     "    Original decompressed bytes."},
    {"compress_file", QLV_FASTCALL(compress_file), METH_FASTCALL | METH_KEYWORDS,
     "compress_file(input_path, output_path, mode=\"fast\", level=None)\n"
     "--\n"
     "\n"
     "Compress a file to .qlv format.\n"
     "\n"
     "Args:\n"
     "    input_path: Path to the input file.\n"
     "    output_path: Path for the compressed output file.\n"
     "    mode: Compression mode - \"fast\" (default), \"balanced\", or \"max\".\n"
     "    level: Optional zstd level override (fast mode only)."},
    {"decompress_file", QLV_FASTCALL(decompress_file), METH_FASTCALL | METH_KEYWORDS,
     "decompress_file(input_path, output_path)\n"
     "--\n"
     "\n"
     "Decompress a .qlv file back to the original.\n"
     "\n"
     "Args:\n"
     "    input_path: Path to the .qlv file.\n"
     "    output_path: Path for the decompressed output file."},
    {"info", QLV_FASTCALL(info), METH_FASTCALL | METH_KEYWORDS,
     "info(data)\n"
     "--\n"
     "\n"
     "Get metadata from compressed .qlv bytes.\n"
     "\n"
     "Args:\n"
     "    data: Compressed .qlv bytes.\n"
     "\n"
     "Returns:\n"
     "    Dict with mode, format, original_size, compressed_size, crc32, entropy_coder."},
    {"detect_format", QLV_FASTCALL(detect_format), METH_FASTCALL | METH_KEYWORDS,
     "detect_format(data)\n"
     "--\n"
     "\n"
     "Detect the format of input data.\n"
     "\n"
     "Args:\n"
     "    data: Input bytes.\n"
     "\n"
     "Returns:\n"
     "    Detected format string: \"json\", \"ndjson\", \"generic\", etc."},
};

// Sets the attribute and appends its name to `__all__`, creating the list
// when the module has none. Steals value.
bool add_exported(PyObject* module, const char* name, PyObject* value) {
  // A null value means its constructor failed with the error set; that error is passed on.
  if (value == nullptr) return false;
  PyObject* dict = PyModule_GetDict(module);
  // Borrowed from the dict. A list created here stays alive through the dict after its own
  // reference is dropped, so `all` is still valid below.
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (all == nullptr) {
    all = PyList_New(0);
    bool stored = all != nullptr && PyDict_SetItemString(dict, "__all__", all) == 0;
    Py_XDECREF(all);
    if (!stored) {
      Py_DECREF(value);
      return false;
    }
  } else if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    Py_DECREF(value);
    return false;
  }
  PyObject* key = PyUnicode_InternFromString(name);
  // The name is appended to `__all__` before the attribute is set.
  bool ok = key != nullptr && PyList_Append(all, key) == 0 && PyObject_SetAttr(module, key, value) == 0;
  Py_XDECREF(key);
  Py_DECREF(value);
  return ok;
}

bool populate_module(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return false;
  bool ok = true;
  for (PyMethodDef& method : kMethods) {
    // Each function is bound to the module as self, with the module's name as its __module__; the
    // entries of kMethods must outlive those functions, which is why the table is a global.
    ok = add_exported(module, method.ml_name, PyCFunction_NewEx(&method, module, module_name));
    if (!ok) break;
  }
  Py_DECREF(module_name);
  return ok;
}

// Goes through add_exported, so "__version__" is listed in `__all__` like the functions.
bool add_version(PyObject* module) { return add_exported(module, "__version__", PyUnicode_FromString(QLV_VERSION)); }

// A size of 0 means the module keeps no per-module state.
PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "_quillorant", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The module is made once per process and belongs to the interpreter that
// made it: its functions hold no per-interpreter state to be copied.
PyObject* g_module = nullptr;
// -1 means that no module has been created yet.
int64_t g_interpreter_id = -1;

}  // namespace

PyMODINIT_FUNC PyInit__quillorant(void) {
  int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_module != nullptr) {
    if (interpreter_id != g_interpreter_id) {
      PyErr_SetString(PyExc_ImportError, "_quillorant can be loaded in only one interpreter per process");
      return nullptr;
    }
    // A repeated import in the same interpreter, e.g. after the module was removed from
    // sys.modules, gets a new reference to the same object.
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&kModuleDef);
  if (module == nullptr) return nullptr;
  // On failure g_module stays null, so a later import builds the module from scratch.
  if (!populate_module(module) || !add_version(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  g_interpreter_id = interpreter_id;
  // One reference stays in g_module for the life of the process; the other goes to the importer.
  Py_INCREF(g_module);
  return g_module;
}
