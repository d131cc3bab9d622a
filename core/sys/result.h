// System layer: the one error type and the value-or-error result every core
// operation returns. Errors travel as values; nothing below the Python
// binding throws across a function boundary.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace tallmap {

// An error as a value: what kind it is, the operating-system error number
// when there is one, and a message for people.
struct Error {
  enum class Kind : unsigned char {
    Os,           // a system call failed; `code` is its errno
    InvalidData,  // bytes from outside (a saved scan, a table) were refused
    Limit,        // a size or count beyond what the program handles
    Program,      // any other failure the program describes itself
  };
  Kind kind = Kind::Program;  // what went wrong, broadly
  int code = 0;               // errno for Kind::Os, else 0
  std::string text;           // for people; "... (os error N)" for Kind::Os

  // "{strerror(errnum)} (os error {errnum})", kind Os.
  static Error from_errno(int errnum);
  static Error invalid_data(std::string text) {
    return {.kind = Kind::InvalidData, .text = std::move(text)};
  }
  static Error limit(std::string text) { return {.kind = Kind::Limit, .text = std::move(text)}; }
  static Error program(std::string text) {
    return {.kind = Kind::Program, .text = std::move(text)};
  }
  // A Program error with what `e` says (its what(), or "unknown
  // exception"): how a failure thrown by code the program calls is carried
  // out as a value.
  static Error from_exception(std::exception_ptr e);

  bool is_os() const { return kind == Kind::Os; }
  bool is_invalid_data() const { return kind == Kind::InvalidData; }
};

// "{strerror(errnum)} (os error {errnum})": how every operating-system error
// reads, in messages and in Error::from_errno.
std::string os_error_text(int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error& error() { return std::get<1>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success with no value, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  Error& error() { return error_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace tallmap
