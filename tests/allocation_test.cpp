// Heap allocations per CallMe, counted by standing in for the C allocator in
// this test program (the logger's buffer and std::string both end up here).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {
std::atomic<long> allocations{0};
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}

namespace sayhello::testing {
namespace {

long AllocationsDuring(const std::function<void()>& work) {
  const long before = allocations.load();
  work();
  return allocations.load() - before;
}

TEST(AllocationTest, CallMeAllocatesNothingOnceWarm) {
  const SayHello& greeter = Greeter();
  const LogCapture capture;
  const std::string name(200, 'n');
  greeter.CallMe(name);  // warm-up: the line buffer grows to fit

  EXPECT_EQ(AllocationsDuring([&] {
              for (int i = 0; i < 1000; ++i) greeter.CallMe(i % 2 == 0 ? std::string_view(name) : "short");
            }),
            0);
}

// A long line grows the line buffer, to a descriptor as to a host's sink
// (which shows the count sees the logger's own allocations). Up to a bound
// the grown buffer serves again; past it, it is freed after its line.
class LineBufferTest : public ::testing::TestWithParam<bool> {};

TEST_P(LineBufferTest, IsReusedUpToABoundAndFreedPastIt) {
  struct CountingSink final : stdlog::LineSink {
    void WriteLine(std::string_view line) noexcept override { bytes += line.size(); }
    std::size_t bytes = 0;
  } sink;
  const LogCapture capture;
  if (GetParam()) stdlog::SetSink(stdlog::Sink::Host(sink));
  const SayHello& greeter = Greeter();
  const std::string medium(16 << 10, 'm'), huge(1 << 20, 'h');
  EXPECT_GT(AllocationsDuring([&] { greeter.CallMe(medium); }), 0);
  EXPECT_EQ(AllocationsDuring([&] { greeter.CallMe(medium); }), 0);
  EXPECT_GT(AllocationsDuring([&] { greeter.CallMe(huge); }), 0);
  EXPECT_GT(AllocationsDuring([&] { greeter.CallMe(huge); }), 0) << "a buffer past the bound was kept";
  stdlog::SetSink(stdlog::Sink::Discard());
}

INSTANTIATE_TEST_SUITE_P(Sinks, LineBufferTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HostSink" : "Descriptor"; });

}  // namespace
}  // namespace sayhello::testing
