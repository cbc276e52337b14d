// The logger's lock, and the lines that threads leave for its holder to write.
//
// LineLock is a mutex (lock, try_lock, unlock) whose waiters may, instead of
// waiting to take it, leave a line for the thread that holds it (Submit). The
// holder writes the lines left while it holds the lock, after its own, so
// that while lines follow each other quickly they leave one processor back
// to back, with the logger's state and the kernel's file staying in that
// processor's cache. A plain mutex hands over for every line and moves both
// to another processor each time, which costs more than the line's own work
// wherever system calls are cheap; the performance page has the rows of the
// benchmark run with a plain lock in place of this one.
//
// The principle it keeps: no thread waits for a thread that does not hold the
// lock, and Submit returns once its own line is written, whatever other
// waiters do. A thread that cannot run (stopped, in a signal handler, starved
// at a low priority) delays others only by what it does while it holds the
// lock. What makes it so:
// - Leaving a line is one compare-and-swap that pushes a complete place onto
//   the lock word: no thread is ever half way into the lock's state.
// - The holder takes every place left so far with one exchange, and never
//   waits for another thread: it writes their lines, marks each place, and
//   wakes the sleepers among them once it has released the lock (at once
//   when there are more than it keeps room for).
// - The lock is never handed to a chosen waiter. At the end of a turn the
//   holder releases it with the remaining lines still left in the word, and
//   whichever thread takes it next writes them: a thread that logs, or one of
//   those whose lines they are.
// - Every spin is bounded (SpinBound), and no sleep lasts longer than
//   kLookAgainNs (spin_wait.h): a wake-up that a thread owes and cannot make,
//   because it cannot run, is made up by the sleeper looking for itself.
//
// The lock word
// -------------
// word_ holds the held bit and a pointer to the place left last, or null:
//
//   word_          the lock   lines left
//   0              free       none
//   kHeld          held       none
//   top | kHeld    held       top's and those of the places it links to, newest first
//   top            free       the same; whoever takes the lock next writes them
//
// Its transitions, each one atomic operation:
//
//   take       free -> held, lines kept     any thread     compare-and-swap, acquire
//   leave      held -> held, one line more  a waiter       compare-and-swap, release
//   collect    held -> held, none left      the holder     exchange, acquire
//   release    held, none left -> 0         the holder     compare-and-swap, release
//   end turn   held, lines -> free, lines   the holder     compare-and-swap, release
//
// A place
// -------
// Place lives on its thread's stack for the length of its Submit:
//
//   state      meaning                                         set by
//   kPending   left in the word, or collected by the holder    its thread, before leave
//   kAsleep    the same, and its thread sleeps on the state    its thread (compare-and-swap)
//   kWritten   the line is written: the thread may return      the collecting holder (exchange, release)
//   kReturned  the holder may not write the line (a LineSink   the collecting holder (exchange, release)
//              is called on its own thread only): the thread
//              takes the lock and writes it itself
//
// kPending and kAsleep go to kWritten or kReturned, never back. The holder's
// exchange returns the state it replaced; kAsleep puts the state's address
// on the list of threads to wake after the release.
//
// Invariants
// ----------
// - Only the holder collects, and it marks every place it collected before
//   it releases the lock. So a place that is not yet marked is either in the
//   word or being written by the holder: its thread waits for the holder, or,
//   finding the lock free, takes it and collects its own place itself.
// - A place's request and next are written by its thread before leave and
//   read only by the holder that collects it. The holder reads next before it
//   marks the place, and after the mark uses only the address of its state
//   (for a futex wake-up, which is harmless on a word that is no longer a
//   sleeper's: sleepers look at their state before they believe a wake-up).
// - Lines are written in the order their places were left within one
//   collection, and collections in turn; each thread has at most one line
//   left at a time, so its lines are written in the order it logged them.
//
// Memory orders
// -------------
// leave (release) pairs with collect (acquire): the holder sees the place and
// its request whole. A mark (release) pairs with the thread's load of its
// state (acquire): the holder is done with the request before the thread
// returns and reuses its stack. release and end turn (release) pair with
// take (acquire): the next holder sees what the previous one wrote. The
// parking counters (parked_, releases_) are sequentially consistent, so that a
// release either sees a thread counted in parked_ or that thread sees the
// lock free before it sleeps.
//
// Waiting
// -------
// A thread that left a line spins on its place's state, on a cache line of
// its own, for up to kSpinPauses looks; every kLooksPerWordLook looks, and
// whenever it wakes, it also looks at the word and takes the lock if it finds
// it free. Then it sleeps on the state. A thread that waits to take the lock
// itself (lock(), or Submit with a writer that does not leave lines) spins on
// the word, then parks: it counts itself in parked_ and sleeps on releases_,
// which every release bumps while someone is parked, waking one parked
// thread.
//
// A turn ends, with the lines left for the next holder, once the holder has
// written kMaxLinesPerTurn lines, its own included, or has many threads to
// wake: its caller is held up by a bounded number of lines, and the sleepers
// whose lines it wrote are woken without waiting for a long turn. A turn ends
// between collections only, so the last one may take it past the bound by
// one line of each other thread.
//
// Constant-initialised and trivially destructible: the logger keeps it in
// static storage. Leaves errno as it was. Not handled, because the logger
// never asks for it: taking the lock again on the thread that holds it (the
// logger drops such lines before locking), and cancellation while waiting
// (the logger contains no cancellation point).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "errno_preserved.h"
#include "spin_wait.h"

