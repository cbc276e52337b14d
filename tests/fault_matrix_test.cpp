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
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
#include "support/thread_state.h"
#include "support/time_limits.h"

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

  SlowReader reader(pipe.read_end(), 200us);  // the pipe is full already: the line waits for room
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
    const ChildEnd end = WaitForChild(child, kUnreachable);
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

// A pipe filled to the brim as the logger's sink: a line written to it waits
// until Drain() starts reading. Received() ends the reading and returns the
// messages of the lines after the filler.
class FullPipeSink {
 public:
  FullPipeSink() : filler_(FillPipe(pipe_.write_end())) {
    stdlog::SetSink(stdlog::Sink::Descriptor(pipe_.write_end()));
  }
  FullPipeSink(const FullPipeSink&) = delete;
  FullPipeSink& operator=(const FullPipeSink&) = delete;

  int descriptor() const { return pipe_.write_end(); }
  void Drain() {
    if (!reader_) reader_.emplace(pipe_.read_end(), 0us);
  }
  Messages Received() {
    stdlog::SetSink(stdlog::Sink::Discard());
    pipe_.CloseWriter();
    Drain();
    return MessagesAfter(filler_, reader_->Finish());
  }

 private:
  TestPipe pipe_;
  std::string filler_;
  std::optional<SlowReader> reader_;
};

// A thread that calls CallMe(name) once, with what the test waits for: its
// id in the kernel, and whether the call has returned.
class LoggingThread {
 public:
  explicit LoggingThread(std::string name)
      : thread_([this, name = std::move(name)] {
          tid_.store(gettid());
          Greeter().CallMe(name);
          returned_.store(true);
        }) {}
  LoggingThread(const LoggingThread&) = delete;
  LoggingThread& operator=(const LoggingThread&) = delete;
  ~LoggingThread() { Join(); }

