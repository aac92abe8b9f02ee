// The error value of the core library and a small result type around it.
// Core functions never throw across a module boundary: they return one of these.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qlv {

enum class ErrorKind { InvalidData, UnexpectedEof, Other };

struct CodecError {
  ErrorKind kind;
  std::string message;
};

inline CodecError invalid_data(std::string message) { return {ErrorKind::InvalidData, std::move(message)}; }
inline CodecError unexpected_eof(std::string message = "failed to fill whole buffer") {
  return {ErrorKind::UnexpectedEof, std::move(message)};
}
inline CodecError other_error(std::string message) { return {ErrorKind::Other, std::move(message)}; }

// Either a value or a CodecError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(CodecError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const CodecError& error() const { return std::get<1>(v_); }
  CodecError take_error() { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, CodecError> v_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace qlv
