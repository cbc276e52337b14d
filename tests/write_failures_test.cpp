// A sink that fails, stalls or is interrupted: the process lives, CallMe
// answers, and each line is either whole or absent.
#include <gtest/gtest.h>

#include <sayhello/stdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"

namespace sayhello::testing {
namespace {

using namespace std::chrono_literals;

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// Reads a pipe to its end on its own thread, pausing between reads so that
// the writer finds the pipe full.
class SlowReader {
 public:
  SlowReader(int fd, std::chrono::microseconds pause, std::chrono::milliseconds first_pause = 0ms)
      : thread_([this, fd, pause, first_pause] {
          // The first pause lets the writer meet a full pipe before any reading starts.
          std::this_thread::sleep_for(first_pause);
          char chunk[16384];
          for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0) {
              bytes_.append(chunk, static_cast<std::size_t>(got));
              std::this_thread::sleep_for(pause);
            } else if (got == 0 || errno != EINTR) {
              return;
            }
          }
        }) {}

  // Waits for the writer's end to be closed and returns all that was read.
  std::string Finish() {
    // The join returns only once read sees end of file, so every write end must be closed first.
    thread_.join();
    return bytes_;
  }

 private:
  // Declared before thread_ so that it is constructed before the thread starts appending.
  std::string bytes_;
  std::thread thread_;
};

struct DroppingSink {
  const char* label;
  std::function<int()> open;  // returns the descriptor to log to; the test closes it
  // Lets gtest name the parameter by its label in failure messages.
  friend void PrintTo(const DroppingSink& sink, std::ostream* out) { *out << sink.label; }
};

class DroppedLineTest : public ::testing::TestWithParam<DroppingSink> {};

TEST_P(DroppedLineTest, ProcessLivesAnswerStandsErrnoKept) {
  const SayHello& greeter = Greeter();
  const LoggerConfigRestorer restore;
  const int fd = GetParam().open();
  stdlog::SetSink(stdlog::Sink::Descriptor(fd));

  // A distinctive value, so any change made by the failed write would show.
  errno = EILSEQ;
  EXPECT_EQ(greeter.CallMe("dropped"), "I am plugin");
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_FALSE(SigpipePending());
  // The ClosedDescriptor case gives a number that may not be open, so close only what fcntl finds
  // valid.
  if (fcntl(fd, F_GETFD) != -1) close(fd);

  // The failure left nothing behind: the next sink gets the next line whole.
  const LogCapture capture;
  greeter.CallMe("next");
  // kHeaderSize skips the date-time header at the start of the line.
  EXPECT_EQ(capture.Bytes().substr(kHeaderSize), "hello  next\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, DroppedLineTest,
    ::testing::Values(DroppingSink{"ClosedDescriptor",
                                   [] {
                                     // dup returns the lowest free number; closing it at once
                                     // leaves that number free.
                                     const int fd = dup(0);
                                     close(fd);
                                     return fd;  // a number that is free now
                                   }},
                      DroppingSink{"FullDevice", [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }},
                      DroppingSink{"PipeWithoutReader",
                                   [] {
                                     int ends[2];
                                     EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
                                     // With no read end, writes fail with EPIPE and raise SIGPIPE.
                                     close(ends[0]);
                                     return ends[1];
                                   }}),
    [](const ::testing::TestParamInfo<DroppingSink>& info) { return std::string(info.param.label); });

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

TEST(InterruptedWriteTest, SignalsDuringALongWriteLoseNothing) {
  const SayHello& greeter = Greeter();
  const LoggerConfigRestorer restore;
  struct sigaction handler {}, previous {};
  handler.sa_handler = CountInterruption;
  handler.sa_flags = 0;  // no SA_RESTART: the write sees EINTR or comes back short
  sigemptyset(&handler.sa_mask);
  sigaction(SIGUSR1, &handler, &previous);

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  stdlog::SetSink(stdlog::Sink::Descriptor(ends[1]));
  SlowReader reader(ends[0], 100us);

  // 4 << 20 is 4194304 bytes, far beyond a pipe's buffer, so the write blocks many times and
  // signals land inside it.
  const std::string name(4 << 20, 'x');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_EQ(greeter.CallMe(name), "I am plugin");
    done = true;
  });
  const pthread_t writer_id = writer.native_handle();
  // Signals every 50 microseconds until CallMe has returned.
  while (!done) {
    pthread_kill(writer_id, SIGUSR1);
    std::this_thread::sleep_for(50us);
  }
  writer.join();
  // Switch away from the descriptor before closing it, so the logger never writes to a freed
  // number.
  stdlog::SetSink(stdlog::Sink::Discard());
  close(ends[1]);
  const std::string received = reader.Finish();
  close(ends[0]);
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(interruptions.load(), 0);
  ASSERT_TRUE(HasDateTimeHeader(received));
  EXPECT_TRUE(received.substr(kHeaderSize) == "hello  " + name + "\n") << "line split or lost";
}

TEST(NonBlockingSinkTest, FullPipeDrainedSlowlyLosesNothing) {
  const SayHello& greeter = Greeter();
  const LoggerConfigRestorer restore;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  while (write(ends[1], "F", 1) == 1) filler += 'F';
  ASSERT_EQ(errno, EAGAIN);
  stdlog::SetSink(stdlog::Sink::Descriptor(ends[1]));

  SlowReader reader(ends[0], 200us, 20ms);
  const std::string name(256 << 10, 'y');
  EXPECT_EQ(greeter.CallMe(name), "I am plugin");
  stdlog::SetSink(stdlog::Sink::Discard());
  close(ends[1]);
  const std::string received = reader.Finish();
  close(ends[0]);

  // The filler was queued first, so it must come out first and unchanged.
  ASSERT_EQ(received.substr(0, filler.size()), filler);
  const std::string line = received.substr(filler.size());
  ASSERT_TRUE(HasDateTimeHeader(line));
  EXPECT_TRUE(line.substr(kHeaderSize) == "hello  " + name + "\n") << "line split or lost";
}

}  // namespace
}  // namespace sayhello::testing
