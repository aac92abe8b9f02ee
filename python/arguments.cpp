/*
 * Implements the binding and conversion declared in arguments.h for fast calls, which pass
 * positional values followed by keyword values in one array and the keyword names in a separate
 * tuple. bind_arguments places every value into a slot of the Signature and raises the
 * interpreter's TypeError texts, using the helpers in the anonymous namespace to find keyword
 * names and word the errors. The convert_ functions then read each bound borrowed reference into a
 * C++ view or value. Every function returns false with a Python exception already set, so a caller
 * just returns null.
 */
#include "arguments.h"

#include <climits>

namespace qlv::py {

namespace {

// Linear scan with an exact ASCII comparison (0 means equal); for names {"data", "mode"} the key
// "mode" gives 1, and an unknown key gives -1.
Py_ssize_t find_parameter(const Signature& sig, PyObject* key) {
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) return i;
  }
  return -1;
}

// With defaults the message gives a range, e.g. compress with five values: "takes from 1 to 4
// positional arguments but 5 were given". Without defaults it gives a single count with singular
// or plural words.
void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  if (sig.required < sig.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given", sig.function,
                 sig.required, sig.count, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", sig.function, sig.count,
                 sig.count == 1 ? "" : "s", given, given == 1 ? "was" : "were");
  }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the way the interpreter lists
// missing parameters.
void raise_missing(const Signature& sig, PyObject* const* bound) {
  // Only the required prefix is scanned, since a parameter with a default is never missing. At
  // most eight names are collected.
  const char* missing[8];
  int count = 0;
  for (Py_ssize_t i = 0; i < sig.required && count < 8; ++i) {
    if (bound[i] == nullptr) missing[count++] = sig.names[i];
  }
  PyObject* names = PyUnicode_FromString("");
  for (int i = 0; i < count && names != nullptr; ++i) {
    // The string grows one name at a time from the previous result; three names take "", ", " and
    // ", and " in turn.
    const char* sep = i == 0 ? "" : (count == 2 ? " and " : (i + 1 == count ? ", and " : ", "));
    PyObject* joined = PyUnicode_FromFormat("%U%s'%s'", names, sep, missing[i]);
    // If the format call fails, joined is null with MemoryError set, the loop stops and the
    // function returns early.
    Py_DECREF(names);
    names = joined;
  }
  if (names == nullptr) return;
  PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %U", sig.function, count,
               count == 1 ? "" : "s", names);
  Py_DECREF(names);
}

// None is named "None" instead of its type name, so the message reads "must be bytes, not None".
const char* type_name(PyObject* obj) { return obj == Py_None ? "None" : Py_TYPE(obj)->tp_name; }

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) {
  // Positional values fill the leading slots and the rest start null, so the keyword pass can
  // detect duplicates. Any surplus positional values are caught by the count check further down.
  for (Py_ssize_t i = 0; i < sig.count; ++i) bound[i] = i < nargs ? args[i] : nullptr;

  // Keywords are matched before the positional count is judged, so a
  // duplicate or unknown keyword is reported first, as for a Python function.
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function);
      return false;
    }
    Py_ssize_t index = find_parameter(sig, key);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
      return false;
    }
    // The slot is already filled, either by position or by an earlier identical keyword.
    if (bound[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function, sig.names[index]);
      return false;
    }
    // Keyword values follow the positional ones in args, in kwnames order: compress(b"x", level=3)
    // has nargs 1, kwnames ("level",), and the value at args[1] lands in bound[3].
    bound[index] = args[nargs + k];
  }

  if (nargs > sig.count) {
    raise_too_many_positional(sig, nargs);
    return false;
  }
  // Only the first `required` slots must be filled; a null optional slot means the default.
  for (Py_ssize_t i = 0; i < sig.required; ++i) {
    if (bound[i] == nullptr) {
      raise_missing(sig, bound);
      return false;
    }
  }
  return true;
}

bool convert_bytes(PyObject* obj, const char* name, ByteSpan& out) {
  if (!PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': must be bytes, not %s", name, type_name(obj));
    return false;
  }
  // A view into the bytes object's own buffer; nothing is copied.
  out = ByteSpan(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  return true;
}

bool convert_str(PyObject* obj, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': must be str, not %s", name, type_name(obj));
    return false;
  }
  Py_ssize_t size = 0;
  // The UTF-8 form is kept inside the str object, so the pointer lives as long as the object does.
  // Null here means the interpreter's encoding error is already set, for example for a lone
  // surrogate.
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<size_t>(size));
  return true;
}

bool convert_level(PyObject* obj, const char* name, std::optional<int32_t>& out) {
  out.reset();
  if (obj == nullptr || obj == Py_None) return true;
  // Accepts int and any object with __index__, and rejects float with TypeError.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    // Only a type failure names the parameter; an error raised inside a
    // user's __index__ passes through as it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing makes value an exception instance, so %S prints its text: "argument 'level':
    // 'float' object cannot be interpreted as an integer".
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Format(PyExc_TypeError, "argument '%s': %S", name, value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return false;
  }
  // First the interpreter's own conversion (its OverflowError for huge
  // integers), then the 32-bit range.
  long wide = PyLong_AsLong(index);
  Py_DECREF(index);
  if (wide == -1 && PyErr_Occurred()) return false;
  // Example: 2**31 passes PyLong_AsLong on a 64-bit long and is then rejected here with the
  // interpreter's own wording.
  if (wide < INT32_MIN || wide > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<int32_t>(wide);
  return true;
}

}  // namespace qlv::py
