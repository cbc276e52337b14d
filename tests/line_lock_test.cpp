// The logger's lock on its own: exclusion as a mutex; lines left for the
// holder written once each, one at a time, in each thread's order, before
// their Submit returns; a bounded turn; and the hostile cases of its
// principle: no thread waits for a thread that does not hold the lock, and
// every spin gives its processor up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "line_lock.h"
#include "support/process_run.h"
#include "support/run_threads.h"
#include "support/thread_state.h"

namespace stdlog::internal {
namespace {

using namespace std::chrono_literals;
using sayhello::testing::RunThreads;
using sayhello::testing::WaitFor;
using sayhello::testing::WaitUntilAsleepIn;

// The logger keeps its lock in static storage, set up before any code runs.
constinit LineLock static_lock;
static_assert(std::is_trivially_destructible_v<LineLock>);

// What a line's critical section does: one small write to a descriptor.
class NullDeviceWrite {
 public:
  NullDeviceWrite() : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  NullDeviceWrite(const NullDeviceWrite&) = delete;
  NullDeviceWrite& operator=(const NullDeviceWrite&) = delete;
  ~NullDeviceWrite() { close(fd_); }

  void operator()() const {
    static constexpr char kLine[] = "2026/01/01 00:00:00 hello  World\n";
    [[maybe_unused]] const ssize_t written = write(fd_, kLine, sizeof kLine - 1);
  }

 private:
  int fd_;
};

struct Contention {
  std::string name;
  int threads;
  int rounds;
  std::chrono::microseconds hold;  // zero: one line's write
};

class LineLockContention : public ::testing::TestWithParam<Contention> {};

// As a mutex: no two holders at once, every round counted, errno as each
// thread left it, both while the lock changes hands quickly (waiters spin)
// and while holders keep it long (waiters park).
TEST_P(LineLockContention, ExcludesAndKeepsErrno) {
  const Contention& contention = GetParam();
  LineLock lock;
  const NullDeviceWrite line;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> errno_changes{0};
  long rounds_done = 0;  // guarded by lock, deliberately not atomic
  RunThreads(contention.threads, [&](int thread) {
    for (int round = 0; round < contention.rounds; ++round) {
      errno = 1000 + thread;
      lock.lock();
      if (errno != 1000 + thread) ++errno_changes;
      if (holders.fetch_add(1) != 0) ++overlaps;
      ++rounds_done;
      contention.hold.count() == 0 ? line() : std::this_thread::sleep_for(contention.hold);
      holders.fetch_sub(1);
      lock.unlock();
      if (errno != 1000 + thread) ++errno_changes;
    }
  });
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(errno_changes.load(), 0);
  EXPECT_EQ(rounds_done, long{contention.threads} * contention.rounds);
}

INSTANTIATE_TEST_SUITE_P(Holds, LineLockContention,
                         ::testing::Values(Contention{"TwoThreadsShortHolds", 2, 20000, 0us},
                                           Contention{"SixteenThreadsShortHolds", 16, 2000, 0us},
                                           Contention{"SixtyFourThreadsShortHolds", 64, 300, 0us},
                                           Contention{"EightThreadsLongHolds", 8, 40, 200us}),
                         [](const auto& info) { return info.param.name; });

TEST(LineLockTest, TryLockTakesOnlyAFreeLock) {
  LineLock lock;
  ASSERT_TRUE(lock.try_lock());
  bool taken_elsewhere = true;
  std::thread([&] { taken_elsewhere = lock.try_lock(); }).join();
  EXPECT_FALSE(taken_elsewhere);
  lock.unlock();
  std::thread([&] {
    const std::unique_lock hold(lock, std::try_to_lock);
    taken_elsewhere = hold.owns_lock();
  }).join();
  EXPECT_TRUE(taken_elsewhere);
  const std::lock_guard hold(static_lock);
  EXPECT_FALSE(static_lock.try_lock());
}

// A line, as the tests submit it.
struct Line {
  int thread;
  int round;
  std::thread::id submitter;
  bool* written = nullptr;  // set by Write
};

struct WrittenLine {
  Line line;
  std::thread::id writer;
};

// Writes lines into a log kept in memory and notes what goes wrong. Hooks
// let a test hold a line's write, as a write blocked on a full pipe would.
class RecordingWriter {
 public:
  RecordingWriter(bool leaves_lines = true, bool writes_for_others = true)
      : leaves_lines_(leaves_lines), writes_for_others_(writes_for_others) {}
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;
  virtual ~RecordingWriter() = default;

