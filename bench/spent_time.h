// The time a phase of a benchmark takes, on the clock and on the calling
// thread's processor: on a machine that other work keeps busy, the second
// moves far less.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <numeric>
#include <random>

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

// Phases run in turns: each turn runs every phase once, in an order shuffled
// anew, so that no phase always follows the same one (what ran just before,
// an unload, a large free, leaves the next one cheaper or dearer).
template <std::size_t kPhases>
class Turns {
 public:
  Turns() { std::iota(order_.begin(), order_.end(), std::size_t{0}); }

  // Runs each of phases once, adding its time to the same index of spent.
  void Run(const std::array<std::function<void()>, kPhases>& phases, std::array<Spent, kPhases>& spent) {
    std::shuffle(order_.begin(), order_.end(), random_);
    for (const std::size_t phase : order_) Time(spent[phase], phases[phase]);
  }

 private:
  std::array<std::size_t, kPhases> order_{};
  std::mt19937 random_{1};  // the same orders every run
};

template <class Duration>
double Microseconds(Duration elapsed) {
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

}  // namespace sayhello::bench
