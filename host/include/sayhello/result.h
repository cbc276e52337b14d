// The loader's one way of answering: a value, or a failure that says what
// kind of thing went wrong and, in words, what and how to mend it. Every
// operation of the loader that can fail returns one.
//
//   sayhello::Result<sayhello::Module> loaded = sayhello::LoadModule(path);
//   if (!loaded) {
//     if (loaded.failure().kind() == sayhello::FailureKind::kNotFound) return report("no such module: " + path);
//     return report(loaded.error());   // "cannot load module 'PATH': CAUSE"
//   }
//   const SayHello& plugin = loaded->plugin();
//
// A failure passes upward unchanged, kind and message, whatever the value
// type of the result that carries it on:
//
//   const sayhello::Result<void> checked = sayhello::CheckModuleFile(path);
//   if (!checked) return sayhello::LoadResult(checked.failure());
//   return sayhello::LoadModule(path);
#ifndef SAYHELLO_RESULT_H_
#define SAYHELLO_RESULT_H_

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sayhello {

// What kind of thing went wrong, for a host to branch on; the message says
// the rest. Kinds are only ever added, and their numbers stay as they are.
enum class FailureKind : int {
  // The file is missing, or cannot be opened or read: a wrong path, a
  // permission, an I/O error, something that is not a regular file.
  kNotFound = 1,
  // The file is not a SayHello module: not an ELF shared library for x86-64
  // Linux, built without the compatibility note, or without SayHelloPlugin.
  kNotAModule = 2,
  // A module built for another interface: against another say_hello.h, for
  // another C++ runtime, or needing libraries or symbols this process cannot
  // give it; or a host built against a newer loader.
  kIncompatible = 3,
  // The file is damaged or truncated, or asks for what no module may (code
  // made writable, an executable stack).
  kDamaged = 4,
  // With trusted keys: the module, or a library loaded for it, is not signed,
  // or its signature does not verify by a trusted key; or a key file holds
  // no public key.
  kNotTrusted = 5,
  // The module's own code failed, in an isolation or sandbox helper: it
  // crashed, exited, hung, ran out of memory or broke its confinement while
  // loading or in a call.
  kModuleFailed = 6,
  // A resource of the system ran out or is not as it must be: memory,
  // descriptors, processes, the helper program missing or unsafe.
  kResource = 7,
  // The caller's own arguments: an empty path, options this loader cannot
  // read, a null pointer where an object is needed.
  kInvalidArgument = 8,
};

// Failure and Result live in an inline namespace, and carry an ABI tag, that
// keep them apart from the loader's releases 1.0 and 1.1, whose failures had
// no kind: the tag gives the functions that return them names of their own,
// and the loader goes on answering hosts built against those releases by the
// names and layout they were linked with. Code names them sayhello::Failure
// and sayhello::Result as ever.
inline namespace kinded {

// What went wrong: the failure of a Result. Its kind stays as it was made,
// however many callers put their context in front of its message.
class [[gnu::abi_tag("kind")]] Failure {
 public:
  Failure(FailureKind kind, std::string message) noexcept : message_(std::move(message)), kind_(kind) {}

  FailureKind kind() const noexcept { return kind_; }
  const std::string& message() const& noexcept { return message_; }
  std::string&& message()&& noexcept { return std::move(message_); }

  // The same failure, its message with context in front: "cannot load
  // module 'PATH': " before the cause.
  Failure Prefixed(std::string_view context) const { return Failure(kind_, std::string(context).append(message_)); }

 private:
  std::string message_;
  FailureKind kind_;
};

template <class T>
class [[nodiscard, gnu::abi_tag("kind")]] Result {
 public:
  // A value or a failure converts to a result, so that a function returns
  // either as it is.
  Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(sayhello::Failure failure) noexcept                               // NOLINT(google-explicit-constructor)
      : outcome_(std::in_place_index<1>, std::move(failure)) {}

  static Result Success(T value) { return Result(std::move(value)); }
  static Result Failure(FailureKind kind, std::string message) {
    return Result(sayhello::Failure(kind, std::move(message)));
  }

  bool ok() const noexcept { return outcome_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; only when ok().
  const T& value() const& { return std::get<0>(outcome_); }
  T& value()& { return std::get<0>(outcome_); }
  T&& value()&& { return std::get<0>(std::move(outcome_)); }
  const T& operator*() const& { return value(); }
  T& operator*()& { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The message; only when !ok().
  const std::string& error() const& { return failure().message(); }
  // The failure, to branch on its kind or hand it on; only when !ok().
  const sayhello::Failure& failure() const& { return std::get<1>(outcome_); }
  sayhello::Failure&& failure()&& { return std::get<1>(std::move(outcome_)); }

 private:
  std::variant<T, sayhello::Failure> outcome_;
};

// For operations that have nothing to give back but success. (It takes the
// tag of the template it specialises.)
template <>
class [[nodiscard]] Result<void> {
 public:
  Result(sayhello::Failure failure) noexcept  // NOLINT(google-explicit-constructor)
      : failure_(std::move(failure)), ok_(false) {}

  static Result Success() { return Result(); }
  static Result Failure(FailureKind kind, std::string message) {
    return Result(sayhello::Failure(kind, std::move(message)));
  }

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }

  // The message; only when !ok().
  const std::string& error() const& { return failure_.message(); }
  // The failure, to branch on its kind or hand it on; only when !ok().
  const sayhello::Failure& failure() const& { return failure_; }
  sayhello::Failure&& failure() && { return std::move(failure_); }

 private:
  Result() : failure_(FailureKind::kInvalidArgument, std::string()), ok_(true) {}

  sayhello::Failure failure_;
  bool ok_;
};

}  // namespace kinded
}  // namespace sayhello

#endif  // SAYHELLO_RESULT_H_
