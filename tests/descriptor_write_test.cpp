// Writing to a pipe without SIGPIPE, by each method the logger has: the
// kernel's no-signal flag and, where a kernel lacks it, masking the signal.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "descriptor_write.h"
#include "support/test_pipe.h"

namespace stdlog::internal {

const char* MethodName(SigpipeAvoidance avoidance) {
  return avoidance == SigpipeAvoidance::kBest ? "Best" : "MaskSignal";
}
// Found by argument-dependent lookup, so it lives beside the type.
void PrintTo(SigpipeAvoidance avoidance, std::ostream* out) { *out << MethodName(avoidance); }

namespace {

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool SigpipeBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

class PipeWriteTest : public ::testing::TestWithParam<SigpipeAvoidance> {};

TEST_P(PipeWriteTest, WritesTheWholeLine) {
  sayhello::testing::TestPipe pipe;
  const std::string line = "2026/03/08 12:00:00 hello  World\n";
  ASSERT_TRUE(WriteWholeLine(pipe.write_end(), DescriptorKind::kPipe, line, GetParam()));
  std::string received(line.size(), '\0');
  ASSERT_EQ(read(pipe.read_end(), received.data(), received.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(received, line);
}

TEST_P(PipeWriteTest, ReaderGoneDropsTheLineAndLeavesNoSigpipe) {
  sayhello::testing::TestPipe pipe;
  pipe.CloseReader();
  for (const bool blocked_by_caller : {false, true}) {
    sigset_t sigpipe, previous;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(blocked_by_caller ? SIG_BLOCK : SIG_UNBLOCK, &sigpipe, &previous);

    EXPECT_FALSE(WriteWholeLine(pipe.write_end(), DescriptorKind::kPipe, "lost\n", GetParam()));
    EXPECT_FALSE(SigpipePending());
    EXPECT_EQ(SigpipeBlocked(), blocked_by_caller) << "the thread's signal mask changed";

    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
}

TEST_P(PipeWriteTest, SigpipePendingFromElsewhereStaysPending) {
  sayhello::testing::TestPipe pipe;
  pipe.CloseReader();
  sigset_t sigpipe, previous;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  pthread_kill(pthread_self(), SIGPIPE);

  EXPECT_FALSE(WriteWholeLine(pipe.write_end(), DescriptorKind::kPipe, "lost\n", GetParam()));

  EXPECT_TRUE(SigpipePending());
  const timespec no_wait{};
  EXPECT_EQ(sigtimedwait(&sigpipe, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Methods, PipeWriteTest,
                         ::testing::Values(SigpipeAvoidance::kBest, SigpipeAvoidance::kMaskSignal),
                         [](const ::testing::TestParamInfo<SigpipeAvoidance>& info) {
                           return std::string(MethodName(info.param));
                         });

}  // namespace
}  // namespace stdlog::internal
