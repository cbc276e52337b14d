// How the C interface answers: a sayhello_status, and a sayhello_error made
// from a Failure where the caller asked for one. Every entry point that does
// more than read runs its body through Guarded, so that no exception crosses
// into C.
#pragma once

#include <sayhello/result.h>
#include <sayhello/sayhello.h>

#include <exception>
#include <new>
#include <string>

struct sayhello_error {
  sayhello_status kind;
  std::string message;
};

namespace sayhello::c_api {

// The caller's error argument is usable: null (the status alone) or pointing
// to a null pointer, where a failure is stored.
inline bool ErrorSlotFree(sayhello_error** error) noexcept { return error == nullptr || *error == nullptr; }

// Stores a failure in *error where one was asked for; its kind as a status.
sayhello_status Report(const Failure& failure, sayhello_error** error) noexcept;
// The failure of a caller's argument: "FUNCTION: WHAT".
sayhello_status InvalidArgument(const char* function, const char* what, sayhello_error** error) noexcept;
// Memory ran out: SAYHELLO_RESOURCE, "out of memory".
sayhello_status OutOfMemory(sayhello_error** error) noexcept;
// What else an entry point caught: SAYHELLO_RESOURCE with its text.
sayhello_status Unexpected(const char* what, sayhello_error** error) noexcept;

// Runs body, a callable returning Result<void>, and answers for it:
// SAYHELLO_OK, the kind of its failure, or SAYHELLO_RESOURCE for what it
// throws.
template <class Body>
sayhello_status Guarded(sayhello_error** error, Body&& body) noexcept {
  if (!ErrorSlotFree(error)) return SAYHELLO_INVALID_ARGUMENT;
  try {
    const Result<void> done = body();
    if (done) return SAYHELLO_OK;
    return Report(done.failure(), error);
  } catch (const std::bad_alloc&) {
    return OutOfMemory(error);
  } catch (const std::exception& caught) {
    return Unexpected(caught.what(), error);
  } catch (...) {
    return Unexpected("an unknown exception", error);
  }
}

}  // namespace sayhello::c_api