  bool LeavesLines() const { return leaves_lines_; }
  bool WritesForOthers() const { return writes_for_others_; }
  void Write(const Line& line) {
    BeforeWrite(line);
    if (writing_.exchange(true)) overlaps_.fetch_add(1);
    if (line.submitter != std::this_thread::get_id()) written_for_others_.fetch_add(1);
    log_.push_back({line, std::this_thread::get_id()});  // guarded by the lock alone: Write never overlaps
    if (line.written != nullptr) *line.written = true;
    null_device_();
    writing_.store(false);
    AfterWrite(line);
  }

  const std::vector<WrittenLine>& log() const { return log_; }
  long lines_written() const { return static_cast<long>(log_.size()); }
  int overlaps() const { return overlaps_.load(); }
  int written_for_others() const { return written_for_others_.load(); }

 protected:
  virtual void BeforeWrite(const Line&) {}
  virtual void AfterWrite(const Line&) {}

 private:
  bool leaves_lines_;
  bool writes_for_others_;
  NullDeviceWrite null_device_;
  std::atomic<bool> writing_{false};
  std::atomic<int> overlaps_{0};
  std::atomic<int> written_for_others_{0};
  std::vector<WrittenLine> log_;
};

// A writer whose line of thread -1 holds the lock until released: spinning,
// so that its thread stays runnable, as a holder that lost its processor is.
class HoldingWriter : public RecordingWriter {
 public:
  using RecordingWriter::RecordingWriter;
  void Release() { release_.store(true); }
  bool holding() const { return holding_.load(); }

 protected:
  void BeforeWrite(const Line& line) override {
    if (line.thread != -1) return;
    holding_.store(true);
    while (!release_.load()) std::this_thread::yield();
  }

 private:
  std::atomic<bool> holding_{false};
  std::atomic<bool> release_{false};
};

struct Load {
  std::string name;
  int threads;
  int rounds;
  bool leaves_lines;
  bool writes_for_others;
};

class LineLockLoad : public ::testing::TestWithParam<Load> {};

// Every line written exactly once, never two at a time, each thread's lines
// in the order it logged them, each written by the time its Submit returns,
// on its own thread where the holder may not write for others, errno as each
// thread left it; while another thread keeps taking the lock as a mutex, as
// the host's setters do, so that turns end with lines left.
TEST_P(LineLockLoad, WritesEachLineOnceInOrder) {
  const Load& load = GetParam();
  LineLock lock;
  RecordingWriter writer(load.leaves_lines, load.writes_for_others);
  std::atomic<int> errno_changes{0};
  std::atomic<int> returned_unwritten{0};
  std::atomic<int> submitters_left{load.threads};
  std::thread setter([&] {
    while (submitters_left.load() != 0) {
      const std::lock_guard hold(lock);
    }
  });
  RunThreads(load.threads, [&](int thread) {
    for (int round = 0; round < load.rounds; ++round) {
      errno = 1000 + thread;
      bool written = false;
      lock.Submit(Line{thread, round, std::this_thread::get_id(), &written}, writer);
      if (errno != 1000 + thread) errno_changes.fetch_add(1);
      if (!written) returned_unwritten.fetch_add(1);
    }
    submitters_left.fetch_sub(1);
  });
  setter.join();
  EXPECT_EQ(writer.overlaps(), 0);
  EXPECT_EQ(errno_changes.load(), 0);
  EXPECT_EQ(returned_unwritten.load(), 0);
  if (!load.writes_for_others) {
    EXPECT_EQ(writer.written_for_others(), 0);
  }
  ASSERT_EQ(writer.lines_written(), long{load.threads} * load.rounds);
  std::vector<int> next_round(load.threads, 0);
  for (const auto& [line, written_by] : writer.log()) {
    ASSERT_EQ(line.round, next_round[line.thread]++) << "thread " << line.thread;
  }
  EXPECT_TRUE(lock.try_lock()) << "lines left or the lock held after every Submit returned";
}

INSTANTIATE_TEST_SUITE_P(Loads, LineLockLoad,
                         ::testing::Values(Load{"OneThread", 1, 20000, true, true},
                                           Load{"TwoThreads", 2, 20000, true, true},
                                           Load{"EightThreads", 8, 5000, true, true},
                                           Load{"SixtyFourThreads", 64, 500, true, true},
                                           // A host's LineSink: each thread waits to write its own line.
                                           Load{"EightThreadsEachWritingItsOwn", 8, 2000, false, true},
                                           // The sink turned into a LineSink while threads leave lines:
                                           // the holder hands each back to its thread.
                                           Load{"EightThreadsLinesHandedBack", 8, 2000, true, false}),
                         [](const auto& info) { return info.param.name; });

// Starts a thread that submits one line and notes its thread id.
struct Submitter {
  std::thread thread;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};

