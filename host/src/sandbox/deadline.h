// Time limits as deadlines on the steady clock, and waiting for a descriptor
// until one.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <poll.h>

namespace sayhello::internal {

// now + limit on the steady clock, or the end of time where that lies past
// what the clock counts: a limit too large to reach is no limit.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  if (limit <= std::chrono::milliseconds::zero()) return now;
  if (limit >=
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now)) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + limit;
}

// Waits until fd is ready for events (or its peer went, or it failed: the
// read or write that follows says which); false at the deadline.
inline bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd watch{fd, events, 0};
    const int ready = poll(&watch, 1, timeout);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

}  // namespace sayhello::internal
