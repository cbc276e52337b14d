// The logger's lock on its own: exclusion, errno kept, waiters asleep in the
// kernel rather than spinning (so even a real-time waiter leaves the holder's
// processor to it), a waiter held in a signal handler holding up nobody, an
// exact answer to whether this thread holds it, and a forked child that frees
// a lock held elsewhere and keeps its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "futex_lock.h"
#include "support/process_run.h"
#include "support/run_threads.h"
#include "support/sanitizers.h"
#include "support/signal_handler.h"
#include "support/thread_state.h"
#include "support/time_limits.h"

namespace stdlog::internal {
namespace {

using namespace std::chrono_literals;
using sayhello::testing::RunThreads;
using sayhello::testing::WaitFor;
using sayhello::testing::WaitUntilAsleepIn;

// The logger keeps its locks in static storage, set up before any code runs.
constinit FutexLock static_lock;
static_assert(std::is_trivially_destructible_v<FutexLock>);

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

class FutexLockContention : public ::testing::TestWithParam<Contention> {};

// No two holders at once, every round counted, errno as each thread left it,
// both while the lock changes hands quickly and while holders keep it long.
TEST_P(FutexLockContention, ExcludesAndKeepsErrno) {
  const Contention& contention = GetParam();
  FutexLock lock;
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

INSTANTIATE_TEST_SUITE_P(Holds, FutexLockContention,
                         ::testing::Values(Contention{"TwoThreadsShortHolds", 2, 20000, 0us},
                                           Contention{"SixteenThreadsShortHolds", 16, 2000, 0us},
                                           Contention{"SixtyFourThreadsShortHolds", 64, 300, 0us},
                                           Contention{"EightThreadsLongHolds", 8, 40, 200us}),
                         [](const auto& info) { return info.param.name; });

TEST(FutexLockTest, TryLockTakesOnlyAFreeLock) {
  FutexLock lock;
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

// A thread that waits for the lock, noting its id in the kernel and when it
// has taken the lock and let it go.
class Waiter {
 public:
  explicit Waiter(FutexLock& lock)
      : thread_([this, &lock] {
          tid_.store(gettid());
          const std::lock_guard hold(lock);
          done_.store(true);
        }) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() { thread_.join(); }

  bool Asleep(std::initializer_list<long> calls = {SYS_futex}) const {
    return WaitFor([&] { return tid_.load() != 0; }) && WaitUntilAsleepIn(tid_.load(), calls);
  }
  bool done() const { return done_.load(); }
  std::thread& thread() { return thread_; }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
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
      sayhello::testing::kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << "the scenario " << end << " (1: an expectation failed, shown above)";
}

// Whether a thread of this process may run at SCHED_FIFO.
bool CanRunRealTime() {
  bool can = false;
  std::thread([&] {
    const sched_param priority{sched_get_priority_min(SCHED_FIFO)};
    can = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
  }).join();
  return can;
}

// A waiter goes to sleep in the kernel while the lock is held, rather than
// spinning. Shown at its sharpest by a real-time waiter on the holder's own
// processor: the holder is runnable but cannot run while the waiter spins, so
// only a waiter that sleeps lets the holder finish.
TEST(FutexLockTest, AWaiterSleepsEvenOnTheHoldersProcessorAtRealTimePriority) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two processors: one shared, one for the test";
  if (!CanRunRealTime()) {
    GTEST_SKIP() << "this process cannot run a thread at SCHED_FIFO (it needs CAP_SYS_NICE or RLIMIT_RTPRIO)";
  }
  int shared = 0;
  while (!CPU_ISSET(shared, &allowed)) ++shared;
  InChild([shared] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(shared, &one);
    FutexLock lock;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      sched_setaffinity(0, sizeof one, &one);
      const std::lock_guard hold(lock);
      holding.store(true);
      while (!release.load()) std::this_thread::yield();  // runnable throughout, as a holder that lost its processor
    });
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));

    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
      sched_setaffinity(0, sizeof one, &one);
      const sched_param priority{sched_get_priority_min(SCHED_FIFO)};
      EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority), 0);
      waiter_tid.store(gettid());
      const std::lock_guard hold(lock);
    });
    const bool slept =
        WaitFor([&] { return waiter_tid.load() != 0; }) && WaitUntilAsleepIn(waiter_tid.load(), {SYS_futex});
    EXPECT_TRUE(slept) << "the real-time waiter kept its processor from the holder";
    release.store(true);
    holder.join();
    waiter.join();
    EXPECT_TRUE(lock.try_lock());
  });
}

