// The loader's one way of answering: a value, or the message that says what
// went wrong. Every operation of the loader that can fail returns one.
//
//   sayhello::Result<sayhello::Module> loaded = sayhello::LoadModule(path);
//   if (!loaded) return report(loaded.error());   // "cannot load module 'PATH': CAUSE"
//   const SayHello& plugin = loaded->plugin();
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace sayhello {

template <class T>
class [[nodiscard]] Result {
 public:
  static Result Success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result Failure(std::string message) { return Result(std::in_place_index<1>, std::move(message)); }

  bool ok() const noexcept { return outcome_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only when ok().
  const T& value() const& { return std::get<0>(outcome_); }
  T& value() & { return std::get<0>(outcome_); }
  T&& value() && { return std::get<0>(std::move(outcome_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

  // The message; only when !ok().
  const std::string& error() const& { return std::get<1>(outcome_); }

 private:
  template <std::size_t kIndex, class U>
  Result(std::in_place_index_t<kIndex> index, U&& content) : outcome_(index, std::forward<U>(content)) {}

  std::variant<T, std::string> outcome_;
};

// For operations that have nothing to give back but success.
template <>
class [[nodiscard]] Result<void> {
 public:
  static Result Success() { return Result(std::string(), true); }
  static Result Failure(std::string message) { return Result(std::move(message), false); }

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }

  // The message; only when !ok().
  const std::string& error() const& { return message_; }

 private:
  Result(std::string message, bool ok) : message_(std::move(message)), ok_(ok) {}

  std::string message_;
  bool ok_;
};

}  // namespace sayhello
