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
        // Some lines are longer than a pipe's atomic write size, to show the
        // lock, not the kernel, keeps lines whole.
        const std::string padding(i % 50 == 0 ? 5000 : i % 7, '.');
        const std::string name = std::to_string(t) + ":" + std::to_string(i) + ":" + padding;
        if (greeter.CallMe(name) != "I am plugin") ++wrong_answers[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::map<int, int> next_call_of_thread;
  std::size_t lines_seen = 0;
  for (const std::string& line : capture.Lines()) {
    ++lines_seen;
    ASSERT_TRUE(HasDateTimeHeader(line)) << line.substr(0, 80);
    const std::string message = line.substr(kHeaderSize);
    ASSERT_EQ(message.substr(0, 7), "hello  ") << message.substr(0, 80);
    int thread = -1, call = -1;
    ASSERT_EQ(std::sscanf(message.c_str() + 7, "%d:%d:", &thread, &call), 2) << message.substr(0, 80);
    const std::string padding(call % 50 == 0 ? 5000 : call % 7, '.');
    EXPECT_EQ(message, "hello  " + std::to_string(thread) + ":" + std::to_string(call) + ":" + padding + "\n");
    EXPECT_EQ(call, next_call_of_thread[thread]++) << "thread " << thread << " out of order";
  }
  EXPECT_EQ(lines_seen, std::size_t{kThreads} * kCallsPerThread);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next_call_of_thread[t], kCallsPerThread) << "thread " << t;
    EXPECT_EQ(wrong_answers[t], 0);
  }
}

}  // namespace
}  // namespace sayhello::testing
