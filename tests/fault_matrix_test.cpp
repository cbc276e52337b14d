// Faults around the logger, one row each: the process lives, CallMe answers
// "I am plugin" and leaves errno alone, and every line is either whole or,
// where the write cannot succeed, absent; never partial.
#include <gtest/gtest.h>

#include <sayhello/stdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"
#include "support/test_pipe.h"

namespace sayhello::testing {
namespace {

// The sanitizers change what three rows measure: ThreadSanitizer runs a
// signal handler only once its thread leaves a system call it does not
// intercept; AddressSanitizer keeps freed memory in quarantine, and takes the
// stack frames a cancelled thread unwinds for frames still in use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitized = false;
#endif

using namespace std::chrono_literals;

void ExpectAnswerAndErrnoKept(const SayHello& greeter, std::string_view name) {
  errno = EILSEQ;
  EXPECT_EQ(greeter.CallMe(name), "I am plugin");
  EXPECT_EQ(errno, EILSEQ) << "logging changed errno";
}

// The name a writer thread gives its n-th line.
std::string NameOf(int thread, int n, std::size_t padding = 0) {
  return std::to_string(thread) + ":" + std::to_string(n) + ":" + std::string(padding, '.');
}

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
  const auto counts = CheckGreetingLines(received, [](int thread, int n) { return NameOf(thread, n, kPadding); });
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
      for (const unsigned flags : {stdlog::kStandardFlags, stdlog::kDate, stdlog::kTime}) {
        if (StartsWithShape(rest, HeaderShape(flags))) {
          rest.remove_prefix(HeaderShape(flags).size());
          break;
        }
      }
      int thread = -1, n = -1;
      EXPECT_EQ(std::sscanf(std::string(rest).c_str(), "hello  %d:%d:", &thread, &n), 2) << line;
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

// Children forked while other threads keep writing and changing the prefix:
// none inherits the lock held, and each sees a whole prefix.
void ForkWhileWriting(const SayHello& greeter) {
  constexpr int kChildren = 100;
  static constexpr std::string_view kPrefixes[] = {"", "[a] ", "[host b] "};
  const LogCapture capture;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) greeter.CallMe("parent");
  });
  std::thread configurer([&] {
    for (unsigned round = 0; !stop; ++round) stdlog::SetPrefix(kPrefixes[round % 3]);
  });
  int failed = 0;
  for (int i = 0; i < kChildren && failed == 0; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      const std::string prefix = stdlog::GetPrefix();
      greeter.CallMe("child");
      _exit(std::find(std::begin(kPrefixes), std::end(kPrefixes), prefix) != std::end(kPrefixes) ? 0 : 1);
    }
    const ChildEnd end = WaitForChild(child, 20s);
    if (!end.ExitedWith(0)) {
      ADD_FAILURE() << "child " << i << " " << end << " (1: a torn prefix; hung: an inherited lock)";
      ++failed;
    }
  }
  stop = true;
  writer.join();
  configurer.join();

  int children = 0;
  for (const std::string& line : capture.Lines()) {
    std::string_view rest = line;
    for (const std::string_view prefix : {"[host b] ", "[a] "}) {
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    }
    EXPECT_TRUE(HasDateTimeHeader(rest)) << line;
    const std::string_view message = rest.substr(std::min(rest.size(), kHeaderSize));
    EXPECT_TRUE(message == "hello  parent\n" || message == "hello  child\n") << line;
    children += message == "hello  child\n";
  }
  EXPECT_EQ(children, failed == 0 ? kChildren : children);
}

constexpr auto kDeadline = 60s;  // far past any healthy run, even on a loaded machine

// The messages of the lines in bytes, after the filler a pipe was filled with.
std::vector<std::string> MessagesAfter(const std::string& filler, const std::string& bytes) {
  std::vector<std::string> messages;
  if (!bytes.starts_with(filler)) return {"(the filler is not whole)"};
  for (const std::string& line : SplitLines(bytes.substr(filler.size()))) {
    messages.push_back(HasDateTimeHeader(line) ? line.substr(kHeaderSize) : "(no header) " + line);
  }
  return messages;
}

using Messages = std::vector<std::string>;

