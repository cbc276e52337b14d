// The logger's locks: a mutex on one futex word, which holds the holder's
// thread number and whether threads may sleep on it. Unlike std::mutex, it is
// constant-initialised and trivially destructible, so the logger works before
// any constructor runs and after every destructor; it tells exactly whether
// this thread holds it, which a fork() from a signal handler must know at any
// instruction of the thread it interrupted; and a forked child can free it,
// since fork() waits for no line and the child may inherit it held by a
// thread that the child does not have.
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

// This thread's number for the locks: its thread id, which no other living
// thread has. Learnt on first use; a forked child learns its own afresh.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local std::uint32_t thread_number = 0;
inline std::uint32_t ThisThreadsNumber() noexcept {
  if (thread_number == 0) [[unlikely]]
    thread_number = static_cast<std::uint32_t>(gettid());
  return thread_number;
}
// In a child process after fork(), on its one thread: returns the thread's
// number in the parent, and lets it learn its own.
inline std::uint32_t ForgetParentsNumber() noexcept {
  const std::uint32_t before = ThisThreadsNumber();
  thread_number = 0;
  return before;
}

class FutexLock {
 public:
  constexpr FutexLock() noexcept = default;

  void lock() noexcept {
    if (!try_lock()) [[unlikely]]
      WaitAndLock();
  }

  bool try_lock() noexcept {
    std::uint32_t free = kFree;
    return word_.compare_exchange_strong(free, ThisThreadsNumber(), std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }

  void unlock() noexcept {
    if ((word_.exchange(kFree, std::memory_order_release) & kSleepers) != 0) [[unlikely]]
      WakeOne();
  }

  bool HeldByThisThread() const noexcept {
    return (word_.load(std::memory_order_relaxed) & ~kSleepers) == ThisThreadsNumber();
  }

  // In a child process after fork(), on its one thread, which was numbered
  // `before` in the parent: keeps the lock held if that thread held it (and
  // returns true), else frees it, since whoever else held it or slept on it
  // does not exist in the child.
  bool ForkedChild(std::uint32_t before) noexcept {
    const bool held = (word_.load(std::memory_order_relaxed) & ~kSleepers) == before;
    word_.store(held ? ThisThreadsNumber() : kFree, std::memory_order_relaxed);
    return held;
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kSleepers = 1u << 31;  // above any thread id

  // A thread that takes the lock here cannot know whether others still sleep,
  // so it marks the lock as having sleepers: its release then wakes one, or
  // makes one futex call for nothing.
  [[gnu::noinline]] void WaitAndLock() noexcept {
    const ErrnoPreserved keep_errno;
    for (std::uint32_t word = word_.load(std::memory_order_relaxed);;) {
      if (word == kFree) {
        const std::uint32_t taken = ThisThreadsNumber() | kSleepers;
        if (word_.compare_exchange_weak(word, taken, std::memory_order_acquire, std::memory_order_relaxed)) return;
      } else if ((word & kSleepers) != 0 ||
                 word_.compare_exchange_weak(word, word | kSleepers, std::memory_order_relaxed)) {
        // The C library has no futex(); it returns at once if the word changed.
        syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, word | kSleepers, nullptr, nullptr, 0);
        word = word_.load(std::memory_order_relaxed);
      }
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