  // Asleep in the logger: waiting for the lock, for its line, or for room in
  // the sink.
  bool Asleep() const {
    return WaitFor([&] { return tid_.load() != 0; }) && WaitUntilAsleepIn(tid_.load());
  }
  bool Returned() const { return returned_.load(); }
  bool WaitUntilReturned() const {
    return WaitFor([&] { return returned_.load(); });
  }
  std::thread& thread() { return thread_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// A signal handler that holds its thread until released, as a thread that
// cannot run would be held. It does not log.
std::atomic<bool> held_in_handler{false};
std::atomic<bool> leave_handler{false};
void HoldInHandler(int) {
  held_in_handler = true;
  const timespec pause{0, 100'000};
  while (!leave_handler) nanosleep(&pause, nullptr);
}

bool HoldInSignalHandler(std::thread& thread) {
  struct sigaction action {};
  action.sa_handler = HoldInHandler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
  pthread_kill(thread.native_handle(), SIGUSR2);
  return WaitFor([] { return held_in_handler.load(); });
}

// A thread cancelled while its line waits on a full pipe, and one that logs
// with a cancellation request pending: each line is written whole, and each
// thread is cancelled after it, outside the logger.
void CancelledInsideTheLogger(const SayHello&) {
  if (kAddressSanitized) GTEST_SKIP() << "the sanitizer misreads the stack a cancelled thread unwound";
  const ChildEnd end = RunInChild(
      [] {
        FullPipeSink sink;
        pthread_t blocked{}, pending{};
        static std::atomic<pid_t> blocked_tid{0};
        pthread_create(
            &blocked, nullptr,
            +[](void*) -> void* {
              blocked_tid = gettid();
              Greeter().CallMe("blocked");
              pthread_testcancel();
              return nullptr;
            },
            nullptr);
        if (!WaitFor([] { return blocked_tid.load() != 0; }) || !WaitUntilAsleepIn(blocked_tid)) return 3;
        pthread_cancel(blocked);  // the request is pending once this returns
        sink.Drain();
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
        const Messages received = sink.Received();
        if (blocked_end != PTHREAD_CANCELED || pending_end != PTHREAD_CANCELED) return 1;
        return received == Messages{"hello  blocked\n", "hello  pending\n"} ? 0 : 2;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: not cancelled; 2: lines lost or split; 3: never blocked)";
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
        FullPipeSink pipe_sink;
        const std::uint64_t dropped_before = stdlog::DroppedLines();

        LoggingThread blocked("blocked");
        if (!blocked.Asleep()) return 4;
        pthread_kill(blocked.thread().native_handle(), SIGUSR1);
        if (!WaitFor([] { return handler_logged.load(); })) return 1;  // it waits for the lock its own thread holds
        LoggingThread other("other");
        if (!other.Asleep()) return 4;
        pipe_sink.Drain();
        blocked.Join();
        other.Join();

        struct LoggingSink final : stdlog::LineSink {
          void WriteLine(std::string_view) noexcept override { Greeter().CallMe("from the sink"); }
        } sink;
        stdlog::SetSink(stdlog::Sink::Host(sink));
        Greeter().CallMe("to the sink");
        const Messages received = pipe_sink.Received();
        if (stdlog::DroppedLines() - dropped_before != 2) return 2;
        return received == Messages{"hello  blocked\n", "hello  other\n"} ? 0 : 3;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end
                                 << " (1: deadlock; 2: drops not counted; 3: lines lost or split; 4: never blocked)";
}

// fork() while one thread's line waits on a full pipe that nobody reads yet:
// the fork does not wait, each child logs with a free lock, and the parent's
// line is written whole once the pipe drains.
void ForkWhileAWriteIsBlocked(const SayHello&) {
  const ChildEnd end = RunInChild(
      [] {
        FullPipeSink sink;
        LoggingThread blocked("blocked");
        if (!blocked.Asleep()) return 3;
        for (int i = 0; i < 10; ++i) {
          const pid_t child = fork();
          if (child == 0) {
            const int log = memfd_create("child-log", MFD_CLOEXEC);
            stdlog::SetSink(stdlog::Sink::Descriptor(log));
            Greeter().CallMe("child");
            _exit(lseek(log, 0, SEEK_END) == static_cast<off_t>(kHeaderSize + 13) ? 0 : 1);
          }
          if (!WaitForChild(child, kUnreachable).ExitedWith(0)) return 1;
        }
        sink.Drain();
        blocked.Join();
        return sink.Received() == Messages{"hello  blocked\n"} ? 0 : 2;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0))
      << end << " (hung: fork waited for the write; 1: a child failed; 2: line lost; 3: never blocked)";
}

// The getters answer while another thread's line waits on a full pipe that
// nobody reads: they take only the configuration's own guard, never the lock.
void GettersWhileAWriteIsBlocked(const SayHello&) {
  const ChildEnd end = RunInChild(
      [] {
        FullPipeSink sink;
        stdlog::SetPrefix("[p] ");
        stdlog::SetFlags(stdlog::kTime);
        const std::uint64_t dropped = stdlog::DroppedLines();
        LoggingThread blocked("blocked");
        if (!blocked.Asleep()) return 3;
        const bool answers = stdlog::GetSink() == stdlog::Sink::Descriptor(sink.descriptor()) &&
                             stdlog::GetPrefix() == "[p] " && stdlog::GetFlags() == stdlog::kTime &&
                             stdlog::DroppedLines() == dropped && !stdlog::internal::Discarding();
        if (blocked.Returned()) return 3;
        sink.Drain();
        blocked.Join();
        sink.Received();
        return answers ? 0 : 1;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end
                                 << " (hung: a getter waited for the write; 1: a wrong answer; 3: never blocked)";
}

// Three threads leave their lines behind a write blocked on a full pipe; then
// the last one sits in a signal handler. Once the pipe drains, the others
// return while it is still held, and every line is written, the held
// thread's too.
void ReturnNotHeldByALaterThreadInASignalHandler(const SayHello&) {
  const ChildEnd end = RunInChild(
      [] {
        FullPipeSink sink;
        LoggingThread blocked("blocked");
        if (!blocked.Asleep()) return 3;
        LoggingThread first("first");
        if (!first.Asleep()) return 3;
        LoggingThread second("second");
        if (!second.Asleep()) return 3;
        LoggingThread last("last");
        if (!last.Asleep() || !HoldInSignalHandler(last.thread())) return 3;
        sink.Drain();
        const bool returned = first.WaitUntilReturned() && second.WaitUntilReturned();
        const bool last_held = !last.Returned();
        leave_handler = true;
        blocked.Join();
        first.Join();
        second.Join();
        last.Join();
        const Messages received = sink.Received();
        if (!returned || !last_held) return 1;
        return received == Messages{"hello  blocked\n", "hello  first\n", "hello  second\n", "hello  last\n"} ? 0 : 2;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end
                                 << " (1: a written line's thread waited for a thread in a signal handler; 2: lines "
                                    "lost, split or out of order; 3: never blocked)";
}

// A host's LineSink holds its line while two threads wait to write theirs
// (each writes its own line to such a sink); one of them then sits in a
// signal handler. Once the sink lets go, the other thread's line reaches the
// sink, and so does that of a thread that starts logging only now, while the
// held thread is still held.
void HostSinkWaiterInASignalHandler(const SayHello&) {
  const ChildEnd end = RunInChild(
      [] {
        struct HoldingSink final : stdlog::LineSink {
          void WriteLine(std::string_view line) noexcept override {
            if (line.ends_with("hold\n")) {
              holding = true;
              while (!release) std::this_thread::sleep_for(100us);
            }
            const std::lock_guard guard(mutex);
            lines.emplace_back(line.substr(kHeaderSize));
          }
          std::atomic<bool> holding{false};
          std::atomic<bool> release{false};
          std::mutex mutex;
          std::vector<std::string> lines;
        } sink;
        stdlog::SetSink(stdlog::Sink::Host(sink));
        LoggingThread holder("hold");
        if (!WaitFor([&] { return sink.holding.load(); })) return 3;
        LoggingThread first("first");
        if (!first.Asleep()) return 3;
        LoggingThread held("held");
        if (!held.Asleep() || !HoldInSignalHandler(held.thread())) return 3;
        sink.release = true;
        const bool first_returned = first.WaitUntilReturned();
        LoggingThread later("later");
        const bool later_returned = later.WaitUntilReturned();
        const bool still_held = !held.Returned();
        leave_handler = true;
        holder.Join();
        first.Join();
        later.Join();
        held.Join();
        stdlog::SetSink(stdlog::Sink::Discard());
        if (!first_returned || !later_returned || !still_held) return 1;
        return sink.lines == Messages{"hello  hold\n", "hello  first\n", "hello  later\n", "hello  held\n"} ? 0 : 2;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end
                                 << " (1: logging waited for a thread in a signal handler; 2: lines lost or out of "
                                    "order; 3: never blocked)";
}

// A device whose driver takes only plain writes refuses the kernel's
// no-signal flag: its lines are written all the same, none dropped. A
// thread's name in /proc is one: each line renames the thread.
void DeviceThatTakesOnlyPlainWrites(const SayHello&) {
  const ChildEnd end = RunInChild(
      [] {
        const int name = open("/proc/thread-self/comm", O_WRONLY | O_CLOEXEC);
        if (name < 0) return 3;
        stdlog::SetSink(stdlog::Sink::Descriptor(name));
        stdlog::SetFlags(0);
        const std::uint64_t dropped_before = stdlog::DroppedLines();
        stdlog::PrintLine("first");
        stdlog::PrintLine("second");
        stdlog::SetSink(stdlog::Sink::Discard());
        close(name);
        std::ifstream current("/proc/thread-self/comm");
        std::string now;
        std::getline(current, now);
        if (stdlog::DroppedLines() != dropped_before) return 1;
        return now == "second" ? 0 : 2;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: lines dropped; 2: the last line is not the name; 3: no such device)";
}

// fork() while another thread converts the clock to local time inside the
// logger (here on every line, by changing TZ before each): the C library's
// time zone lock is never inherited taken, so every child logs.
void ForkWhileConvertingTheTime(const SayHello&) {
  constexpr int kChildren = 200;
  const ChildEnd end = RunInChild(
      [] {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        stdlog::SetSink(stdlog::Sink::Descriptor(null));
        std::atomic<bool> stop{false};
        std::thread converter([&] {
          static constexpr const char* kZones[] = {"UTC0", "<+0530>-5:30", "EST5EDT,M3.2.0,M11.1.0"};
          for (unsigned round = 0; !stop; ++round) {
            setenv("TZ", kZones[round % 3], 1);
            stdlog::PrintLine("converting");
          }
        });
        int failed = 0;
        for (int i = 0; i < kChildren && failed == 0; ++i) {
          const pid_t child = fork();
          if (child == 0) {
            stdlog::PrintLine("child");
            _exit(0);
          }
          if (!WaitForChild(child, kUnreachable).ExitedWith(0)) ++failed;
        }
        stop = true;
        converter.join();
        return failed == 0 ? 0 : 1;
      },
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (1: a child hung or failed)";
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
      kUnreachable);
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
      kUnreachable);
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
      kUnreachable);
  EXPECT_TRUE(end.ExitedWith(0)) << end << " (2: memory kept)";
}

struct Fault {
  const char* label;
  void (*run)(const SayHello&);
  friend void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.label; }
};

class FaultMatrixTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultMatrixTest, ProcessLivesAnswerStandsLinesWholeOrAbsent) { GetParam().run(Greeter()); }

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrixTest,
    ::testing::Values(Fault{"ClosedDescriptor", ClosedDescriptor}, Fault{"FullDevice", FullDevice},
                      Fault{"PipeWithoutReader", PipeWithoutReader}, Fault{"SignalStorm", SignalStorm},
                      Fault{"FullNonBlockingPipe", FullNonBlockingPipe},
                      Fault{"ReconfiguredWhileLogging", ReconfiguredWhileLogging},
                      Fault{"ExitWhileLogging", ExitWhileLogging}, Fault{"ForkWhileWriting", ForkWhileWriting},
                      Fault{"CancelledInsideTheLogger", CancelledInsideTheLogger},
                      Fault{"LoggingFromInsideTheLogger", LoggingFromInsideTheLogger},
                      Fault{"ForkWhileAWriteIsBlocked", ForkWhileAWriteIsBlocked},
                      Fault{"DataFileInPlaceOfTheSink", DataFileInPlaceOfTheSink},
                      Fault{"PipeDupedOverAFileSink", PipeDupedOverAFileSink},
                      Fault{"GettersWhileAWriteIsBlocked", GettersWhileAWriteIsBlocked},
                      Fault{"ReturnNotHeldByLaterThreadInSignalHandler", ReturnNotHeldByALaterThreadInASignalHandler},
                      Fault{"HostSinkWaiterInASignalHandler", HostSinkWaiterInASignalHandler},
                      Fault{"DeviceThatTakesOnlyPlainWrites", DeviceThatTakesOnlyPlainWrites},
                      Fault{"ForkWhileConvertingTheTime", ForkWhileConvertingTheTime},

                      Fault{"MemoryAfterAHugeLine", MemoryAfterAHugeLine}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sayhello::testing
