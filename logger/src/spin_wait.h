// The waiting primitives the logger's lock and line queue share: spinning
// for a bounded time, then sleeping in the kernel on a 32-bit word.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace stdlog::internal {

// How long a waiter spins before it sleeps: several line writes, and more
// than the few microseconds that sleeping and being woken take.
inline constexpr long kSpinLimitNs = 30'000;

// Sleeps while the 32 bits at `word` still hold `value`; may return early.
// True if woken by a FutexWakeOne. Not a cancellation point.
inline bool FutexWait(void* word, std::uint32_t value) noexcept {
  return syscall(SYS_futex, static_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0) == 0;
}

inline void FutexWakeOne(void* word) noexcept {
  syscall(SYS_futex, static_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void Pause() noexcept { __builtin_ia32_pause(); }

// Bounds a spin in time: Spent() turns true once the spin has lasted
// kSpinLimitNs. The clock is read without a system call, and only every few
// pauses.
class SpinBudget {
 public:
  // Counts a pause; true once the spin has lasted kSpinLimitNs.
  bool Spent() noexcept {
    if (++pauses_ % kPausesPerClockRead != 0) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!started_) {
      start_ = now;
      started_ = true;
      return false;
    }
    return (now.tv_sec - start_.tv_sec) * 1'000'000'000L + (now.tv_nsec - start_.tv_nsec) > kSpinLimitNs;
  }
  // True every few pauses, first on the first: a point at which to look at
  // whatever else may end the spin.
  bool Checkpoint() const noexcept { return pauses_ % kPausesPerClockRead == 1; }

 private:
  static constexpr unsigned kPausesPerClockRead = 16;
  unsigned pauses_ = 0;
  bool started_ = false;
  timespec start_{};
};

}  // namespace stdlog::internal
