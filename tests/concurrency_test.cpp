// Many threads calling CallMe at once: one whole line per call.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"

namespace sayhello::testing {
namespace {

// Some lines are longer than a pipe's atomic write size, to show the lock,
// not the kernel, keeps lines whole.
std::string NameOf(int thread, int call) {
  return std::to_string(thread) + ":" + std::to_string(call) + ":" + std::string(call % 50 == 0 ? 5000 : call % 7, '.');
}

TEST(ConcurrencyTest, EveryCallYieldsOneWholeLineInItsThreadsOrder) {
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 2000;
  const SayHello& greeter = Greeter();
  const LogCapture capture;

  std::vector<std::thread> threads;
  std::vector<int> wrong_answers(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        if (greeter.CallMe(NameOf(t, i)) != "I am plugin") ++wrong_answers[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const auto lines_of = CheckGreetingLines(capture.Bytes(), NameOf);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(lines_of.count(t) != 0 ? lines_of.at(t) : 0, kCallsPerThread) << "thread " << t;
    EXPECT_EQ(wrong_answers[t], 0);
  }
}

}  // namespace
}  // namespace sayhello::testing
