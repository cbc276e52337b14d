// The logger's line queue on its own: every line written once, never two at
// a time, in the order queued, a bounded wait, lines a host sink must write
// itself, and a fork child that inherits the queue full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "line_lock.h"
#include "line_queue.h"
#include "spin_wait.h"
#include "support/process_run.h"
#include "support/run_threads.h"

namespace stdlog::internal {
namespace {

using namespace std::chrono_literals;
using sayhello::testing::RunThreads;

static_assert(std::is_trivially_destructible_v<LineQueue>);
constinit LineQueue static_queue;

struct Line {
  int thread;
  int round;
  std::thread::id submitter;
  long* written_at;  // where Write stores how many lines came before this one
};

struct WrittenLine {
  Line line;
  std::thread::id writer;
};

// Writes lines into a log kept in memory, under a lock as the logger does, and
// notes what it sees go wrong.
class RecordingWriter {
 public:
  explicit RecordingWriter(bool for_others = true) : for_others_(for_others) {}

  void BeginTurn() { lock_.lock(); }
  void EndTurn() { lock_.unlock(); }
  bool WritesForOthers() const { return for_others_; }
  void Write(const Line& line) {
    if (writing_.exchange(true)) overlaps_.fetch_add(1);
    if (line.submitter != std::this_thread::get_id()) written_for_others_.fetch_add(1);
    const long written_before = count_.fetch_add(1);
    if (line.written_at != nullptr) *line.written_at = written_before;
    log_.push_back({line, std::this_thread::get_id()});  // guarded by the queue alone: Write never overlaps
    if (hold_.count() != 0) std::this_thread::sleep_for(hold_);
    if (null_device_ != -1) {
      static constexpr char kText[] = "2026-01-01 00:00:00 hello world\n";
      [[maybe_unused]] const ssize_t written = write(null_device_, kText, sizeof kText - 1);
    }
    if (yield_) sched_yield();
    writing_.store(false);
  }

  void HoldEachLine(std::chrono::microseconds hold) { hold_ = hold; }
  // Gives the processor to another thread during each line, as a preempted
  // writer would.
  void YieldDuringEachLine() { yield_ = true; }
  // Each line also costs what a real one does: a system call.
  void WriteEachLineToNullDevice(int descriptor) { null_device_ = descriptor; }
  const std::vector<WrittenLine>& log() const { return log_; }
  long lines_written() const { return count_.load(); }
  int overlaps() const { return overlaps_.load(); }
  int written_for_others() const { return written_for_others_.load(); }

