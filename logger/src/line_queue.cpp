#include "line_queue.h"

#include "errno_preserved.h"
#include "spin_wait.h"

namespace stdlog::internal {

bool LineQueue::Join(Place& own) noexcept {
  own.number = joined_.fetch_add(1, std::memory_order_relaxed);
  Place* const last = tail_.exchange(&own, std::memory_order_acq_rel);
  if (last == nullptr) return true;
  last->next.store(&own, std::memory_order_release);
  return WaitForTurn(own);
}

bool LineQueue::WaitForTurn(Place& own) noexcept {
  const ErrnoPreserved keep_errno;  // the futex calls may set it
  std::uint32_t spinners = spinners_.load(std::memory_order_relaxed);
  bool spinning = false;
  const std::uint32_t max_spinners = max_spinners_.load(std::memory_order_relaxed);
  const auto lines_ahead = static_cast<std::int32_t>(own.number - writing_number_.load(std::memory_order_relaxed));
  while (lines_ahead <= kSpinDepth && spinners < max_spinners && !spinning) {
    spinning = spinners_.compare_exchange_weak(spinners, spinners + 1, std::memory_order_relaxed);
  }
  SpinBudget budget;
  for (;;) {
    std::uint32_t state = own.state.load(std::memory_order_acquire);
    if (state == kWritten || state == kHead) {
      if (spinning) spinners_.fetch_sub(1, std::memory_order_relaxed);
      for (std::atomic<std::uint32_t>* word : own.to_wake) {
        if (word != nullptr) FutexWakeOne(word);
      }
      return state == kHead;
    }
    if (spinning && KeepsSpinning(budget)) {
      Pause();
      continue;
    }
    if (spinning) {
      spinners_.fetch_sub(1, std::memory_order_relaxed);
      spinning = false;
    }
    // Asleep stays set until the writer changes it, so a wake-up that came
    // early finds it and sleeps again.
    if (state == kQueued && !own.state.compare_exchange_strong(state, kAsleep, std::memory_order_acquire)) continue;
    FutexWait(&own.state, kAsleep);
  }
}

// Now and then a spinner looks whether it runs on the writer's processor,
// which makes the writer wait for the spin to end.
bool LineQueue::KeepsSpinning(SpinBudget& budget) const noexcept {
  if (budget.Spent()) return false;
  return !budget.Checkpoint() || !OnWriterProcessor();
}

LineQueue::Place* LineQueue::Next(Place& current) noexcept {
  Place* next = current.next.load(std::memory_order_acquire);
  if (next != nullptr) return next;
  Place* expected = &current;
  if (tail_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    return nullptr;
  }
  // A thread has joined behind `current` and is about to link itself.
  while ((next = current.next.load(std::memory_order_acquire)) == nullptr) Pause();
  return next;
}

void LineQueue::PassHead(Place& place) noexcept {
  if (place.state.exchange(kHead, std::memory_order_acq_rel) == kAsleep) {
    const ErrnoPreserved keep_errno;
    FutexWakeOne(&place.state);
  }
}

// Only the address of a sleeper's state is kept. A wake that reaches it after
// the thread left is harmless: every sleeper on such a word looks again
// before it believes a wake-up.
void LineQueue::Sleepers::Release(Place& place) noexcept {
  // A thread asleep now passes its wake-ups on once woken itself.
  for (unsigned i = 0; i < kWakesPerPlace && count_ != 0; ++i) place.to_wake[i] = words_[--count_];
  std::atomic<std::uint32_t>& word = place.state;
  if (word.exchange(kWritten, std::memory_order_acq_rel) != kAsleep) return;
  if (count_ == kKept) WakeAll();  // not reached: the turn ends when full
  words_[count_++] = &word;
}

void LineQueue::Sleepers::WakeAll() noexcept {
  if (count_ == 0) return;
  const ErrnoPreserved keep_errno;
  for (unsigned i = 0; i < count_; ++i) FutexWakeOne(words_[i]);
  count_ = 0;
}

}  // namespace stdlog::internal
