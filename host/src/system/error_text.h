// The text of a system error number, safe to get from any thread, and the
// kind of failure it makes.
#pragma once

#include <sayhello/result.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sayhello::internal {

inline std::string ErrorText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, in buffer or in static storage.
  return strerror_r(error, buffer, sizeof buffer);
}

// A file that cannot be opened or read is not found, unless the system ran
// out of what opening or reading it takes.
inline FailureKind KindOfFileError(int error) {
  switch (error) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case EAGAIN:
      return FailureKind::kResource;
    default:
      return FailureKind::kNotFound;
  }
}

// Failure(KindOfFileError(error), context + its text).
inline Failure FileError(int error, const std::string& context = {}) {
  return Failure(KindOfFileError(error), context + ErrorText(error));
}

}  // namespace sayhello::internal
