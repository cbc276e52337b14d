// The queue of lines waiting to be written.
#pragma once

#include <atomic>
#include <cstdint>

#include <sched.h>

#include "spin_wait.h"

namespace stdlog::internal {

// Lines waiting to be written, in the order their threads arrived, and the
// one thread at a time that writes them.
//
// A thread that logs while another is writing does not wait to write its line
// itself: it queues the line, and the thread at the head of the queue writes
// it, after its own and those queued earlier, and then lets it go. So while
// lines follow each other quickly they leave one thread back to back, with
// the logger's state and the kernel's file staying in that processor's cache.
// Handing a lock to another processor for every line instead costs a few
// hundred nanoseconds each time, which is a quarter of a line where a system
// call costs a microsecond, and more where it costs less.
//
// A turn at the head ends when the queue is empty; after kLinesPerTurn lines
// once the next thread in the queue is awake to carry on; and after
// kMaxLinesPerTurn lines in any case. The head then passes to that next
// thread. A writer that cannot write for others (a host's line sink is called
// on the thread that logged) passes the head on after its own line.
//
// Waiting: up to SetSpinners() waiting threads spin, if their turn is near
// (kSpinDepth lines away at most), so that the writer mostly has a running
// thread to hand over to and lines keep coming; the others sleep in the
// kernel, as does a spinner whose wait outlasts several line writes. There
// may be more spinners than processors: the scheduler shares the processors
// among them, which costs less than putting them to sleep and waking them,
// two system calls each. But a spinner that finds itself on the processor
// the writer last ran on sleeps at once: the writer is then waiting for that
// processor, and every queued line with it. A sleeper's line is written
// while it sleeps. The writer hands the wake-up to the next thread it lets
// go, which wakes the sleeper on its way out (once woken itself, if it slept
// too); a turn that piles up sleepers ends and its writer wakes them after
// it. So wake-ups, each a system call, are not made while lines wait to be
// written.
//
// Fairness: lines are written in the order they were queued, and a thread has
// at most one line in the queue, so a line waits for at most one line of each
// other thread that logs with it. The thread writing them is held up by at
// most kMaxLinesPerTurn lines of others.
//
// Constant-initialised and trivially destructible. Needs no allocation: each
// waiting thread's place in the queue is on its own stack.
//
// The padding is on purpose: what the writer notes as it writes is kept on
// cache lines apart from the one every joining thread writes, and from each
// other (see below).
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
class LineQueue {
 public:
  // Passing the head to another processor moves the logger's state and the
  // kernel's file there, which costs microseconds; long turns spread that
  // over many lines. The writer's own caller is held up by at most
  // kMaxLinesPerTurn lines, about a millisecond.
  static constexpr unsigned kLinesPerTurn = 256;
  static constexpr unsigned kMaxLinesPerTurn = 2 * kLinesPerTurn;

  constexpr LineQueue() noexcept = default;
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Has `request` written: calls writer.Write(request) once, on this thread or
  // on the thread then at the head of the queue, and returns after it has
  // returned. Calls to Write never overlap, and follow the order in which
  // their Submit calls joined the queue. A writer's turn at the head is
  // bracketed by writer.BeginTurn() and writer.EndTurn(), and it writes
  // others' requests only while writer.WritesForOthers(), asked after
  // BeginTurn, holds.
  template <class Request, class Writer>
  void Submit(const Request& request, Writer& writer) noexcept;

  // How many waiting threads may spin at once (at least one).
  void SetSpinners(std::uint32_t spinners) noexcept {
    max_spinners_.store(spinners == 0 ? 1 : spinners, std::memory_order_relaxed);
  }

  // No thread is writing lines from the queue or waiting in it. A thread that
  // finds it so may write its line itself under the writer's lock instead.
  bool Empty() const noexcept { return tail_.load(std::memory_order_relaxed) == nullptr; }