namespace stdlog::internal {

class LineLock {
 public:
  static constexpr unsigned kMaxLinesPerTurn = 256;

  constexpr LineLock() noexcept = default;
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  // Takes the lock, waiting for it if need be. A holder that took it this way
  // writes no line of others: unlock() leaves them for the next holder.
  void lock() noexcept {
    std::uintptr_t word = word_.load(std::memory_order_relaxed);
    if ((word & kHeld) == 0 &&
        word_.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    LockContended();
  }

  // Takes the lock if it is free and no line is left in it. Looks before it
  // writes, so that a thread that finds the lock held does not take the word's
  // cache line from the holder for nothing.
  bool try_lock() noexcept {
    std::uintptr_t word = word_.load(std::memory_order_relaxed);
    return word == 0 &&
           word_.compare_exchange_strong(word, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() noexcept {
    std::uintptr_t word = kHeld;
    if (word_.compare_exchange_strong(word, 0, std::memory_order_release, std::memory_order_relaxed)) [[likely]] {
      if (parked_.load() != 0) WakeParked();
      return;
    }
    UnlockLeavingLines(word);
  }

  // Releases the lock after the holder's own line, first writing the lines
  // left meanwhile with writer (see Submit).
  template <class Request, class Writer>
  void UnlockAfterLine(Writer& writer) noexcept {
    std::uintptr_t word = kHeld;
    if (word_.compare_exchange_strong(word, 0, std::memory_order_release, std::memory_order_relaxed)) [[likely]] {
      if (parked_.load() != 0) WakeParked();
      return;
    }
    FinishTurn<Request>(writer, nullptr, 1);
  }

  // Has `request` written: calls writer.Write(request) once, under the lock,
  // on this thread or on the thread that holds the lock, and returns after it
  // has returned. Writer provides:
  //   Write(const Request&)  writes one line; called under the lock
  //   WritesForOthers()      asked under the lock: whether the holder may
  //                          write lines of other threads
  //   LeavesLines()          asked without the lock: whether this thread
  //                          leaves its line when it finds the lock held
  //                          (true) or waits to write it itself
  // All calls to Submit on one lock use the same Request type.
  template <class Request, class Writer>
  void Submit(const Request& request, Writer& writer) noexcept;

  // Makes the lock free with no line left and nobody parked, in a child
  // process after fork(): the threads that held it, left lines in it or
  // waited for it there do not exist in the child. A thread of the child
  // still waiting for a line it left (a signal handler forked) finds the lock
  // free and writes the line itself.
  void ResetInChild() noexcept {
    word_.store(0, std::memory_order_relaxed);
    parked_.store(0, std::memory_order_relaxed);
  }

 private:
  enum : std::uint32_t { kPending, kAsleep, kWritten, kReturned };

  struct Place {
    const void* request = nullptr;
    Place* next = nullptr;
    std::atomic<std::uint32_t> state{kPending};  // the kernel sleeps on it
  };

  // A place and its request side by side: the holder reads both from the
  // waiting thread's cache, in as few lines as they fit.
  template <class Request>
  struct alignas(64) LeftLine {
    explicit LeftLine(const Request& submitted) noexcept : request(submitted) { place.request = &request; }
    LeftLine(const LeftLine&) = delete;
    LeftLine& operator=(const LeftLine&) = delete;
    Place place;
    Request request;
  };

  // The states of the threads a turn must wake once the lock is released. It
  // lives on the holder's stack, which may be a small signal stack, so it
  // keeps a bounded number; a turn that would need more wakes them at once.
  class Wakes {
   public:
    void Add(std::atomic<std::uint32_t>& state) noexcept {
      if (count_ == kKept) WakeAll();
      states_[count_++] = &state;
    }
    // Enough that the turn should end and wake them.
    bool Many() const noexcept { return count_ >= kKept / 2; }
    void WakeAll() noexcept {
      for (unsigned i = 0; i < count_; ++i) FutexWakeOne(*states_[i]);
      count_ = 0;
    }

   private:
    static constexpr unsigned kKept = 32;
    std::atomic<std::uint32_t>* states_[kKept];
    unsigned count_ = 0;
  };

  static constexpr std::uintptr_t kHeld = 1;
  static constexpr unsigned kLooksPerWordLook = 16;
  static_assert(alignof(Place) > kHeld, "a place's address leaves the held bit clear");

  // The held bit shares the word with the pointer so that both change in one
  // atomic operation; the pointer is only ever one that WordOf made.
  static Place* TopOf(std::uintptr_t word) noexcept {
    return reinterpret_cast<Place*>(word & ~kHeld);  // NOLINT(performance-no-int-to-ptr)
  }
  static std::uintptr_t WordOf(Place* top) noexcept { return reinterpret_cast<std::uintptr_t>(top); }
  // The places from top on, oldest first.
  static Place* OldestFirst(Place* top) noexcept;
  static void Mark(Place& place, std::uint32_t state, Wakes& wakes) noexcept {
    if (place.state.exchange(state, std::memory_order_release) == kAsleep) wakes.Add(place.state);
  }

  void LockContended() noexcept;
  void UnlockLeavingLines(std::uintptr_t word) noexcept;
  void WakeParked() noexcept;

  // Waits for the line left at own to be written, or writes it.
  template <class Request, class Writer>
  [[gnu::noinline]] void WaitForLine(Place& own, Writer& writer) noexcept;
  // The holder's turn after its own line (own null, `lines` written), or
  // after taking the lock free with its own place left in it (own, none
  // written): writes the lines left, then releases the lock.
  template <class Request, class Writer>
  [[gnu::noinline]] void FinishTurn(Writer& writer, Place* own, unsigned lines) noexcept;

  std::atomic<std::uintptr_t> word_{0};
  std::atomic<std::uint32_t> parked_{0};    // threads counted in to sleep on releases_
  std::atomic<std::uint32_t> releases_{0};  // bumped by each release that finds parked_ above zero
};

template <class Request, class Writer>
void LineLock::Submit(const Request& request, Writer& writer) noexcept {
  if (!writer.LeavesLines()) {
    lock();
    writer.Write(request);
    FinishTurn<Request>(writer, nullptr, 1);
    return;
  }
  LeftLine<Request> left(request);
  Place& own = left.place;
  std::uintptr_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    if ((word & kHeld) == 0) {  // take: free, perhaps with lines left, which follow this one
      if (word_.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
        writer.Write(request);
        FinishTurn<Request>(writer, nullptr, 1);
        return;
      }
      continue;
    }
    own.next = TopOf(word);  // leave
    if (word_.compare_exchange_weak(word, WordOf(&own) | kHeld, std::memory_order_release, std::memory_order_relaxed)) {
      break;
    }
  }
  WaitForLine<Request>(own, writer);
}

template <class Request, class Writer>
void LineLock::WaitForLine(Place& own, Writer& writer) noexcept {
  const ErrnoPreserved keep_errno;  // the futex calls may set it
  SpinBound spin;
  for (unsigned looks = 0;; ++looks) {
    std::uint32_t state = own.state.load(std::memory_order_acquire);
    if (state == kWritten) return;
    if (state == kReturned) {
      lock();
      writer.Write(*static_cast<const Request*>(own.request));
      FinishTurn<Request>(writer, nullptr, 1);
      return;
    }
    // The place's state is on this thread's own cache line; the word is
    // shared with the holder and every other thread, so a spinning thread
    // looks at it only now and then.
    if (looks % kLooksPerWordLook != 0 && !spin.Spent()) {
      Pause();
      continue;
    }
    std::uintptr_t word = word_.load(std::memory_order_relaxed);
    if ((word & kHeld) == 0) {  // a turn ended with this line left: take the lock and write it
      if (word_.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
        FinishTurn<Request>(writer, &own, 0);
        return;
      }
      continue;
    }
    if (!spin.Spent()) {
      Pause();
      continue;
    }
    // kAsleep stays until the holder marks the place, so a wake-up that came
    // early, or none at all, finds it and the thread looks again.
    if (state == kPending &&
        !own.state.compare_exchange_strong(state, kAsleep, std::memory_order_acquire, std::memory_order_relaxed)) {
      continue;
    }
    FutexWait(own.state, kAsleep);
  }
}

template <class Request, class Writer>
void LineLock::FinishTurn(Writer& writer, Place* own, unsigned lines) noexcept {
  const ErrnoPreserved keep_errno;  // the futex calls may set it
  const auto write = [&writer](const Place& place) { writer.Write(*static_cast<const Request*>(place.request)); };
  const bool for_others = writer.WritesForOthers();
  // Whether own's line is written. A place found free may have been marked by
  // the holder that released the lock just before.
  bool own_done = own == nullptr;
  if (!own_done) {
    const std::uint32_t state = own->state.load(std::memory_order_acquire);
    if (state == kReturned) write(*own);
    own_done = state == kWritten || state == kReturned;
  }
  Wakes wakes;
  std::atomic<std::uint32_t>* left_top = nullptr;  // a sleeper to take over the lines left
  std::uintptr_t word = word_.load(std::memory_order_relaxed);
  for (;;) {
    const bool reset = (word & kHeld) == 0;  // by ResetInChild, in a forked child
    Place* const top = reset ? nullptr : TopOf(word);
    if (top == nullptr && !own_done) {  // only after a reset: the place was dropped with the word
      write(*own);
      own_done = true;
    }
    if (reset) break;
    if (top == nullptr) {  // release
      if (word_.compare_exchange_weak(word, 0, std::memory_order_release, std::memory_order_relaxed)) break;
      continue;
    }
    if (own_done && (lines >= kMaxLinesPerTurn || wakes.Many())) {  // end turn
      std::atomic<std::uint32_t>* const top_state = &top->state;
      if (word_.compare_exchange_weak(word, word & ~kHeld, std::memory_order_release, std::memory_order_relaxed)) {
        left_top = top_state;
        break;
      }
      continue;
    }
    Place* place = OldestFirst(TopOf(word_.exchange(kHeld, std::memory_order_acquire)));  // collect
    while (place != nullptr) {
      Place& current = *place;
      place = current.next;
      if (&current == own) {
        write(current);
        own_done = true;
      } else if (for_others) {
        write(current);
        ++lines;
        Mark(current, kWritten, wakes);
      } else {
        Mark(current, kReturned, wakes);
      }
    }
    word = word_.load(std::memory_order_relaxed);
  }
  if (left_top != nullptr) FutexWakeOne(*left_top);
  if (parked_.load() != 0) WakeParked();
  wakes.WakeAll();
}

}  // namespace stdlog::internal
