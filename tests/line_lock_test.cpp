// The logger's lock on its own: exclusion, its bound on waiting, try_lock,
// and a fork child that inherits it held with threads queued.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "line_lock.h"
#include "support/process_run.h"
#include "support/run_threads.h"

namespace stdlog::internal {
namespace {

using namespace std::chrono_literals;
using sayhello::testing::RunThreads;

// The logger keeps its lock in static storage, set up before any code runs.
constinit LineLock static_lock;
static_assert(std::is_trivially_destructible_v<LineLock>);

// What a line's critical section does: one small write to a descriptor.
class LineWrite {
 public:
  LineWrite() : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  LineWrite(const LineWrite&) = delete;
  LineWrite& operator=(const LineWrite&) = delete;
  ~LineWrite() { close(fd_); }

  void operator()() const {
    static constexpr char kLine[] = "2026-01-01 00:00:00 hello world\n";
    [[maybe_unused]] const ssize_t written = write(fd_, kLine, sizeof kLine - 1);
  }

 private:
  int fd_;
};

// The calling thread's context switches so far: times it slept, and times
// it lost its processor.
std::pair<long, long> ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw};
}

struct Contention {
  std::string name;
  int threads;
  int rounds;
  std::chrono::microseconds hold;  // zero: one line's write
};

class LineLockContention : public ::testing::TestWithParam<Contention> {};

// No two holders at once, every round counted, errno as each thread left it,
// both while the lock changes hands quickly (waiters spin) and while holders
// keep it long (waiters sleep).
TEST_P(LineLockContention, ExcludesAndKeepsErrno) {
  const Contention& contention = GetParam();
  LineLock lock;
  const LineWrite line;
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
                                           Contention{"ThreeThreadsShortHolds", 3, 10000, 0us},
                                           Contention{"SixteenThreadsShortHolds", 16, 2000, 0us},
                                           Contention{"SixtyFourThreadsShortHolds", 64, 300, 0us},
                                           Contention{"EightThreadsLongHolds", 8, 40, 200us}),
                         [](const auto& info) { return info.param.name; });

// A waiter is served after a bounded number of hand-offs: at most
// kMaxHandOffsPerWaiter for each other thread. Each acquisition counts the
// acquisitions by others since its thread asked for the lock. Left out are
// rounds in which the thread lost its processor before it held the lock (a
// thread that is not running has not asked yet), and rounds in which it went
// to sleep more than once: its wait outlasted the spin limit, as when a holder
// loses its processor on a busy machine, and it went to the back of the
// sleepers. A lock that lets a looping thread keep it, as std::mutex does,
// fails this by far.
TEST(LineLockTest, WaitsABoundedNumberOfHandOffs) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer slows each atomic operation so much that waits outlast the spin limit";
#endif
  constexpr int kThreads = 12;
  constexpr int kRounds = 2000;
  constexpr long kBound = long{LineLock::kMaxHandOffsPerWaiter} * (kThreads - 1);
  LineLock lock;
  const LineWrite line;
  std::atomic<long> acquisitions{0};
  std::atomic<long> worst_wait{0};
  std::atomic<long> rounds_counted{0};
  RunThreads(kThreads, [&](int) {
    for (int round = 0; round < kRounds; ++round) {
      const auto [slept_before, preempted_before] = ContextSwitches();
      const long asked_at = acquisitions.load();
      lock.lock();
      const long waited = acquisitions.fetch_add(1) - asked_at;
      const auto [slept_after, preempted_after] = ContextSwitches();
      const bool counted = preempted_after == preempted_before && slept_after - slept_before <= 1;
      line();
      lock.unlock();
      if (!counted) continue;
      rounds_counted.fetch_add(1);
      long worst = worst_wait.load();
      while (waited > worst && !worst_wait.compare_exchange_weak(worst, waited)) {
      }
    }
  });
  EXPECT_LE(worst_wait.load(), kBound);
  EXPECT_GE(rounds_counted.load(), kThreads * kRounds / 2) << "too few rounds ran undisturbed";
}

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

// A child forked while one thread holds the lock and others wait for it: in
// the child those threads are gone, and after ResetInChild the lock is free.
TEST(LineLockTest, ResetInChildFreesALockHeldWithWaiters) {
  constexpr int kWaiters = 6;
  LineLock lock;
  std::atomic<int> asking{0};
  lock.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      asking.fetch_add(1);
      const std::lock_guard hold(lock);
    });
  }
  while (asking.load() < kWaiters) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // long enough for them to queue and sleep
  EXPECT_FALSE(lock.try_lock());

  const sayhello::testing::ChildEnd child_end = sayhello::testing::RunInChild(
      [&lock] {
        lock.ResetInChild();
        if (!lock.try_lock()) return 2;
        lock.unlock();
        for (int i = 0; i < 1000; ++i) {
          lock.lock();
          lock.unlock();
        }
        return 0;
      },
      10s);
  EXPECT_TRUE(child_end.ExitedWith(0)) << child_end;

  lock.unlock();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace stdlog::internal
