// The time a phase of a benchmark takes, on the clock and on the calling
// thread's processor: on a machine that other work keeps busy, the second
// moves far less.
#pragma once

#include <chrono>

#include <time.h>

namespace sayhello::bench {

using Clock = std::chrono::steady_clock;

struct Spent {
  Clock::duration wall{};
  std::chrono::nanoseconds cpu{};
};

inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Adds what running phase took to spent.
template <class Phase>
void Time(Spent& spent, Phase phase) {
  const auto wall = Clock::now();
  const auto cpu = ThreadCpuTime();
  phase();
  spent.cpu += ThreadCpuTime() - cpu;
  spent.wall += Clock::now() - wall;
}

template <class Duration>
double Microseconds(Duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

}  // namespace sayhello::bench
