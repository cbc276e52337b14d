// <sayhello/result.h> as the loader's releases 1.0 and 1.1 had it, whose
// failures carried a message and no kind: the layout of what their entry
// points return, byte for byte, for the loader's own definitions of those
// entry points (release_1_entry_points.cpp) and for the test host built as a
// host of those releases was. Never changed: hosts built against it rely on
// every byte.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace sayhello {

// What went wrong: the message of a failed Result.
class Failure {
 public:
  explicit Failure(std::string message) noexcept : message_(std::move(message)) {}

  const std::string& message() const& noexcept { return message_; }
  std::string&& message() && noexcept { return std::move(message_); }

 private:
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // A value or a failure converts to a result, so that a function returns
  // either as it is.
  Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(sayhello::Failure failure) noexcept                               // NOLINT(google-explicit-constructor)
      : outcome_(std::in_place_index<1>, std::move(failure)) {}

  static Result Success(T value) { return Result(std::move(value)); }
  static Result Failure(std::string message) { return Result(sayhello::Failure(std::move(message))); }

  bool ok() const noexcept { return outcome_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only when ok().
  const T& value() const& { return std::get<0>(outcome_); }
  T& value() & { return std::get<0>(outcome_); }
  T&& value() && { return std::get<0>(std::move(outcome_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The message; only when !ok().
  const std::string& error() const& { return failure().message(); }
  // The failure, to hand on to the caller; only when !ok().
  const sayhello::Failure& failure() const& { return std::get<1>(outcome_); }
  sayhello::Failure&& failure() && { return std::get<1>(std::move(outcome_)); }

 private:
  std::variant<T, sayhello::Failure> outcome_;
};

// For operations that have nothing to give back but success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result(sayhello::Failure failure) noexcept  // NOLINT(google-explicit-constructor)
      : failure_(std::move(failure)), ok_(false) {}

  static Result Success() { return Result(); }
  static Result Failure(std::string message) { return Result(sayhello::Failure(std::move(message))); }

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }

  // The message; only when !ok().
  const std::string& error() const& { return failure_.message(); }
  // The failure, to hand on to the caller; only when !ok().
  const sayhello::Failure& failure() const& { return failure_; }
  sayhello::Failure&& failure() && { return std::move(failure_); }

 private:
  Result() : failure_(std::string()), ok_(true) {}

  sayhello::Failure failure_;
  bool ok_;
};

}  // namespace sayhello
