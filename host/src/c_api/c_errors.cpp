#include "c_api/c_errors.h"

#include <string>
#include <type_traits>
#include <utility>

namespace sayhello::c_api {
namespace {

// The statuses are FailureKind's numbers, which neither side may change.
static_assert(std::is_same_v<std::underlying_type_t<FailureKind>, int>);
static_assert(SAYHELLO_NOT_FOUND == static_cast<int>(FailureKind::kNotFound));
static_assert(SAYHELLO_NOT_A_MODULE == static_cast<int>(FailureKind::kNotAModule));
static_assert(SAYHELLO_INCOMPATIBLE == static_cast<int>(FailureKind::kIncompatible));
static_assert(SAYHELLO_DAMAGED == static_cast<int>(FailureKind::kDamaged));
static_assert(SAYHELLO_NOT_TRUSTED == static_cast<int>(FailureKind::kNotTrusted));
static_assert(SAYHELLO_MODULE_FAILED == static_cast<int>(FailureKind::kModuleFailed));
static_assert(SAYHELLO_RESOURCE == static_cast<int>(FailureKind::kResource));
static_assert(SAYHELLO_INVALID_ARGUMENT == static_cast<int>(FailureKind::kInvalidArgument));

// The error handed out when memory for another has run out: made without
// allocating (its text fits the string's own buffer), never freed.
sayhello_error& OutOfMemoryError() noexcept {
  static sayhello_error error{SAYHELLO_RESOURCE, "out of memory"};
  return error;
}

// Stores an error only where asked for one and none is there: an error
// argument that points to one already is never overwritten.
sayhello_status Store(sayhello_status kind, std::string message, sayhello_error** error) noexcept {
  if (!ErrorSlotFree(error)) return SAYHELLO_INVALID_ARGUMENT;
  if (error == nullptr) return kind;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the caller's, freed by sayhello_error_free
  *error = new (std::nothrow) sayhello_error{kind, std::move(message)};
  if (*error == nullptr) *error = &OutOfMemoryError();
  return kind;
}

}  // namespace

sayhello_status Report(const Failure& failure, sayhello_error** error) noexcept {
  const auto kind = static_cast<sayhello_status>(failure.kind());
  if (error == nullptr) return kind;  // no copy of the message to make
  try {
    return Store(kind, failure.message(), error);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(error);
  }
}

sayhello_status InvalidArgument(const char* function, const char* what, sayhello_error** error) noexcept {
  try {
    return Store(SAYHELLO_INVALID_ARGUMENT, std::string(function) + ": " + what, error);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(error);
  }
}

sayhello_status OutOfMemory(sayhello_error** error) noexcept {
  if (!ErrorSlotFree(error)) return SAYHELLO_INVALID_ARGUMENT;
  if (error != nullptr) *error = &OutOfMemoryError();
  return SAYHELLO_RESOURCE;
}

sayhello_status Unexpected(const char* what, sayhello_error** error) noexcept {
  try {
    return Store(SAYHELLO_RESOURCE, what, error);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(error);
  }
}

}  // namespace sayhello::c_api

extern "C" {

sayhello_status sayhello_error_kind(const sayhello_error* error) {
  return error != nullptr ? error->kind : SAYHELLO_OK;
}

const char* sayhello_error_message(const sayhello_error* error) {
  return error != nullptr ? error->message.c_str() : "";
}

void sayhello_error_free(sayhello_error* error) {
  if (error != &sayhello::c_api::OutOfMemoryError()) delete error;  // NOLINT(cppcoreguidelines-owning-memory)
}

}  // extern "C"