  void Start(LineLock& lock, RecordingWriter& writer, int index) {
    thread = std::thread([this, &lock, &writer, index] {
      tid.store(gettid());
      lock.Submit(Line{index, 0, std::this_thread::get_id()}, writer);
      returned.store(true);
    });
  }
  bool Asleep() {
    return WaitFor([&] { return tid.load() != 0; }) && WaitUntilAsleepIn(tid.load());
  }
};

// A signal handler that holds its thread until released, as a thread that
// cannot run would be held.
std::atomic<int> in_handler{0};
std::atomic<bool> leave_handler{false};
void HoldInHandler(int) {
  in_handler.fetch_add(1);
  while (!leave_handler.load()) std::this_thread::sleep_for(100us);
}

class HeldInHandler {
 public:
  HeldInHandler() {
    in_handler = 0;
    leave_handler = false;
    struct sigaction action {};
    action.sa_handler = HoldInHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  HeldInHandler(const HeldInHandler&) = delete;
  HeldInHandler& operator=(const HeldInHandler&) = delete;
  ~HeldInHandler() {
    leave_handler = true;
    sigaction(SIGUSR1, &previous_, nullptr);
  }

  static bool Hold(std::thread& thread) {
    const int before = in_handler.load();
    pthread_kill(thread.native_handle(), SIGUSR1);
    return WaitFor([&] { return in_handler.load() > before; });
  }
  static void Release() { leave_handler = true; }

 private:
  struct sigaction previous_ {};
};

// Runs a scenario whose failure would leave threads waiting for ever in a
// child process, which the deadline ends: a failure shows as the scenario's
// own messages and the child's end, never as a hung test program.
void InChild(const std::function<void()>& scenario) {
  const sayhello::testing::ChildEnd end = sayhello::testing::RunInChild(
      [&scenario] {
        scenario();
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      2 * sayhello::testing::kStateDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << "the scenario " << end << " (1: an expectation failed, shown above)";
}

std::vector<int> ThreadsInLogOrder(const RecordingWriter& writer) {
  std::vector<int> threads;
  for (const WrittenLine& written : writer.log()) threads.push_back(written.line.thread);
  return threads;
}

// Two threads leave their lines while the lock is held; then the later one
// sits in a signal handler. Once the holder lets go, the earlier thread
// returns while the later one is still held, and both lines are written, the
// held thread's too. The holder is either a thread writing its own line,
// which writes the lines left after it, or a setter, which took the lock as a
// mutex and leaves them, waking the later thread to write them.
enum class Holder { kWritingALine, kSetter };

class WaiterInASignalHandlerTest : public ::testing::TestWithParam<Holder> {};

TEST_P(WaiterInASignalHandlerTest, HoldsUpNobody) {
  InChild([holder_kind = GetParam()] {
    const HeldInHandler handler;
    LineLock lock;
    HoldingWriter writer;
    std::thread holder;
    if (holder_kind == Holder::kWritingALine) {
      holder = std::thread([&] { lock.Submit(Line{-1, 0, std::this_thread::get_id()}, writer); });
      ASSERT_TRUE(WaitFor([&] { return writer.holding(); }));
    } else {
      lock.lock();
    }
    Submitter earlier, later;
    earlier.Start(lock, writer, 1);
    ASSERT_TRUE(earlier.Asleep());
    later.Start(lock, writer, 2);  // left last: the one a setter wakes at its release
    ASSERT_TRUE(later.Asleep());
    ASSERT_TRUE(HeldInHandler::Hold(later.thread));

    if (holder_kind == Holder::kWritingALine) {
      writer.Release();
      holder.join();
    } else {
      lock.unlock();
    }
    EXPECT_TRUE(WaitFor([&] { return earlier.returned.load(); }))
        << "a thread waited for a thread held in a signal handler";
    EXPECT_FALSE(later.returned.load());
    const std::vector<int> expected =
        holder_kind == Holder::kWritingALine ? std::vector<int>{-1, 1, 2} : std::vector<int>{1, 2};
    EXPECT_EQ(ThreadsInLogOrder(writer), expected) << "lines lost, or out of the order they were left";

    HeldInHandler::Release();
    earlier.thread.join();
    later.thread.join();
    EXPECT_TRUE(lock.try_lock());
  });
}

INSTANTIATE_TEST_SUITE_P(Holders, WaiterInASignalHandlerTest, ::testing::Values(Holder::kWritingALine, Holder::kSetter),
                         [](const auto& info) {
                           return info.param == Holder::kWritingALine ? "WritingALine" : "Setter";
                         });

// Threads asleep while the lock is freed without a wake-up for them (here by
// ResetInChild, as a wake-up owed by a thread that cannot run never comes):
// each looks for itself, takes the lock and gets its line written.
TEST(LineLockPrincipleTest, SleepersLookForThemselvesWhenNoWakeUpComes) {
  InChild([] {
    LineLock lock;
    RecordingWriter writer;
    lock.lock();
    std::atomic<pid_t> parked_tid{0};
    std::atomic<bool> parked_took_it{false};
    std::thread parked([&] {
      parked_tid.store(gettid());
      lock.lock();
      parked_took_it.store(true);
      lock.unlock();
    });
    Submitter left;
    left.Start(lock, writer, 1);
    ASSERT_TRUE(left.Asleep());
    ASSERT_TRUE(WaitFor([&] { return parked_tid.load() != 0; }) && WaitUntilAsleepIn(parked_tid.load()));

    lock.ResetInChild();  // free, with the line dropped and nobody woken
    EXPECT_TRUE(WaitFor([&] { return parked_took_it.load(); })) << "a parked thread slept on with the lock free";
    EXPECT_TRUE(WaitFor([&] { return left.returned.load(); })) << "a thread slept on with its line unwritten";
    parked.join();
    left.thread.join();
    EXPECT_EQ(ThreadsInLogOrder(writer), std::vector<int>{1});
  });
}

// Lines keep coming one at a time while the holder writes, each thread
// asleep by the time its line is collected: the holder's turn ends after a
// bounded number of lines, with lines left, and other threads write the rest,
// every line in the order it was left.
TEST(LineLockPrincipleTest, LinesLeftAtTheEndOfATurnAreWrittenInOrderByOthers) {
  constexpr int kWaiters = LineLock::kMaxLinesPerTurn + 20;
  LineLock lock;
  std::vector<Submitter> waiters(kWaiters);
  // Each line's write lets the next waiter leave its line, and waits until it
  // sleeps, so that the holder always finds exactly one more.
  struct OneMoreWriter : HoldingWriter {
    std::vector<Submitter>* waiters = nullptr;
    LineLock* lock = nullptr;
    std::atomic<int> admitted{0};
    void AfterWrite(const Line&) override {
      const int index = admitted.load();
      if (index == static_cast<int>(waiters->size())) return;
      Submitter& next = (*waiters)[static_cast<std::size_t>(index)];
      next.Start(*lock, *this, index);
      admitted.store(index + 1);
      EXPECT_TRUE(next.Asleep());
    }
  } writer;
  writer.waiters = &waiters;
  writer.lock = &lock;
  std::thread holder([&] { lock.Submit(Line{-1, 0, std::this_thread::get_id()}, writer); });
  ASSERT_TRUE(WaitFor([&] { return writer.holding(); }));
  const std::thread::id holder_id = holder.get_id();
  writer.Release();
  holder.join();
  ASSERT_TRUE(WaitFor([&] { return writer.admitted.load() == kWaiters; }));
  for (Submitter& waiter : waiters) waiter.thread.join();

  ASSERT_EQ(writer.lines_written(), kWaiters + 1);
  for (int i = 0; i <= kWaiters; ++i) EXPECT_EQ(writer.log()[static_cast<std::size_t>(i)].line.thread, i - 1);
  const auto by_holder = std::count_if(writer.log().begin(), writer.log().end(),
                                       [&](const WrittenLine& written) { return written.writer == holder_id; });
  EXPECT_GT(by_holder, 1);
  EXPECT_LE(by_holder, LineLock::kMaxLinesPerTurn);
  EXPECT_EQ(writer.overlaps(), 0);
  EXPECT_TRUE(lock.try_lock());
}

// Which call of Submit the calling thread is in, for the writer to note.
thread_local long submit_call = 0;

// However many threads keep leaving lines, one Submit writes at most
// kMaxLinesPerTurn lines, and at most one more of each other thread: those
// it collected at once as its turn ran out. Its caller waits for no more.
TEST(LineLockPrincipleTest, NoSubmitWritesMoreThanATurnOfLines) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20000;
  LineLock lock;
  struct TurnCountingWriter : RecordingWriter {
    std::map<std::pair<std::thread::id, long>, long> lines_per_call;  // guarded by the lock
    void AfterWrite(const Line&) override { ++lines_per_call[{std::this_thread::get_id(), submit_call}]; }
  } writer;
  RunThreads(kThreads, [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      ++submit_call;
      lock.Submit(Line{thread, round, std::this_thread::get_id()}, writer);
    }
  });
  ASSERT_EQ(writer.lines_written(), long{kThreads} * kRounds);
  long most = 0;
  for (const auto& [call, lines] : writer.lines_per_call) most = std::max(most, lines);
  EXPECT_LE(most, long{LineLock::kMaxLinesPerTurn} + kThreads - 1);
  EXPECT_GT(most, 1) << "no line was left for a holder to write";
}

// A real-time thread and the holder share one processor. The holder is
// runnable but cannot run while the real-time thread spins, so the spin must
// end by itself: the real-time thread must go to sleep while the holder still
// holds the lock. A spin without bound would keep the holder, and every line,
// waiting for as long as the kernel lets a real-time thread run.
enum class WaitKind { kLeavingItsLine, kForTheLock };

class RealTimeWaiterTest : public ::testing::TestWithParam<WaitKind> {};

// Whether a thread of this process may run at SCHED_FIFO.
bool CanRunRealTime() {
  bool can = false;
  std::thread([&] {
    const sched_param priority{sched_get_priority_min(SCHED_FIFO)};
    can = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
  }).join();
  return can;
}

TEST_P(RealTimeWaiterTest, GivesTheHoldersProcessorUp) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two processors: one shared, one for the test";
  if (!CanRunRealTime()) {
    GTEST_SKIP() << "this process cannot run a thread at SCHED_FIFO (it needs CAP_SYS_NICE or RLIMIT_RTPRIO)";
  }
  int shared = 0;
  while (!CPU_ISSET(shared, &allowed)) ++shared;
  InChild([shared, kind = GetParam()] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(shared, &one);
    LineLock lock;
    HoldingWriter writer;
    std::thread holder([&] {
      sched_setaffinity(0, sizeof one, &one);
      lock.Submit(Line{-1, 0, std::this_thread::get_id()}, writer);
    });
    ASSERT_TRUE(WaitFor([&] { return writer.holding(); }));

    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
      sched_setaffinity(0, sizeof one, &one);
      const sched_param priority{sched_get_priority_min(SCHED_FIFO)};
      EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority), 0);
      waiter_tid.store(gettid());
      if (kind == WaitKind::kLeavingItsLine) {
        lock.Submit(Line{1, 0, std::this_thread::get_id()}, writer);
      } else {
        lock.lock();
        lock.unlock();
      }
    });
    const bool slept =
        WaitFor([&] { return waiter_tid.load() != 0; }) && WaitUntilAsleepIn(waiter_tid.load(), {SYS_futex});
    EXPECT_TRUE(slept) << "the real-time waiter kept its processor from the holder";
    writer.Release();
    holder.join();
    waiter.join();
    EXPECT_TRUE(lock.try_lock());
  });
}

