#include "thread_team.h"

#include <algorithm>

#include <time.h>

namespace sayhello::bench {
namespace {

// User and system time of the calling thread so far. The thread's CPU clock
// is their sum to the nanosecond; getrusage(RUSAGE_THREAD) splits the same
// figure by timer ticks and can lag a short round by milliseconds.
double ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

}  // namespace

ThreadTeam::ThreadTeam(int size) : start_line_(size, StartClock{this}) {
  workers_.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) workers_.emplace_back([this] { Work(); });
}

ThreadTeam::~ThreadTeam() {
  {
    const std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  round_posted_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

RoundCost ThreadTeam::Run(std::int64_t lines_per_thread, const LineWriter& write_line) {
  std::unique_lock hold(mutex_);
  lines_per_thread_ = lines_per_thread;
  write_line_ = &write_line;
  finished_ = 0;
  last_end_ = {};
  cpu_ns_ = 0;
  ++round_;
  round_posted_.notify_all();
  round_done_.wait(hold, [this] { return finished_ == size(); });
  const std::chrono::duration<double, std::nano> wall = last_end_ - start_;
  return {wall.count(), cpu_ns_};
}

void ThreadTeam::Work() {
  std::uint64_t round_seen = 0;
  for (;;) {
    std::int64_t lines = 0;
    const LineWriter* write_line = nullptr;
    {
      std::unique_lock hold(mutex_);
      round_posted_.wait(hold, [&] { return stopping_ || round_ != round_seen; });
      if (stopping_) return;
      round_seen = round_;
      lines = lines_per_thread_;
      write_line = write_line_;
    }
    start_line_.arrive_and_wait();
    const double cpu_before = ThreadCpuNs();
    for (std::int64_t i = 0; i < lines; ++i) (*write_line)();
    const Clock::time_point end = Clock::now();
    const double cpu = ThreadCpuNs() - cpu_before;

    const std::lock_guard hold(mutex_);
    last_end_ = std::max(last_end_, end);
    cpu_ns_ += cpu;
    if (++finished_ == size()) round_done_.notify_one();
  }
}

}  // namespace sayhello::bench
