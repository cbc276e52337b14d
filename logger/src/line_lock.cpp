#include "line_lock.h"

#include <bit>

#include "errno_preserved.h"
#include "spin_wait.h"

namespace stdlog::internal {
namespace {

// Spinners besides one woken sleeper that is joining them.
constexpr std::uint64_t kMaxSpinners = 1;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);
// The kernel sleeps on 32 bits; on the lock word it watches the low half.
static_assert(std::endian::native == std::endian::little);

std::uint32_t LowHalf(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }
std::uint32_t Acquisitions(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }

}  // namespace

// One thread's wait for the lock.
struct LineLock::Wait {
  std::uint32_t asked_at;  // the acquisition count when it began
  // The wake count when the thread last counted itself in as a sleeper.
  std::uint32_t wakes_before = 0;
  bool reserver = false;  // the next release is kept for this thread
};

void LineLock::LockContended() noexcept {
  const ErrnoPreserved keep_errno;  // the futex calls may set it
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  Wait wait{Acquisitions(word)};

  // Take the lock if it is free; otherwise spin if there is room for one
  // more spinner, or sleep. Counting in needs the lock held or reserved, so
  // that a release to come sees the count.
  bool sleeping = false;
  for (;;) {
    if ((word & (kLocked | kReserved)) == 0) {
      if (word_.compare_exchange_weak(word, Acquired(word), std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    sleeping = Spinners(word) >= kMaxSpinners;
    wait.wakes_before = wakes_.load();
    if (word_.compare_exchange_weak(word, word + (sleeping ? kSleeper : kSpinner), std::memory_order_relaxed)) break;
  }

  for (;;) {
    if (sleeping) SleepUntilWoken(wait);
    if (SpinForTurn(wait)) return;
    sleeping = true;
  }
}

bool LineLock::SpinForTurn(Wait& wait) noexcept {
  SpinBudget budget;
  for (;;) {
    std::uint64_t word = word_.load(std::memory_order_relaxed);
    if ((word & kLocked) == 0 && ((word & kReserved) == 0 || wait.reserver)) {
      const std::uint64_t taken = Acquired(word & ~kReserved) - kSpinner;
      if (word_.compare_exchange_weak(word, taken, std::memory_order_acquire, std::memory_order_relaxed)) return true;
      continue;
    }
    if (wait.reserver) {
      if ((word & kReserverAsleep) != 0) {
        FutexWait(&word_, LowHalf(word));
        continue;
      }
      if (budget.Spent()) {
        // The holder is slow: sleep until its release, which sees the flag.
        word_.compare_exchange_weak(word, word | kReserverAsleep, std::memory_order_relaxed);
        continue;
      }
    } else if ((word & kReserved) == 0 && Acquisitions(word) - wait.asked_at >= kHandOffsPerWaiter) {
      wait.reserver = word_.compare_exchange_weak(word, word | kReserved, std::memory_order_relaxed);
      continue;
    } else if (budget.Spent()) {
      wait.wakes_before = wakes_.load();
      if (word_.compare_exchange_weak(word, word - kSpinner + kSleeper, std::memory_order_relaxed)) return false;
      continue;
    }
    Pause();
  }
}

void LineLock::SleepUntilWoken(Wait& wait) noexcept {
  bool woken = false;
  for (;;) {
    // Read before looking for a wake, so that a wake after the look changes
    // it and the kernel does not let us sleep through it.
    const std::uint32_t wakes = wakes_.load();
    std::uint64_t word = word_.load();
    // A wake issued before we counted ourselves in is for a sleeper that was
    // there before us; the kernel wakes sleepers in the order they slept.
    if ((word & kWaking) != 0 && wakes != wait.wakes_before) {
      // It starts as a spinner that has the next release kept for it, unless
      // another spinner has that already.
      const bool reserver = (word & kReservedForWoken) != 0 || (word & kReserved) == 0;
      const std::uint64_t started =
          (((word & ~(kWaking | kReservedForWoken)) - kSleeper) + kSpinner) | (reserver ? kReserved : 0);
      if (word_.compare_exchange_weak(word, started, std::memory_order_relaxed)) {
        wait.reserver = reserver;
        return;
      }
      continue;
    }
    // Woken in place of an earlier sleeper that had not reached the kernel
    // yet: pass the wake on.
    if (woken && (word & kWaking) != 0) FutexWakeOne(&wakes_);
    woken = FutexWait(&wakes_, wakes);
  }
}

void LineLock::WakeAfterUnlock(std::uint64_t held) noexcept {
  const ErrnoPreserved keep_errno;
  if ((held & kReserverAsleep) != 0) FutexWakeOne(&word_);
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    const bool turn_due = Acquisitions(held) - woken_at_.load(std::memory_order_relaxed) >= kHandOffsPerWaiter;
    if ((word & kWaking) != 0) {
      // A woken sleeper that is slow to start gets the lock kept for it once
      // it has let kHandOffsPerWaiter hand-offs pass.
      if ((word & kReserved) != 0 || !turn_due) return;
      if (word_.compare_exchange_weak(word, word | kReserved | kReservedForWoken, std::memory_order_relaxed)) return;
      continue;
    }
    // Wake a sleeper whenever nobody spins, and every kHandOffsPerWaiter
    // hand-offs, so that the sleepers take their turns.
    const std::uint64_t spinners = Spinners(word);
    if ((word & kSleepersMask) == 0 || spinners > kMaxSpinners || (spinners != 0 && !turn_due)) return;
    if (word_.compare_exchange_weak(word, word | kWaking)) break;
  }
  woken_at_.store(Acquisitions(held), std::memory_order_relaxed);
  wakes_.fetch_add(1);
  FutexWakeOne(&wakes_);
}

}  // namespace stdlog::internal