// A thread cancelled while its line waits on a full pipe, and one that logs
// with a cancellation request pending: each line is written whole, and each
// thread is cancelled after it, outside the logger.
void CancelledInsideTheLogger(const SayHello&) {
  if (kAddressSanitized) GTEST_SKIP() << "the sanitizer misreads the stack a cancelled thread unwound";
  const ChildEnd end = RunInChild(
      [] {
        TestPipe pipe;
        const std::string filler = FillPipe(pipe.write_end());
        stdlog::SetSink(stdlog::Sink::Descriptor(pipe.write_end()));
        pthread_t blocked{}, pending{};
        pthread_create(
            &blocked, nullptr,
            +[](void*) -> void* {
              Greeter().CallMe("blocked");
              pthread_testcancel();
              return nullptr;
            },
            nullptr);
        std::this_thread::sleep_for(50ms);
        pthread_cancel(blocked);
        SlowReader reader(pipe.read_end(), 0us, 50ms);
        void* blocked_end = nullptr;
        pthread_join(blocked, &blocked_end);
        pthread_create(
            &pending, nullptr,
            +[](void*) -> void* {
              pthread_cancel(pthread_self());
              Greeter().CallMe("pending");
              pthread_testcancel();
              return nullptr;
            },
            nullptr);
        void* pending_end = nullptr;
        pthread_join(pending, &pending_end);
        stdlog::SetSink(stdlog::Sink::Discard());
        pipe.CloseWriter();
        const std::string received = reader.Finish();
        if (blocked_end != PTHREAD_CANCELED || pending_end != PTHREAD_CANCELED) return 1;
        return MessagesAfter(filler, received) == Messages{"hello  blocked\n", "hello  pending\n"} ? 0 : 2;
      },
      kDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: not cancelled; 2: lines lost or split)";
}

std::atomic<bool> handler_logged{false};
void LogFromHandler(int) {
  Greeter().CallMe("from the handler");
  handler_logged = true;
}

// A signal handler that logs, run while its thread's line waits on a full
// pipe, and a LineSink that logs: their lines are dropped and counted, nothing
// waits, and another thread's line still comes whole after the first.
void LoggingFromInsideTheLogger(const SayHello&) {
  if (kSanitized) GTEST_SKIP() << "signal handlers run late under the sanitizer";
  const ChildEnd end = RunInChild(
      [] {
        struct sigaction handler {};
        handler.sa_handler = LogFromHandler;
        handler.sa_flags = SA_RESTART;
        sigemptyset(&handler.sa_mask);
        sigaction(SIGUSR1, &handler, nullptr);
        TestPipe pipe;
        const std::string filler = FillPipe(pipe.write_end());
        stdlog::SetSink(stdlog::Sink::Descriptor(pipe.write_end()));
        const std::uint64_t dropped_before = stdlog::DroppedLines();

        std::thread blocked([] { Greeter().CallMe("blocked"); });
        std::this_thread::sleep_for(50ms);
        pthread_kill(blocked.native_handle(), SIGUSR1);
        for (int waited = 0; waited < 5000 && !handler_logged; ++waited) std::this_thread::sleep_for(1ms);
        if (!handler_logged) return 1;  // the handler waits for the lock its own thread holds
        std::thread other([] { Greeter().CallMe("other"); });
        std::this_thread::sleep_for(20ms);
        SlowReader reader(pipe.read_end(), 0us);
        blocked.join();
        other.join();

        struct LoggingSink final : stdlog::LineSink {
          void WriteLine(std::string_view) noexcept override { Greeter().CallMe("from the sink"); }
        } sink;
        stdlog::SetSink(stdlog::Sink::Host(sink));
        Greeter().CallMe("to the sink");
        stdlog::SetSink(stdlog::Sink::Discard());
        pipe.CloseWriter();
        const std::string received = reader.Finish();
        if (stdlog::DroppedLines() - dropped_before != 2) return 2;
        return MessagesAfter(filler, received) == Messages{"hello  blocked\n", "hello  other\n"} ? 0 : 3;
      },
      kDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: deadlock; 2: drops not counted; 3: lines lost or split)";
}

// fork() while one thread's line waits on a full pipe that nobody reads yet:
// the fork does not wait, each child logs with a free lock, and the parent's
// line is written whole once the pipe drains.
void ForkWhileAWriteIsBlocked(const SayHello&) {
  const ChildEnd end = RunInChild(
      [] {
        TestPipe pipe;
        const std::string filler = FillPipe(pipe.write_end());
        stdlog::SetSink(stdlog::Sink::Descriptor(pipe.write_end()));
        std::thread blocked([] { Greeter().CallMe("blocked"); });
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 10; ++i) {
          const pid_t child = fork();
          if (child == 0) {
            const int log = memfd_create("child-log", MFD_CLOEXEC);
            stdlog::SetSink(stdlog::Sink::Descriptor(log));
            Greeter().CallMe("child");
            _exit(lseek(log, 0, SEEK_END) == static_cast<off_t>(kHeaderSize + 13) ? 0 : 1);
          }
          if (!WaitForChild(child, 20s).ExitedWith(0)) return 1;
        }
        SlowReader reader(pipe.read_end(), 0us);
        blocked.join();
        stdlog::SetSink(stdlog::Sink::Discard());
        pipe.CloseWriter();
        return MessagesAfter(filler, reader.Finish()) == Messages{"hello  blocked\n"} ? 0 : 2;
      },
      kDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (hung: fork waited for the write; 1: a child failed; 2: line lost)";
}

