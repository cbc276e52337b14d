// An open descriptor, closed when it goes out of scope.
#pragma once

#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace sayhello::internal {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Descriptor() { Reset(); }

  int get() const noexcept { return fd_; }
  // Gives up ownership: the caller closes it.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens a module file for checking and loading: read-only, non-blocking so
// that a FIFO at path cannot stall the caller in open(), and never the
// controlling terminal. Negative get() on failure, with errno set.
inline Descriptor OpenModuleFile(const std::string& path) noexcept {
  return Descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

}  // namespace sayhello::internal
