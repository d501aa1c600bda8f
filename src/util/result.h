// Error values carried beside results. Errors hold the text that is shown
// to the user unchanged; nothing is thrown across subsystems.
#pragma once

#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace portlark::util {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The error code's own message, as the system words it.
  static Error FromCode(const boost::system::error_code& ec) { return Error(ec.message(), ec); }
  Error(std::string message, const boost::system::error_code& ec) : message_(std::move(message)), code_(ec) {}

  const std::string& Message() const { return message_; }
  // The system error behind this one, when there is one.
  const boost::system::error_code& Code() const { return code_; }

 private:
  std::string message_;
  boost::system::error_code code_;
};

// Either a value or an Error.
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

 private:
  std::variant<T, Error> v_;
};

// Success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace portlark::util
