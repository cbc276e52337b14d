// The logger's one lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace stdlog::internal {

// A mutex for short critical sections: building one line and writing it.
//
// A thread that finds it taken spins as long as the lock keeps changing hands,
// since a line's write is over sooner than a sleep and a wake-up would take;
// it sleeps in the kernel only once one holder has kept the lock for a few
// microseconds (a write that blocks, a holder that lost its processor). Woken,
// it spins again. The lock word holds the locked bit, the number of sleepers
// (so that unlocking wakes one only when there is one) and a count of
// acquisitions (so that waiters see progress), all in one cache line's word.
//
// Constant-initialised and trivially destructible, like the rest of the
// logger's state. Leaves errno as it was.
class LineLock {
 public:
  constexpr LineLock() noexcept = default;
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  void lock() noexcept {
    std::uint32_t word = word_.load(std::memory_order_relaxed);
    if ((word & kLocked) == 0 &&
        word_.compare_exchange_weak(word, Acquired(word), std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    LockContended();
  }

  void unlock() noexcept {
    if ((word_.fetch_and(~kLocked, std::memory_order_release) & kSleepersMask) != 0) WakeOne();
  }

  // Makes the lock free again in a child process after fork(): the thread
  // that held it there, and any that slept on it, do not exist in the child.
  void ResetInChild() noexcept { word_.store(0, std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kLocked = 1;
  static constexpr std::uint32_t kSleeper = 2;  // bits 1-15: threads asleep on the word
  static constexpr std::uint32_t kSleepersMask = 0xfffe;
  static constexpr std::uint32_t kAcquisition = 1u << 16;  // bits 16-31: acquisitions, wrapping

  // The word after taking the lock from its free state `word`.
  static constexpr std::uint32_t Acquired(std::uint32_t word) noexcept { return (word + kAcquisition) | kLocked; }

  void LockContended() noexcept;
  // Spins while the lock makes progress; true once it is taken, false when
  // its holder has stalled.
  bool SpinWhileProgressing() noexcept;
  void WakeOne() noexcept;

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace stdlog::internal
