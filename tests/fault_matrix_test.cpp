// Faults around the logger, one row each: the process lives, CallMe answers
// "I am plugin" and leaves errno alone, and every line is either whole or,
// where the write cannot succeed, absent; never partial.
#include <gtest/gtest.h>

#include <sayhello/stdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"
#include "support/test_pipe.h"

namespace sayhello::testing {
namespace {

using namespace std::chrono_literals;

void ExpectAnswerAndErrnoKept(const SayHello& greeter, std::string_view name) {
  errno = EILSEQ;
  EXPECT_EQ(greeter.CallMe(name), "I am plugin");
  EXPECT_EQ(errno, EILSEQ) << "logging changed errno";
}

// The name a writer thread gives its n-th line, and the check that a line is
// exactly one such greeting.
std::string NameOf(int thread, int n, std::size_t padding = 0) {
  return "t" + std::to_string(thread) + ":" + std::to_string(n) + ":" + std::string(padding, '.');
}

// Checks that every line of bytes is a whole greeting from NameOf(), after a
// header of the default shape, and that each thread's lines come in order.
// Returns the number of lines per thread.
std::map<int, int> CheckGreetings(const std::string& bytes, std::size_t padding) {
  std::map<int, int> next;
  for (const std::string& line : SplitLines(bytes)) {
    EXPECT_TRUE(HasDateTimeHeader(line)) << line.substr(0, 60);
    int thread = -1, n = -1;
    if (line.size() <= kHeaderSize + 7 || std::sscanf(line.c_str() + kHeaderSize, "hello  t%d:%d:", &thread, &n) != 2) {
      ADD_FAILURE() << "not a greeting: " << line.substr(0, 60);
      continue;
    }
    EXPECT_EQ(line.substr(kHeaderSize), "hello  " + NameOf(thread, n, padding) + "\n") << "split or merged";
    EXPECT_EQ(n, next[thread]++) << "thread " << thread << " out of order";
  }
  return next;
}

// Reads a pipe to its end on a thread of its own, pausing between reads so
// that writers find the pipe full.
class SlowReader {
 public:
  SlowReader(int fd, std::chrono::microseconds pause, std::chrono::milliseconds first_pause = 0ms)
      : thread_([this, fd, pause, first_pause] {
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

  std::string Finish() {
    thread_.join();
    return bytes_;
  }

 private:
  std::string bytes_;
  std::thread thread_;
};

// Rows in which the write cannot succeed: the line is dropped, and the next
// sink gets the next line whole.
void DroppedOn(const SayHello& greeter, int fd) {
  const LoggerConfigRestorer restore;
  stdlog::SetSink(stdlog::Sink::Descriptor(fd));
  ExpectAnswerAndErrnoKept(greeter, "dropped");
  const LogCapture capture;
  ExpectAnswerAndErrnoKept(greeter, "next");
  EXPECT_EQ(capture.Bytes().substr(kHeaderSize), "hello  next\n");
}

void ClosedDescriptor(const SayHello& greeter) {
  const int fd = dup(0);
  close(fd);
  DroppedOn(greeter, fd);
}

void FullDevice(const SayHello& greeter) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  DroppedOn(greeter, fd);
  close(fd);
}

void PipeWithoutReader(const SayHello& greeter) {
  TestPipe pipe;
  pipe.CloseReader();
  DroppedOn(greeter, pipe.write_end());  // SIGPIPE's default action would end the test here
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// Writers keep being interrupted by a signal whose handler does not restart
// system calls, while a slow reader keeps the pipe full: writes come back with
// EINTR or short, and each must be finished.
void SignalStorm(const SayHello& greeter) {
  constexpr int kWriters = 4, kLines = 200;
  constexpr std::size_t kPadding = 8000;  // longer than a pipe's atomic write
  const LoggerConfigRestorer restore;
  struct sigaction handler {
  }, previous{};
  handler.sa_handler = CountInterruption;
  sigemptyset(&handler.sa_mask);
  sigaction(SIGUSR1, &handler, &previous);
  interruptions = 0;

  TestPipe pipe;
  stdlog::SetSink(stdlog::Sink::Descriptor(pipe.write_end()));
  SlowReader reader(pipe.read_end(), 20us);
  std::vector<std::thread> writers;
  std::atomic<int> finished{0};
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) ExpectAnswerAndErrnoKept(greeter, NameOf(t, n, kPadding));
      ++finished;
    });
  }
  while (finished < kWriters) {
    for (std::thread& writer : writers) pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(20us);
  }
  for (std::thread& writer : writers) writer.join();
  stdlog::SetSink(stdlog::Sink::Discard());
  pipe.CloseWriter();
  const std::string received = reader.Finish();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(interruptions.load(), 0);
  const auto counts = CheckGreetings(received, kPadding);
  for (int t = 0; t < kWriters; ++t) EXPECT_EQ(counts.count(t) ? counts.at(t) : 0, kLines) << "thread " << t;
}

