// The logger's locks: a mutex on one futex word, as the C library builds its
// own (free, held, held with sleepers). std::mutex cannot promise what the
// logger needs of it: constant initialisation and a trivial destructor, so
// that the logger works before any constructor of the process runs and after
// every destructor; and a way for a forked child to free it (Reset), since
// fork() waits for no line and the child may inherit it held by a thread it
// does not have.
//
// A thread that finds it held sleeps in the kernel at once, without spinning,
// so a waiter never keeps a processor from the holder, whatever their
// priorities. A release wakes one sleeper, which then takes the lock like any
// other thread: the lock is never handed to a chosen thread. Not a
// cancellation point. Leaves errno as it was.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "caller_state.h"

namespace stdlog::internal {

class FutexLock {
 public:
  constexpr FutexLock() noexcept = default;

  void lock() noexcept {
    if (!try_lock()) [[unlikely]]
      WaitAndLock();
  }

  bool try_lock() noexcept {
    std::uint32_t free = kFree;
    return word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if (word_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) [[unlikely]]
      WakeOne();
  }

  // Frees the lock, in a child process after fork(): whoever held it or slept
  // on it there does not exist in the child.
  void Reset() noexcept { word_.store(kFree, std::memory_order_relaxed); }

 private:
  enum : std::uint32_t { kFree, kHeld, kHeldWithSleepers };

  // A thread that takes the lock here cannot know whether others still sleep,
  // so it marks the lock as having sleepers: its release then wakes one, or
  // makes one futex call for nothing.
  [[gnu::noinline]] void WaitAndLock() noexcept {
    const ErrnoPreserved keep_errno;
    while (word_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
      // The C library has no futex(); it returns at once if the word changed.
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr, 0);
    }
  }

  [[gnu::noinline]] void WakeOne() noexcept {
    const ErrnoPreserved keep_errno;
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
                "the kernel sleeps on the word itself");
  std::atomic<std::uint32_t> word_{kFree};
};

}  // namespace stdlog::internal
