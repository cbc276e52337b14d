// The logger's one lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace stdlog::internal {

// A mutex for short critical sections: a thread writing the lines queued for
// it (see line_queue.h) or a line of its own, or the host changing the
// configuration.
//
// While lines follow each other quickly, the lock passes between threads that
// are running: a thread that finds it taken spins, and takes it the moment it
// is released, with no system call on either side. Only one waiter spins at a
// time, two while a woken one joins; the others sleep in the kernel (futex).
// Sleepers are woken one at a time while the lock is still busy, whenever
// nobody spins and otherwise every kHandOffsPerWaiter hand-offs, so that a
// woken thread is running again by its turn and the lock does not sit free
// waiting for it. A spinner that has waited kHandOffsPerWaiter hand-offs
// reserves the next release for itself, and a woken sleeper starts with that
// reservation, so a thread that loops on the lock cannot keep it from others.
// A spinner whose wait outlasts a few line writes (a write that blocks, a
// holder that lost its processor) sleeps too; the release wakes it.
//
// Fairness: the kernel wakes sleepers in the order they went to sleep, one
// every kHandOffsPerWaiter hand-offs or so, and a woken sleeper gets the lock
// within a few hand-offs (the lock is kept for it if it is slow to start). So
// a thread waits for about kHandOffsPerWaiter hand-offs for each other thread
// that waits with it; the lock's test holds it to kMaxHandOffsPerWaiter. A
// waiter that sleeps again because its wait outlasted the spin limit goes to
// the back of the sleepers, so on a machine short of processors a wait can
// be longer.
//
// The uncontended path is one compare-and-swap to lock and one atomic
// read-modify-write to unlock. The lock needs no allocation and no thread-local
// storage.
//
// Not handled, because the logger never asks for it: taking the lock again on
// a thread that holds it (a deadlock; the logger drops such re-entrant lines
// before locking), and thread cancellation while waiting (the logger holds
// cancellation off around its use).
//
// Constant-initialised and trivially destructible, like the rest of the
// logger's state. Leaves errno as it was. Meets the standard's Lockable
// requirements, so std::lock_guard and std::unique_lock work with it.
class LineLock {
 public:
  static constexpr std::uint32_t kHandOffsPerWaiter = 64;
  static constexpr std::uint32_t kMaxHandOffsPerWaiter = 3 * kHandOffsPerWaiter;

  constexpr LineLock() noexcept = default;
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  void lock() noexcept {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    if ((word & (kLocked | kReserved)) == 0 &&
        word_.compare_exchange_weak(word, Acquired(word), std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    LockContended();
  }

  // Takes the lock only if it is free and not reserved for a waiter.
  bool try_lock() noexcept {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    return (word & (kLocked | kReserved)) == 0 &&
           word_.compare_exchange_strong(word, Acquired(word), std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    const std::uint64_t held = word_.fetch_and(~(kLocked | kReserverAsleep), std::memory_order_release);
    if ((held & (kReserverAsleep | kSleepersMask)) != 0) WakeAfterUnlock(held);
  }

  // Makes the lock free with nobody waiting, in a child process after fork():
  // the thread that held it there, and any that waited for it, do not exist
  // in the child.
  void ResetInChild() noexcept { word_.store(0, std::memory_order_relaxed); }

 private:
  // The lock word. Its low half, which the kernel can sleep on, holds the
  // flags and the numbers of spinners and sleepers; the high half counts
  // acquisitions, so that waiters can tell how many hand-offs they waited.
  static constexpr std::uint64_t kLocked = 1;
  static constexpr std::uint64_t kReserved = 2;        // the next release belongs to a waiter
  static constexpr std::uint64_t kReserverAsleep = 4;  // that waiter sleeps on the lock word
  static constexpr std::uint64_t kWaking = 8;          // a sleeper has been woken and not yet started
  static constexpr std::uint64_t kSpinner = 16;        // bits 4-5: waiters spinning
  static constexpr std::uint64_t kSpinnersMask = 0x30;
  static constexpr std::uint64_t kReservedForWoken = 64;  // the reservation goes to the sleeper woken
  static constexpr std::uint64_t kSleeper = 128;          // bits 7-31: waiters asleep on wakes_
  static constexpr std::uint64_t kSleepersMask = 0xffff'ff80;
  static constexpr std::uint64_t kAcquisition = std::uint64_t{1} << 32;  // bits 32-63, wrapping

  static constexpr std::uint64_t Spinners(std::uint64_t word) noexcept { return (word & kSpinnersMask) / kSpinner; }
  // The word after taking the lock from its free state `word`.
  static constexpr std::uint64_t Acquired(std::uint64_t word) noexcept { return (word + kAcquisition) | kLocked; }

  struct Wait;
  void LockContended() noexcept;
  // Spins as a counted spinner: true once it holds the lock, false once it
  // has turned into a sleeper.
  bool SpinForTurn(Wait& wait) noexcept;
  // Sleeps as a counted sleeper until a wake issued since it counted itself
  // in reaches it, and returns as a spinner.
  void SleepUntilWoken(Wait& wait) noexcept;
  void WakeAfterUnlock(std::uint64_t held) noexcept;

  std::atomic<std::uint64_t> word_{0};
  std::atomic<std::uint32_t> wakes_{0};     // bumped for each sleeper woken
  std::atomic<std::uint32_t> woken_at_{0};  // the acquisition count when the last one was woken
};

}  // namespace stdlog::internal
