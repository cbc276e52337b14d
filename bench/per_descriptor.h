// One logger object per descriptor for the peer loggers, made on first use
// and kept for the run. Each thread remembers the last one it used, so a line
// takes no lock of the harness's own.
#pragma once

#include <map>
#include <mutex>
#include <utility>

namespace sayhello::bench {

// Make(fd) returns an owning pointer to the object for fd.
template <auto Make>
auto& PerDescriptor(int fd) {
  using Owner = decltype(Make(fd));
  static std::mutex guard;
  static std::map<int, Owner> made;
  static thread_local int cached_fd = -1;
  static thread_local decltype(&*std::declval<Owner&>()) cached = nullptr;
  if (fd == cached_fd && cached != nullptr) return *cached;
  const std::lock_guard hold(guard);
  Owner& owner = made[fd];
  if (!owner) owner = Make(fd);
  cached = &*owner;
  cached_fd = fd;
  return *owner;
}

}  // namespace sayhello::bench