// A signal handler that holds its thread until released, as a thread that
// cannot run would be held.
std::atomic<int> in_handler{0};
std::atomic<bool> leave_handler{false};
void HoldInHandler(int) {
  in_handler.fetch_add(1);
  while (!leave_handler.load()) std::this_thread::sleep_for(100us);
}

// Two threads sleep on the held lock; the later one is then held in a signal
// handler. Once the holder lets go, the earlier one takes the lock and
// returns while the later one is still held: the release's wake-up goes to a
// thread that sleeps, not to one that cannot act on it.
TEST(FutexLockTest, AWaiterHeldInASignalHandlerHoldsUpNobody) {
  if (sayhello::testing::kThreadSanitized) GTEST_SKIP() << "signal handlers run late under the sanitizer";
  InChild([] {
    sayhello::testing::InstallHandler(SIGUSR1, HoldInHandler);
    FutexLock lock;
    lock.lock();
    Waiter earlier(lock);
    ASSERT_TRUE(earlier.Asleep());
    Waiter later(lock);
    ASSERT_TRUE(later.Asleep());
    pthread_kill(later.thread().native_handle(), SIGUSR1);
    ASSERT_TRUE(WaitFor([] { return in_handler.load() == 1; }));

    lock.unlock();
    EXPECT_TRUE(WaitFor([&] { return earlier.done(); })) << "a waiter waited for a thread held in a signal handler";
    EXPECT_FALSE(later.done());
    leave_handler.store(true);
    EXPECT_TRUE(WaitFor([&] { return later.done(); })) << "the held waiter never took the lock";
  });
}

TEST(FutexLockTest, KnowsWhetherThisThreadHoldsIt) {
  FutexLock lock;
  EXPECT_FALSE(lock.HeldByThisThread());
  lock.lock();
  EXPECT_TRUE(lock.HeldByThisThread());
  bool held_elsewhere = true;
  std::thread([&] { held_elsewhere = lock.HeldByThisThread(); }).join();
  EXPECT_FALSE(held_elsewhere);
  {
    const Waiter sleeper(lock);  // marks the lock as having sleepers
    EXPECT_TRUE(sleeper.Asleep());
    EXPECT_TRUE(lock.HeldByThisThread());
    lock.unlock();
  }
  EXPECT_FALSE(lock.HeldByThisThread());
}

// A child forked while one thread holds a lock and others sleep on it, and
// while the forking thread holds another with a sleeper: in the child the
// first is free and serves again, the second stays the forking thread's,
// which releases it.
TEST(FutexLockTest, AForkedChildFreesALockHeldElsewhereAndKeepsItsOwn) {
  InChild([] {
    FutexLock own;
    own.lock();
    Waiter own_sleeper(own);
    ASSERT_TRUE(own_sleeper.Asleep());
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      const std::lock_guard hold(static_lock);
      holding.store(true);
      while (!release.load()) std::this_thread::sleep_for(100us);
    });
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    std::vector<std::unique_ptr<Waiter>> sleepers;
    for (int i = 0; i < 3; ++i) {
      sleepers.push_back(std::make_unique<Waiter>(static_lock));
      ASSERT_TRUE(sleepers.back()->Asleep());
    }
    const sayhello::testing::ChildEnd child_end = sayhello::testing::RunInChild(
        [&own] {
          const std::uint32_t before = ForgetParentsNumber();
          if (static_lock.ForkedChild(before) || !own.ForkedChild(before)) return 2;
          if (!own.HeldByThisThread() || static_lock.HeldByThisThread()) return 2;
          own.unlock();
          for (int i = 0; i < 1000; ++i) {
            const std::lock_guard hold_both(static_lock);
            const std::lock_guard hold_own(own);
          }
          return static_lock.try_lock() && own.try_lock() ? 0 : 3;
        },
        sayhello::testing::kUnreachable);
    EXPECT_TRUE(child_end.ExitedWith(0)) << child_end << " (2: a lock freed or kept wrongly; 3: left held)";

    release.store(true);
    holder.join();
    sleepers.clear();  // each takes the lock in turn and is joined
    own.unlock();
    EXPECT_TRUE(static_lock.try_lock());
  });
}

}  // namespace
}  // namespace stdlog::internal