 private:
  bool for_others_;
  LineLock lock_;
  std::atomic<bool> writing_{false};
  std::atomic<int> overlaps_{0};
  std::atomic<int> written_for_others_{0};
  std::atomic<long> count_{0};
  std::chrono::microseconds hold_{0};
  bool yield_ = false;
  int null_device_ = -1;
  std::vector<WrittenLine> log_;
};

struct Load {
  std::string name;
  int threads;
  int rounds;
  std::uint32_t spinners;
  std::chrono::microseconds hold;  // how long each Write takes beyond its own work
};

class LineQueueLoad : public ::testing::TestWithParam<Load> {};

// Every line written exactly once, never two at a time, each thread's lines
// in the order it logged them, written by the time its Submit returns, errno
// as each thread left it: with lines
// written quickly (waiters spin, lines are written for others) and slowly
// (waiters sleep and must be woken), with one spinner and with several.
TEST_P(LineQueueLoad, WritesEachLineOnceInOrder) {
  const Load& load = GetParam();
  LineQueue queue;
  queue.SetSpinners(load.spinners);
  RecordingWriter writer;
  writer.HoldEachLine(load.hold);
  std::atomic<int> errno_changes{0};
  std::atomic<int> returned_unwritten{0};
  RunThreads(load.threads, [&](int thread) {
    for (int round = 0; round < load.rounds; ++round) {
      errno = 1000 + thread;
      long written_at = -1;
      queue.Submit(Line{thread, round, std::this_thread::get_id(), &written_at}, writer);
      if (errno != 1000 + thread) errno_changes.fetch_add(1);
      if (written_at < 0) returned_unwritten.fetch_add(1);
    }
  });
  EXPECT_EQ(writer.overlaps(), 0);
  EXPECT_EQ(errno_changes.load(), 0);
  EXPECT_EQ(returned_unwritten.load(), 0);
  ASSERT_EQ(writer.lines_written(), long{load.threads} * load.rounds);
  std::vector<int> next_round(load.threads, 0);
  for (const auto& [line, written_by] : writer.log()) {
    ASSERT_EQ(line.round, next_round[line.thread]++) << "thread " << line.thread;
  }
  EXPECT_TRUE(queue.Empty());
}

INSTANTIATE_TEST_SUITE_P(Loads, LineQueueLoad,
                         ::testing::Values(Load{"OneThread", 1, 20000, 1, 0us}, Load{"TwoThreads", 2, 20000, 1, 0us},
                                           Load{"EightThreadsOneSpinner", 8, 5000, 1, 0us},
                                           Load{"EightThreadsSixSpinners", 8, 5000, 6, 0us},
                                           Load{"SixtyFourThreads", 64, 500, 6, 0us},
                                           Load{"EightThreadsSlowLines", 8, 40, 2, 200us}),
                         [](const auto& info) { return info.param.name; });

// The calling thread's involuntary context switches so far: times it lost its
// processor while it could run.
long Preemptions() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// A line waits for at most one line of each other thread: those queued before
// it. Each line notes how many lines had been written when its thread called
// Submit and when its own was written. Left out are rounds in which the thread
// lost its processor: one that is not running may not have joined the queue
// yet. The slack covers lines finished between reading the count and joining;
// each line makes a system call, as a real one does, so that few fit in there.
// A virtual machine can still stop a thread there unseen, so one round in a
// thousand may exceed the bound. A lock that lets a looping thread keep it, as
// std::mutex does, fails this by far.
TEST(LineQueueTest, LineWaitsForAtMostOneLineOfEachOtherThread) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer's runtime can hold a thread between reading the count and joining the queue "
                  "for hundreds of lines without the kernel counting it as preempted";
#endif
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  constexpr long kBound = 2L * (kThreads - 1);
  LineQueue queue;
  queue.SetSpinners(kThreads);
  RecordingWriter writer;
  const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_NE(null_device, -1);
  writer.WriteEachLineToNullDevice(null_device);
  std::atomic<long> worst_wait{0};
  std::atomic<long> rounds_counted{0};
  std::atomic<long> rounds_over{0};
  RunThreads(kThreads, [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      const long preempted_before = Preemptions();
      long written_at = 0;
      const long asked_at = writer.lines_written();
      queue.Submit(Line{thread, round, std::this_thread::get_id(), &written_at}, writer);
      if (Preemptions() != preempted_before) continue;
      rounds_counted.fetch_add(1);
      const long waited = written_at - asked_at;
      if (waited > kBound) rounds_over.fetch_add(1);
      long worst = worst_wait.load();
      while (waited > worst && !worst_wait.compare_exchange_weak(worst, waited)) {
      }
    }
  });
  close(null_device);
  EXPECT_LE(rounds_over.load(), rounds_counted.load() / 1000) << "the longest wait was " << worst_wait.load();
  EXPECT_GE(rounds_counted.load(), kThreads * kRounds / 4) << "too few rounds ran undisturbed";
}

// Waits until the thread sleeps: one that calls Submit only sleeps there once
// it has joined the queue and spun for a while.
void WaitUntilAsleep(pid_t tid) {
  const std::string stat_path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream stat(stat_path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the command name, which is in parentheses.
    const auto name_end = text.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') return;
    std::this_thread::sleep_for(100us);
  }
}

// Lines queued behind a slow writer are written in the order their threads
// joined, and a writer's turn ends after kMaxLinesPerTurn lines: the thread
// that writes for others is held up for a bounded number of them. The
// waiters join one at a time, each once the one before sleeps in the queue,
// while the first line is still being written.
TEST(LineQueueTest, WritesQueuedLinesInOrderAndBoundsATurn) {
  constexpr int kWaiters = LineQueue::kMaxLinesPerTurn + 20;
  LineQueue queue;
  queue.SetSpinners(2);
  std::atomic<bool> first_started{false};
  std::atomic<bool> release_first{false};
  struct SlowFirstWriter : RecordingWriter {
    std::atomic<bool>* started = nullptr;
    std::atomic<bool>* release = nullptr;
    void Write(const Line& line) {
      if (line.thread == -1) {
        started->store(true);
        while (!release->load()) std::this_thread::sleep_for(1ms);
      }
      RecordingWriter::Write(line);
    }
  };
  SlowFirstWriter writer;
  writer.started = &first_started;
  writer.release = &release_first;

  std::thread first([&] { queue.Submit(Line{-1, 0, std::this_thread::get_id(), nullptr}, writer); });
  while (!first_started.load()) std::this_thread::sleep_for(1ms);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    std::atomic<pid_t> tid{0};
    waiters.emplace_back([&, i] {
      tid.store(gettid());
      queue.Submit(Line{i, 0, std::this_thread::get_id(), nullptr}, writer);
    });
    while (tid.load() == 0) std::this_thread::sleep_for(100us);
    WaitUntilAsleep(tid.load());  // it has joined the queue
  }
  const std::thread::id first_id = first.get_id();
  release_first.store(true);
  first.join();
  for (auto& waiter : waiters) waiter.join();

  ASSERT_EQ(writer.lines_written(), kWaiters + 1);
  for (int i = 0; i <= kWaiters; ++i) EXPECT_EQ(writer.log()[i].line.thread, i - 1) << "line " << i;
  const auto by_first = std::count_if(writer.log().begin(), writer.log().end(),
                                      [&](const WrittenLine& written) { return written.writer == first_id; });
  EXPECT_EQ(by_first, LineQueue::kMaxLinesPerTurn);
  EXPECT_EQ(writer.written_for_others(), kWaiters - 1) << "all but the thread that took over were written for";
  EXPECT_EQ(writer.overlaps(), 0);
  EXPECT_TRUE(queue.Empty());
}

