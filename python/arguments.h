// Binding and conversion of the arguments of the module's functions.
//
// Every function binds its arguments the way a Python function with the same
// parameter list would (same TypeError texts), then converts each parameter
// in order before doing any work.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/bytes.h"

namespace qlv::py {

// A parameter list: every parameter may be given by position or keyword; the
// first `required` ones have no default.
struct Signature {
  const char* function;
  const char* const* names;
  Py_ssize_t count;
  Py_ssize_t required;
};

// Fills bound[0..count) with borrowed references, null for a parameter that
// was not given. Returns false with TypeError set when the call does not bind.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound);

// `bytes` (or a subclass): a view of its buffer, valid while the object lives.
bool convert_bytes(PyObject* obj, const char* name, ByteSpan& out);

// `str` (or a subclass): its UTF-8 text, valid while the object lives. A text
// without a UTF-8 form raises the interpreter's own encoding error.
bool convert_str(PyObject* obj, const char* name, std::string_view& out);

// Absent or None: no level. Otherwise an integer in the signed 32-bit range.
bool convert_level(PyObject* obj, const char* name, std::optional<int32_t>& out);

}  // namespace qlv::py
