// How the logger's waiting threads wait: a bounded spin, then a sleep in the
// kernel on a 32-bit word, never longer than kLookAgainNs.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace stdlog::internal {

// How many times a waiter looks before it sleeps, a pause between two looks.
// Spinning pays while the thread it waits for is running and about to be
// done: a line's write is one system call, and a sleep and a wake-up cost two
// more and two context switches. The bound is a count, not a time, so that a
// waiter that shares its processor with the thread it waits for (a
// real-time one above all, which the scheduler lets spin for as long as it
// likes) gives the processor up after the same number of instructions on any
// machine. A pause lasts from about ten to about a hundred and fifty cycles
// on current x86 processors, so the spin lasts from a few to some tens of
// microseconds: a few line writes where system calls are slow, many where
// they are fast.
inline constexpr unsigned kSpinPauses = 1u << 11;

// The longest a waiter sleeps before it looks again for itself. A sleeper is
// woken by the thread that changes what it waits for; but that thread may be
// stopped, starved of processor time or in a signal handler between its
// change and the wake-up, or the wake-up may go to another sleeper that
// cannot run. The waiter then looks for itself after at most this long, so
// that a thread that cannot run delays no other thread for long, where it
// would otherwise delay it for as long as it cannot run. Long against a line,
// so that a sleeper that was woken on time almost never sees it expire; short
// against what a person or a watchdog notices.
inline constexpr long kLookAgainNs = 10'000'000;

// Sleeps while `word` holds `value`, for at most kLookAgainNs; may return
// early for no reason. Not a cancellation point.
inline void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
  static_assert(sizeof word == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
  const timespec limit{0, kLookAgainNs};
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, value, &limit, nullptr, 0);
}

// Wakes one thread sleeping on `word`, if there is one. The word may belong
// to a thread that has stopped waiting and left: every sleeper looks at what
// it waits for before it believes a wake-up, so a wake-up that reaches a
// stranger only makes it look again.
inline void FutexWakeOne(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void Pause() noexcept { __builtin_ia32_pause(); }

// Counts a waiter's looks: Spent() turns true after kSpinPauses of them.
class SpinBound {
 public:
  bool Spent() noexcept { return ++looks_ > kSpinPauses; }

 private:
  unsigned looks_ = 0;
};

}  // namespace stdlog::internal