// A non-blocking pipe that is already full, drained slowly: the logger waits
// for room instead of dropping what does not fit.
void FullNonBlockingPipe(const SayHello& greeter) {
  const LoggerConfigRestorer restore;
  TestPipe pipe;
  fcntl(pipe.write_end(), F_SETFL, O_NONBLOCK);
  std::string filler;
  while (write(pipe.write_end(), "F", 1) == 1) filler += 'F';
  stdlog::SetSink(stdlog::Sink::Descriptor(pipe.write_end()));

  SlowReader reader(pipe.read_end(), 200us, 20ms);
  const std::string name(256 << 10, 'y');
  ExpectAnswerAndErrnoKept(greeter, name);
  stdlog::SetSink(stdlog::Sink::Discard());
  pipe.CloseWriter();
  const std::string received = reader.Finish();

  ASSERT_EQ(received.substr(0, filler.size()), filler);
  const std::string line = received.substr(filler.size());
  EXPECT_TRUE(HasDateTimeHeader(line));
  EXPECT_TRUE(line.substr(kHeaderSize) == "hello  " + name + "\n") << "line split or lost";
}

// The host changes sink, prefix and flags while other threads log: every line
// has one configuration's shape whole, and none is lost.
void ReconfiguredWhileLogging(const SayHello& greeter) {
  constexpr int kWriters = 4, kLines = 3000;
  const LoggerConfigRestorer restore;
  const int sinks[2] = {memfd_create("first", MFD_CLOEXEC), memfd_create("second", MFD_CLOEXEC)};
  const char* prefixes[] = {"", "[a] ", "[host b] "};
  stdlog::SetSink(stdlog::Sink::Descriptor(sinks[0]));

  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) ExpectAnswerAndErrnoKept(greeter, NameOf(t, n));
      ++finished;
    });
  }
  for (unsigned round = 0; finished < kWriters; ++round) {
    stdlog::SetSink(stdlog::Sink::Descriptor(sinks[round % 2]));
    stdlog::SetPrefix(prefixes[round % 3]);
    stdlog::SetFlags(round % 4);
  }
  for (std::thread& writer : writers) writer.join();
  stdlog::SetSink(stdlog::Sink::Discard());

  int lines = 0;
  for (const int fd : sinks) {
    std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    for (const std::string& line : SplitLines(bytes)) {
      ++lines;
      std::string_view rest = line;
      for (const char* prefix : {"[host b] ", "[a] "}) {
        if (rest.starts_with(prefix)) rest.remove_prefix(std::string_view(prefix).size());
      }
      if (HasDateTimeHeader(rest)) {
        rest.remove_prefix(kHeaderSize);
      } else if (rest.size() > 11 && rest[4] == '/' && rest[10] == ' ') {
        rest.remove_prefix(11);  // date only
      } else if (rest.size() > 9 && rest[2] == ':' && rest[8] == ' ') {
        rest.remove_prefix(9);  // time only
      }
      int thread = -1, n = -1;
      EXPECT_EQ(std::sscanf(std::string(rest).c_str(), "hello  t%d:%d:", &thread, &n), 2) << line;
      EXPECT_EQ(rest, "hello  " + NameOf(thread, n) + "\n") << line;
    }
  }
  EXPECT_EQ(lines, kWriters * kLines);
}

// main() returns while eight threads are still logging: exit() runs static
// destructors under their feet. No crash, and what reached the log is whole.
void ExitWhileLogging(const SayHello&) {
  const ProcessResult run = RunProcess({kExitWhileLoggingPath, kPluginPath});
  EXPECT_EQ(run.exit_code, 0) << "the host did not exit cleanly";
  const auto lines = SplitLines(run.err);
  EXPECT_GT(lines.size(), 1u);
  for (const std::string& line : lines) {
    if (line.substr(kHeaderSize) == "plugin init\n") continue;
    EXPECT_EQ(line.substr(kHeaderSize), "hello  still logging\n") << "partial line";
  }
}

// Children forked while another thread keeps writing can still log: none
// inherits the lock held.
void ForkWhileWriting(const SayHello& greeter) {
  constexpr int kChildren = 100;
  const LogCapture capture;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) greeter.CallMe("parent");
  });
  int hung = 0;
  for (int i = 0; i < kChildren && hung == 0; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      greeter.CallMe("child");
      _exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ++hung;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(100us);
    }
  }
  stop = true;
  writer.join();
  ASSERT_EQ(hung, 0) << "a child stuck on an inherited lock";

  int children = 0;
  for (const std::string& line : capture.Lines()) {
    const std::string message = line.substr(kHeaderSize);
    EXPECT_TRUE(message == "hello  parent\n" || message == "hello  child\n") << line;
    children += message == "hello  child\n";
  }
  EXPECT_EQ(children, kChildren);
}

struct Fault {
  const char* label;
  void (*run)(const SayHello&);
  friend void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.label; }
};

class FaultMatrixTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultMatrixTest, ProcessLivesAnswerStandsLinesWholeOrAbsent) { GetParam().run(Greeter()); }

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrixTest,
                         ::testing::Values(Fault{"ClosedDescriptor", ClosedDescriptor}, Fault{"FullDevice", FullDevice},
                                           Fault{"PipeWithoutReader", PipeWithoutReader},
                                           Fault{"SignalStorm", SignalStorm},
                                           Fault{"FullNonBlockingPipe", FullNonBlockingPipe},
                                           Fault{"ReconfiguredWhileLogging", ReconfiguredWhileLogging},
                                           Fault{"ExitWhileLogging", ExitWhileLogging},
                                           Fault{"ForkWhileWriting", ForkWhileWriting}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sayhello::testing
