// Result<T>: the outcome of a value or action call, success (with a value for Result<KWAny>) or
// failure with a message. Exceptions stay exceptions: a Result reports only the failures an object
// chose to answer with, such as an unknown value name.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "kestrawl/any.h"

namespace kestrawl {

template <typename T>
class Result {
 public:
  // Success holding `value`.
  Result(T value = T()) : value_(std::move(value)) {}
  static Result failure(std::string message) {
    Result r;
    r.ok_ = false;
    r.error_ = std::move(message);
    return r;
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // The value of a success; std::logic_error with the failure's message otherwise.
  const T& value() const {
    if (!ok_) throw std::logic_error("Result holds a failure: " + error_);
    return value_;
  }
  // Empty for a success.
  const std::string& error() const { return error_; }

 private:
  bool ok_ = true;
  T value_{};
  std::string error_;
};

template <>
class Result<void> {
 public:
  // Success.
  Result() = default;
  static Result failure(std::string message) {
    Result r;
    r.ok_ = false;
    r.error_ = std::move(message);
    return r;
  }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = true;
  std::string error_;
};

}  // namespace kestrawl