  // Empties the queue, in a child process after fork(): the threads that
  // waited in it there do not exist in the child.
  void ResetInChild() noexcept {
    tail_.store(nullptr, std::memory_order_relaxed);
    writer_processor_.store(kNoProcessor, std::memory_order_relaxed);
    spinners_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr unsigned kWakesPerPlace = 2;
  // A waiter farther than this from its turn sleeps at once: with a line
  // taking a microsecond or more, it would spin longer than spinning pays.
  static constexpr std::int32_t kSpinDepth = 12;

  // A thread's place in the queue, on its stack for the length of its Submit.
  struct Place {
    const void* request = nullptr;
    std::atomic<Place*> next{nullptr};
    std::atomic<std::uint32_t> state{kQueued};  // the kernel sleeps on it
    std::uint32_t number = 0;  // the queue's count of places, in about their order
    // Threads whose lines were written while they slept, for this thread to
    // wake once its own line is written.
    std::atomic<std::uint32_t>* to_wake[kWakesPerPlace] = {};
  };
  enum : std::uint32_t { kQueued, kAsleep, kWritten, kHead };

  // The threads whose lines a turn wrote while they slept, until woken. Each
  // thread let go takes a few of them to wake; those left are woken after the
  // turn. It lives on the writer's stack, which may be a small signal stack,
  // so it keeps only a few; the turn ends once it is full.
  class Sleepers {
   public:
    // Lets the thread at `place` go: its line has been written. Once its
    // state says so, the thread may return and its place be gone.
    void Release(Place& place) noexcept;
    void WakeAll() noexcept;

    // Enough that the writer should hand them to a thread of its own.
    bool Many() const noexcept { return count_ >= kKept / 4; }
    bool Full() const noexcept { return count_ == kKept; }

   private:
    static constexpr unsigned kKept = 32;
    std::atomic<std::uint32_t>* words_[kKept];
    unsigned count_ = 0;
  };

  // Joins the queue. True if this thread is at its head and writes its own
  // line; false once another thread has written it.
  bool Join(Place& own) noexcept;
  bool WaitForTurn(Place& own) noexcept;
  // The place after `current`, or null if `current` was the last one, which
  // empties the queue.
  Place* Next(Place& current) noexcept;
  static bool Awake(const Place& place) noexcept { return place.state.load(std::memory_order_relaxed) == kQueued; }
  static void PassHead(Place& place) noexcept;

  // A place and its request side by side, line-aligned: the writer fetches
  // them from the waiting thread's processor, the next ones while it writes.
  template <class Request>
  struct alignas(64) QueuedRequest {
    explicit QueuedRequest(const Request& submitted) noexcept : request(submitted) { place.request = &request; }
    QueuedRequest(const QueuedRequest&) = delete;
    QueuedRequest& operator=(const QueuedRequest&) = delete;
    Place place;
    Request request;
  };
  // Starts fetching a place and its request from the waiting thread's cache
  // while a line is written.
  template <class Request>
  static void Prefetch(const Place& place) noexcept {
    const char* const bytes = reinterpret_cast<const char*>(&place);
    for (std::size_t at = 0; at < sizeof(QueuedRequest<Request>); at += 64) __builtin_prefetch(bytes + at);
  }

  // Whether a turn that has written `lines` lines passes the head on to
  // `next`: once it is due, or sleepers pile up, and `next`'s thread is awake
  // to take over at once; or once it has gone on too long.
  static bool TurnEnds(unsigned lines, const Sleepers& sleepers, const Place& next) noexcept {
    if (lines >= kMaxLinesPerTurn || sleepers.Full()) return true;
    return (lines >= kLinesPerTurn || sleepers.Many()) && Awake(next);
  }

  // Notes the processor the writing thread runs on before each line. A
  // waiter that runs there has taken it from the writer.
  void NoteWriterProcessor() noexcept {
    const int processor = sched_getcpu();
    if (writer_processor_.load(std::memory_order_relaxed) != processor) {
      writer_processor_.store(processor, std::memory_order_relaxed);
    }
  }
  bool OnWriterProcessor() const noexcept {
    const int processor = sched_getcpu();
    return processor != kNoProcessor && processor == writer_processor_.load(std::memory_order_relaxed);
  }
  bool KeepsSpinning(SpinBudget& budget) const noexcept;

  static constexpr int kNoProcessor = -1;  // also what sched_getcpu() returns when it cannot tell

  std::atomic<Place*> tail_{nullptr};
  std::atomic<std::uint32_t> joined_{0};
  std::atomic<std::uint32_t> spinners_{0};
  std::atomic<std::uint32_t> max_spinners_{1};
  // Read by every spinner every few pauses; written by the writer only when it
  // moves to another processor, so the line stays in the spinners' caches.
  alignas(64) std::atomic<int> writer_processor_{kNoProcessor};
  // The number of the place being written: written for every line, read once
  // by each joining thread. On the line above, each of these stores would
  // take the line from every spinner, and the writer would wait for that at
  // its next atomic exchange: 5-12% of the wall time per line at 8 threads.
  alignas(64) std::atomic<std::uint32_t> writing_number_{0};
};

template <class Request, class Writer>
void LineQueue::Submit(const Request& request, Writer& writer) noexcept {
  QueuedRequest<Request> queued(request);
  Place& own = queued.place;
  if (!Join(own)) return;

  writer.BeginTurn();
  NoteWriterProcessor();
  writing_number_.store(own.number, std::memory_order_relaxed);
  writer.Write(request);
  const bool for_others = writer.WritesForOthers();
  unsigned lines = 1;
  Sleepers sleepers;
  Place* current = &own;
  Place* next = nullptr;
  for (;;) {
    next = Next(*current);
    // With its successor known, current's thread may leave: at once, so that
    // it can queue its next line while this one is written.
    if (current != &own) sleepers.Release(*current);
    if (next == nullptr || !for_others || TurnEnds(lines, sleepers, *next)) break;
    if (const Place* after = next->next.load(std::memory_order_relaxed)) Prefetch<Request>(*after);
    NoteWriterProcessor();
    writing_number_.store(next->number, std::memory_order_relaxed);
    writer.Write(*static_cast<const Request*>(next->request));
    ++lines;
    current = next;
  }
  writer.EndTurn();
  if (next != nullptr) PassHead(*next);
  sleepers.WakeAll();
}

}  // namespace stdlog::internal
