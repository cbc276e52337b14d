// The text of a system error number, safe to get from any thread.
#pragma once

#include <cstring>
#include <string>

namespace sayhello::internal {

inline std::string ErrorText(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, in buffer or in static storage.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace sayhello::internal
