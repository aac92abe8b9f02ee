// Pieces of the module shared by the in-memory and the file functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qlv::py {

// Raises ValueError with prefix + message.
void raise_value_error(std::string_view prefix, std::string_view message);

// Called from a catch block: turns the C++ exception in flight into a Python
// exception (MemoryError for a failed allocation, otherwise ValueError with
// the prefix) and returns null.
PyObject* raise_unexpected(std::string_view prefix);

struct WordCode {
  const char* word;
  int code;
};

inline constexpr int kWordUnknown = -1;
inline constexpr int kWordError = -2;

// The code of the word that the lower-cased text equals, kWordUnknown when
// there is none, kWordError with a Python error set.
int lookup_word_in(PyObject* text, const WordCode* words, size_t count);

template <size_t N>
int lookup_word(PyObject* text, const WordCode (&words)[N]) {
  return lookup_word_in(text, words, N);
}

// A mode word (null: the default "fast") to its code; false with ValueError
// set for an unknown word.
bool parse_mode(PyObject* text, uint8_t& mode);

// The file functions, registered in the module's method table.
PyObject* compress_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* decompress_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qlv::py