// A writer that cannot write for others (a host's line sink) has every line
// written on the thread that logged it, still one at a time.
TEST(LineQueueTest, WriterForItselfOnlyWritesEachLineOnItsOwnThread) {
  LineQueue queue;
  queue.SetSpinners(2);
  RecordingWriter writer(/*for_others=*/false);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  RunThreads(kThreads, [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      queue.Submit(Line{thread, round, std::this_thread::get_id(), nullptr}, writer);
    }
  });
  EXPECT_EQ(writer.lines_written(), long{kThreads} * kRounds);
  EXPECT_EQ(writer.written_for_others(), 0);
  EXPECT_EQ(writer.overlaps(), 0);
}

// Threads that share one processor with the writer, which gives it up during
// each line as a preempted one would: a waiter that runs there does so while
// the writer cannot, so it must sleep at once rather than spin out its
// budget, which would hold every line up for as long as the spin. Measured in
// processor time per line: spins to the end of the budget raise it to about
// the budget (28 us of 30 on the machine this was written on); without them
// it is a fifth to a third of it (6 us, and 10 us under AddressSanitizer).
TEST(LineQueueTest, WaiterOnTheWritersProcessorDoesNotSpin) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer's runtime makes each futex call cost several microseconds";
#endif
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int processor = 0;
  while (!CPU_ISSET(processor, &allowed)) ++processor;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  LineQueue queue;
  queue.SetSpinners(kThreads);
  RecordingWriter writer;
  writer.YieldDuringEachLine();
  std::atomic<long> cpu_ns{0};
  RunThreads(kThreads, [&](int thread) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    for (int round = 0; round < kRounds; ++round) {
      queue.Submit(Line{thread, round, std::this_thread::get_id(), nullptr}, writer);
    }
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    cpu_ns.fetch_add(used.tv_sec * 1'000'000'000L + used.tv_nsec);
  });
  ASSERT_EQ(writer.lines_written(), long{kThreads} * kRounds);
  EXPECT_EQ(writer.overlaps(), 0);
  EXPECT_LT(cpu_ns.load() / writer.lines_written(), kSpinLimitNs * 2 / 3) << "ns of processor time per line";
}

// A child forked while one thread writes and others wait in the queue: in the
// child those threads are gone, and after ResetInChild lines are written.
TEST(LineQueueTest, ResetInChildEmptiesAQueueWithWaiters) {
  constexpr int kWaiters = 6;
  static_queue.SetSpinners(1);
  std::atomic<bool> release{false};
  std::atomic<int> submitting{0};
  struct BlockingWriter : RecordingWriter {
    std::atomic<bool>* release = nullptr;
    void Write(const Line& line) {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      RecordingWriter::Write(line);
    }
  };
  BlockingWriter blocking;
  blocking.release = &release;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters + 1; ++i) {
    threads.emplace_back([&, i] {
      submitting.fetch_add(1);
      static_queue.Submit(Line{i, 0, std::this_thread::get_id(), nullptr}, blocking);
    });
  }
  while (submitting.load() < kWaiters + 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // long enough for them to queue and sleep
  EXPECT_FALSE(static_queue.Empty());

  const sayhello::testing::ChildEnd child_end = sayhello::testing::RunInChild(
      [] {
        static_queue.ResetInChild();
        if (!static_queue.Empty()) return 2;
        RecordingWriter fresh;
        for (int i = 0; i < 100; ++i) static_queue.Submit(Line{0, i, std::this_thread::get_id(), nullptr}, fresh);
        return fresh.lines_written() == 100 && static_queue.Empty() ? 0 : 3;
      },
      10s);
  EXPECT_TRUE(child_end.ExitedWith(0)) << child_end;

  release.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(blocking.lines_written(), kWaiters + 1);
  EXPECT_TRUE(static_queue.Empty());
}

}  // namespace
}  // namespace stdlog::internal