off_t FileSize(int fd) { return lseek(fd, 0, SEEK_END); }

int OpenScratchFile() {
  char path[] = "/tmp/sayhello-data-XXXXXX";
  const int fd = mkostemp(path, O_CLOEXEC);
  unlink(path);
  return fd;
}

// A data file opened under the number of a descriptor sink that was not open
// (standard error closed at start, a sink set to a closed descriptor, a sink
// whose write found it closed) receives no log line; each is counted.
void DataFileInPlaceOfTheSink(const SayHello&) {
  char path[] = "/tmp/sayhello-data-XXXXXX";
  close(mkstemp(path));
  const ProcessResult run = RunProcess({kDataFileHostPath, kPluginPath, path}, {}, StandardError::kClosed);
  struct stat data {};
  stat(path, &data);
  unlink(path);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(data.st_size, 0) << "log lines in the host's data file";
  EXPECT_EQ(run.out, "dropped 3\n");  // "plugin init", the greeting, the host's line

  const ChildEnd end = RunInChild(
      [] {
        const std::uint64_t dropped_before = stdlog::DroppedLines();
        const int closed = dup(0);
        close(closed);
        stdlog::SetSink(stdlog::Sink::Descriptor(closed));
        if (OpenScratchFile() != closed) return 1;
        Greeter().CallMe("set while closed");
        if (FileSize(closed) != 0) return 2;

        const int sink = OpenScratchFile();
        stdlog::SetSink(stdlog::Sink::Descriptor(sink));
        Greeter().CallMe("written");
        if (FileSize(sink) == 0) return 3;
        close(sink);
        Greeter().CallMe("finds it closed");
        if (OpenScratchFile() != sink) return 1;
        Greeter().CallMe("after another file took its number");
        if (FileSize(sink) != 0) return 4;
        return stdlog::DroppedLines() - dropped_before == 3 ? 0 : 5;
      },
      kDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (2, 4: a line in the data file; 5: drops not counted)";
}

// A file sink that a pipe without reader replaced by dup2() after the first
// line: the line is dropped and counted, and SIGPIPE (at its default action,
// which ends the process) is never raised.
void PipeDupedOverAFileSink(const SayHello&) {
  const ChildEnd end = RunInChild(
      [] {
        signal(SIGPIPE, SIG_DFL);
        const int sink = OpenScratchFile();
        stdlog::SetSink(stdlog::Sink::Descriptor(sink));
        Greeter().CallMe("to the file");
        TestPipe pipe;
        pipe.CloseReader();
        dup2(pipe.write_end(), sink);
        const std::uint64_t dropped_before = stdlog::DroppedLines();
        Greeter().CallMe("to the pipe");
        return stdlog::DroppedLines() - dropped_before == 1 ? 0 : 1;
      },
      kDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end;
}

std::size_t ResidentBytes() {
  std::size_t pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return SIZE_MAX;
  if (std::fscanf(statm, "%zu %zu", &pages, &resident) != 2) resident = SIZE_MAX / 4096;
  std::fclose(statm);
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// After a 100 MB line, to a descriptor and to a LineSink, the process's
// resident memory returns to what it was, give or take 20 MB.
void MemoryAfterAHugeLine(const SayHello&) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer keeps freed memory";
  const ChildEnd end = RunInChild(
      [] {
        const std::size_t before = ResidentBytes();
        {
          const std::string name(100 << 20, 'x');
          const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
          stdlog::SetSink(stdlog::Sink::Descriptor(null));
          Greeter().CallMe(name);
          struct CountingSink final : stdlog::LineSink {
            void WriteLine(std::string_view line) noexcept override { bytes += line.size(); }
            std::size_t bytes = 0;
          } sink;
          stdlog::SetSink(stdlog::Sink::Host(sink));
          Greeter().CallMe(name);
          stdlog::SetSink(stdlog::Sink::Discard());
          if (sink.bytes != name.size() + kHeaderSize + 8) return 1;
        }
        return ResidentBytes() < before + (std::size_t{20} << 20) ? 0 : 2;
      },
      kDeadline);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (2: memory kept)";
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
                                           Fault{"ForkWhileWriting", ForkWhileWriting},
                                           Fault{"CancelledInsideTheLogger", CancelledInsideTheLogger},
                                           Fault{"LoggingFromInsideTheLogger", LoggingFromInsideTheLogger},
                                           Fault{"ForkWhileAWriteIsBlocked", ForkWhileAWriteIsBlocked},
                                           Fault{"DataFileInPlaceOfTheSink", DataFileInPlaceOfTheSink},
                                           Fault{"PipeDupedOverAFileSink", PipeDupedOverAFileSink},
                                           Fault{"MemoryAfterAHugeLine", MemoryAfterAHugeLine}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sayhello::testing
