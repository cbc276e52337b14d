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

// Disables cancellation of the calling thread for its lifetime, so that the
// cancellation points it covers (the C library's write, poll, close, a host's
// LineSink) finish their work instead of unwinding: the logger's functions
// are noexcept, and a cancellation that unwound through one would end the
// process. A request that arrives meanwhile is acted on at the thread's next
// cancellation point outside.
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
