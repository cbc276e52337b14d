// What the logger keeps of its caller's thread: logging is invisible to the
// code around it.
#pragma once

#include <pthread.h>

#include <cerrno>

namespace stdlog::internal {

// Keeps errno as the caller had it.
class ErrnoPreserved {
 public:
  ErrnoPreserved() noexcept : saved_(errno) {}
  ErrnoPreserved(const ErrnoPreserved&) = delete;
  ErrnoPreserved& operator=(const ErrnoPreserved&) = delete;
  ~ErrnoPreserved() { errno = saved_; }

 private:
  int saved_;
};

// Disables cancellation of the calling thread for its lifetime: the
// cancellation points it covers (the C library's write, poll, close, a
// LineSink) finish instead of unwinding through the logger's noexcept
// functions, which would end the process. A request is acted on later.
class CancellationDisabled {
 public:
  CancellationDisabled() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  CancellationDisabled(const CancellationDisabled&) = delete;
  CancellationDisabled& operator=(const CancellationDisabled&) = delete;
  ~CancellationDisabled() { pthread_setcancelstate(previous_, nullptr); }

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace stdlog::internal
