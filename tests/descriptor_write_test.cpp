// Writing to a pipe without SIGPIPE, by each method the logger has: the
// kernel's no-signal flag and, where a kernel lacks it, masking the signal;
// a long line finished after short writes; and a device that refuses the
// flag.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include "descriptor_write.h"
#include "support/test_pipe.h"

namespace stdlog::internal {

const char* MethodName(WriteMethod method) {
  return method == WriteMethod::kNoSignalFlag ? "NoSignalFlag" : "MaskSignal";
}
// Found by argument-dependent lookup, so it lives beside the type.
void PrintTo(WriteMethod method, std::ostream* out) { *out << MethodName(method); }

namespace {

// Writes text with the given method.
WriteResult WriteText(int fd, DescriptorKind kind, std::string_view text, WriteMethod method) {
  return WriteWholeLine(fd, kind, method, text);
}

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

class PipeWriteTest : public ::testing::TestWithParam<WriteMethod> {
 protected:
  void SetUp() override {
    if (GetParam() == WriteMethod::kNoSignalFlag && ChosenWriteMethod() != WriteMethod::kNoSignalFlag) {
      GTEST_SKIP() << "this kernel has no RWF_NOSIGNAL";
    }
  }
};

TEST_P(PipeWriteTest, WritesTheWholeLine) {
  sayhello::testing::TestPipe pipe;
  const std::string line = "2026/03/08 12:00:00 hello  World\n";
  ASSERT_EQ(WriteText(pipe.write_end(), DescriptorKind::kPipe, line, GetParam()), WriteResult::kWritten);
  std::string received(line.size(), '\0');
  ASSERT_EQ(read(pipe.read_end(), received.data(), received.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(received, line);
}

// A line much larger than the pipe holds: the kernel takes a part at a time,
// and each short write resumes where the last one ended.
TEST_P(PipeWriteTest, FinishesALongLineAfterShortWrites) {
  sayhello::testing::TestPipe pipe;
  std::string line(500000, '\0');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char chunk[4096];  // small reads, so the writer keeps finding the pipe full
    for (ssize_t got; (got = read(pipe.read_end(), chunk, sizeof chunk)) > 0;) received.append(chunk, got);
  });
  WriteMethod method = GetParam();
  EXPECT_EQ(WriteWholeLine(pipe.write_end(), DescriptorKind::kPipe, method, line), WriteResult::kWritten);
  EXPECT_EQ(method, GetParam());
  pipe.CloseWriter();
  reader.join();
  EXPECT_TRUE(received == line) << "bytes lost, repeated or out of order";
}

TEST_P(PipeWriteTest, ClosedDescriptorIsReportedAsClosed) {
  const int fd = dup(0);
  close(fd);
  EXPECT_EQ(WriteText(fd, DescriptorKind::kQuiet, "lost\n", GetParam()), WriteResult::kDescriptorClosed);
}

TEST_P(PipeWriteTest, ReaderGoneDropsTheLineAndLeavesNoSigpipe) {
  sayhello::testing::TestPipe pipe;
  pipe.CloseReader();
  for (const bool blocked_by_caller : {false, true}) {
    sigset_t sigpipe, previous;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(blocked_by_caller ? SIG_BLOCK : SIG_UNBLOCK, &sigpipe, &previous);

    EXPECT_EQ(WriteText(pipe.write_end(), DescriptorKind::kPipe, "lost\n", GetParam()), WriteResult::kDropped);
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

  EXPECT_EQ(WriteText(pipe.write_end(), DescriptorKind::kPipe, "lost\n", GetParam()), WriteResult::kDropped);

  EXPECT_TRUE(SigpipePending());
  const timespec no_wait{};
  EXPECT_EQ(sigtimedwait(&sigpipe, nullptr, &no_wait), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A device whose driver takes only plain writes refuses the no-signal flag
// (EOPNOTSUPP). The line is written plainly, and the method the caller keeps
// for the sink turns to plain writes. A thread's name in /proc is such a
// device: the line becomes the name of a thread started for it.
TEST(DeviceWriteTest, DeviceThatRefusesTheNoSignalFlagGetsPlainWrites) {
  if (ChosenWriteMethod() != WriteMethod::kNoSignalFlag) GTEST_SKIP() << "this kernel has no RWF_NOSIGNAL";
  std::thread([] {
    const int fd = open("/proc/thread-self/comm", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    iovec piece{const_cast<char*>("refused\n"), 8};
    EXPECT_EQ(pwritev2(fd, &piece, 1, -1, kNoSignalFlag), -1) << "the device took the flag after all";
    WriteMethod method = WriteMethod::kNoSignalFlag;
    EXPECT_EQ(WriteWholeLine(fd, DescriptorKind::kQuiet, method, "renamed\n"), WriteResult::kWritten);
    EXPECT_EQ(method, WriteMethod::kMaskSignal);
    close(fd);
    char name[32] = {};
    const int reader = open("/proc/thread-self/comm", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(read(reader, name, sizeof name - 1), 0);
    close(reader);
    EXPECT_EQ(std::string_view(name).substr(0, 7), "renamed");
  }).join();
}

INSTANTIATE_TEST_SUITE_P(Methods, PipeWriteTest,
                         ::testing::Values(WriteMethod::kNoSignalFlag, WriteMethod::kMaskSignal),
                         [](const ::testing::TestParamInfo<WriteMethod>& info) {
                           return std::string(MethodName(info.param));
                         });

}  // namespace
}  // namespace stdlog::internal
