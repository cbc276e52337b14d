// Keeping errno as the caller had it: logging is invisible to the code around it.
#pragma once

#include <cerrno>

namespace stdlog::internal {

class ErrnoPreserved {
 public:
  ErrnoPreserved() noexcept : saved_(errno) {}
  ErrnoPreserved(const ErrnoPreserved&) = delete;
  ErrnoPreserved& operator=(const ErrnoPreserved&) = delete;
  ~ErrnoPreserved() { errno = saved_; }

 private:
  int saved_;
};

}  // namespace stdlog::internal
