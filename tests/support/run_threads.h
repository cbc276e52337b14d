// Test support: running one body on several threads at once.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace sayhello::testing {

// Runs body(i) on `count` threads, i from 0, and returns when all are done.
inline void RunThreads(int count, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (auto& thread : threads) thread.join();
}

}  // namespace sayhello::testing
