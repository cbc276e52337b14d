#include "line_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include "errno_preserved.h"

namespace stdlog::internal {
namespace {

// How long one holder may keep the lock before its waiters stop spinning, in
// time-stamp counter ticks (about 2-3 GHz): a few line writes' worth.
constexpr std::uint64_t kStallTicks = 10000;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

long Futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value) noexcept {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, nullptr, nullptr, 0);
}

}  // namespace

bool LineLock::SpinWhileProgressing() noexcept {
  std::uint32_t acquisitions_seen = word_.load(std::memory_order_relaxed) / kAcquisition;
  std::uint64_t stall_start = __rdtsc();
  for (;;) {
    std::uint32_t word = word_.load(std::memory_order_relaxed);
    if ((word & kLocked) == 0) {
      if (word_.compare_exchange_weak(word, Acquired(word), std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    if (word / kAcquisition != acquisitions_seen) {
      acquisitions_seen = word / kAcquisition;
      stall_start = __rdtsc();
    } else if (__rdtsc() - stall_start > kStallTicks) {
      return false;
    }
    _mm_pause();
  }
}

void LineLock::LockContended() noexcept {
  const ErrnoPreserved keep_errno;  // the futex calls may set it
  while (!SpinWhileProgressing()) {
    // Counted as a sleeper before sleeping, so that the holder's unlock wakes
    // us; the kernel sleeps only if the word is still the one counted in.
    std::uint32_t word = word_.load(std::memory_order_relaxed);
    if ((word & kLocked) == 0) continue;
    if (!word_.compare_exchange_strong(word, word + kSleeper, std::memory_order_relaxed, std::memory_order_relaxed)) {
      continue;
    }
    Futex(word_, FUTEX_WAIT_PRIVATE, word + kSleeper);
    word_.fetch_sub(kSleeper, std::memory_order_relaxed);
  }
}

void LineLock::WakeOne() noexcept {
  const ErrnoPreserved keep_errno;
  Futex(word_, FUTEX_WAKE_PRIVATE, 1);
}

}  // namespace stdlog::internal
