#include "line_lock.h"

namespace stdlog::internal {

LineLock::Place* LineLock::OldestFirst(Place* top) noexcept {
  Place* oldest_first = nullptr;
  while (top != nullptr) {
    Place* const next = top->next;
    top->next = oldest_first;
    oldest_first = top;
    top = next;
  }
  return oldest_first;
}

void LineLock::LockContended() noexcept {
  const ErrnoPreserved keep_errno;  // the futex calls may set it
  SpinBound spin;
  std::uintptr_t word = word_.load(std::memory_order_relaxed);
  while (!spin.Spent()) {
    if ((word & kHeld) == 0) {
      if (word_.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    Pause();
    word = word_.load(std::memory_order_relaxed);
  }
  // Park. A release that comes after the count sees it and bumps releases_,
  // so the sleep below either sees the new count or is woken.
  parked_.fetch_add(1);
  for (;;) {
    const std::uint32_t releases = releases_.load();
    word = word_.load();
    if ((word & kHeld) == 0) {
      if (word_.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
        // Counted out; ResetInChild may have cleared the count meanwhile.
        std::uint32_t parked = parked_.load();
        while (parked != 0 && !parked_.compare_exchange_weak(parked, parked - 1)) {
        }
        return;
      }
      continue;
    }
    FutexWait(releases_, releases);
  }
}

void LineLock::UnlockLeavingLines(std::uintptr_t word) noexcept {
  std::atomic<std::uint32_t>* top_state = nullptr;
  for (;;) {
    if ((word & kHeld) == 0) return;  // freed by ResetInChild, in a forked child
    Place* const top = TopOf(word);
    top_state = top != nullptr ? &top->state : nullptr;
    if (word_.compare_exchange_weak(word, word & ~kHeld, std::memory_order_release, std::memory_order_relaxed)) break;
  }
  // One of the threads whose lines are left takes the lock and writes them,
  // unless a thread that logs does so first.
  const ErrnoPreserved keep_errno;
  if (top_state != nullptr) FutexWakeOne(*top_state);
  if (parked_.load() != 0) WakeParked();
}

void LineLock::WakeParked() noexcept {
  const ErrnoPreserved keep_errno;
  releases_.fetch_add(1);
  FutexWakeOne(releases_);
}

}  // namespace stdlog::internal
