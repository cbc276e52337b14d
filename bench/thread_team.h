// The timing harness: a team of threads that write a number of lines each,
// all starting together, timed to the end of the last one, because the last
// line is what a caller waits for.
#pragma once

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "contenders.h"

namespace sayhello::bench {

// What one round cost.
struct RoundCost {
  double wall_ns = 0;  // from the common start to the end of the last thread
  double cpu_ns = 0;   // user and system time of all the team's threads

  RoundCost& operator+=(const RoundCost& other) {
    wall_ns += other.wall_ns;
    cpu_ns += other.cpu_ns;
    return *this;
  }
};

// The threads live as long as the team, so that what a logger keeps per
// thread is set up once, not in every round.
class ThreadTeam {
 public:
  explicit ThreadTeam(int size);
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;
  ~ThreadTeam();

  int size() const { return static_cast<int>(workers_.size()); }

  // Every thread calls write_line lines_per_thread times; returns when all
  // are done.
  RoundCost Run(std::int64_t lines_per_thread, const LineWriter& write_line);

 private:
  using Clock = std::chrono::steady_clock;

  // Runs in the last thread to arrive, before any of them is let go.
  struct StartClock {
    ThreadTeam* team;
    void operator()() const noexcept { team->start_ = Clock::now(); }
  };

  void Work();

  std::mutex mutex_;
  std::condition_variable round_posted_;
  std::condition_variable round_done_;
  std::uint64_t round_ = 0;
  bool stopping_ = false;
  std::int64_t lines_per_thread_ = 0;
  const LineWriter* write_line_ = nullptr;
  int finished_ = 0;
  Clock::time_point start_;
  Clock::time_point last_end_;
  double cpu_ns_ = 0;
  std::barrier<StartClock> start_line_;
  std::vector<std::thread> workers_;
};

}  // namespace sayhello::bench
