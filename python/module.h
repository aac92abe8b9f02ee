// Pieces of the module shared by the in-memory and the file functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>

#include "util/codes.h"

namespace qlv::py {

// Raises ValueError with prefix + message; returns null.
PyObject* raise_value_error(std::string_view prefix, std::string_view message);

// Called from a catch block: turns the C++ exception in flight into a Python
// exception (MemoryError for a failed allocation, otherwise ValueError with
// the prefix) and returns null.
PyObject* raise_unexpected(std::string_view prefix);

// A mode word (null: the default "fast") to its code; false with ValueError
// set for an unknown word.
bool parse_mode(PyObject* text, Mode& mode);

// The file functions, registered in the module's method table.
PyObject* compress_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decompress_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qlv::py
