#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vendelorbix::support {

/// The failure side of a Result: the code (or code:detail) text that a caller
/// answers with. Never free text for the page; internal details name the call
/// that failed.
struct Error {
  std::string text;
};

/// Builds an Error from anything convertible to a string.
inline Error err(std::string text) {
  return Error{std::move(text)};
}

/// A value or an Error. Small on purpose: the code base only needs "did it
/// work, and if not, which code".
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  const std::string& error_text() const { return error().text; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& error_text() const { return error_.text; }

 private:
  Error error_;
  bool ok_ = true;
};

/// The success value of a Result<void>.
inline Result<void> ok() {
  return {};
}

}  // namespace vendelorbix::support