INSTANTIATE_TEST_SUITE_P(Waits, RealTimeWaiterTest, ::testing::Values(WaitKind::kLeavingItsLine, WaitKind::kForTheLock),
                         [](const auto& info) {
                           return info.param == WaitKind::kLeavingItsLine ? "LeavingItsLine" : "ForTheLock";
                         });

// A child forked while one thread holds the lock, others wait for it and
// others have left their lines: in the child those threads are gone, and
// after ResetInChild the lock is free and lines are written.
TEST(LineLockTest, ResetInChildFreesALockHeldWithWaitersAndLinesLeft) {
  constexpr int kEach = 3;
  HoldingWriter writer;
  std::thread holder([&] { static_lock.Submit(Line{-1, 0, std::this_thread::get_id()}, writer); });
  ASSERT_TRUE(WaitFor([&] { return writer.holding(); }));
  std::vector<Submitter> left(kEach);
  for (int i = 0; i < kEach; ++i) {
    left[static_cast<std::size_t>(i)].Start(static_lock, writer, i);
    ASSERT_TRUE(left[static_cast<std::size_t>(i)].Asleep());
  }
  std::vector<std::thread> parked;
  std::vector<std::atomic<pid_t>> parked_tids(kEach);
  for (int i = 0; i < kEach; ++i) {
    parked.emplace_back([&, i] {
      parked_tids[static_cast<std::size_t>(i)].store(gettid());
      const std::lock_guard hold(static_lock);
    });
    ASSERT_TRUE(WaitFor([&] { return parked_tids[static_cast<std::size_t>(i)].load() != 0; }));
    ASSERT_TRUE(WaitUntilAsleepIn(parked_tids[static_cast<std::size_t>(i)].load()));
  }

  const sayhello::testing::ChildEnd child_end = sayhello::testing::RunInChild(
      [] {
        static_lock.ResetInChild();
        if (!static_lock.try_lock()) return 2;
        static_lock.unlock();
        RecordingWriter fresh;
        for (int i = 0; i < 100; ++i) static_lock.Submit(Line{0, i, std::this_thread::get_id()}, fresh);
        for (int i = 0; i < 1000; ++i) {
          static_lock.lock();
          static_lock.unlock();
        }
        return fresh.lines_written() == 100 && static_lock.try_lock() ? 0 : 3;
      },
      sayhello::testing::kStateDeadline);
  EXPECT_TRUE(child_end.ExitedWith(0)) << child_end;

  writer.Release();
  holder.join();
  for (Submitter& submitter : left) submitter.thread.join();
  for (std::thread& thread : parked) thread.join();
  EXPECT_EQ(writer.lines_written(), kEach + 1);
  EXPECT_TRUE(static_lock.try_lock());
  static_lock.unlock();
}

}  // namespace
}  // namespace stdlog::internal
