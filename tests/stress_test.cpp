// 64 threads calling CallMe 20,000 times each while the host logs lines of
// its own through the same logger: every line whole, every thread's lines
// all there and in its own order.
#include <gtest/gtest.h>

#include <sayhello/stdlog.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"

// Declared so that posix_spawn can hand cat the test's own environment.
extern char** environ;

namespace sayhello::testing {
namespace {

constexpr int kThreads = 64;
constexpr int kCallsPerThread = 20000;
// 64 × 20,000 gives 1,280,000 greeting lines, plus 20,000 host lines written at the same time.
constexpr int kHostLines = 20000;

// Logs from all the threads at once, to whatever the sink is now.
void LogFromEveryone() {
  const SayHello& greeter = Greeter();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&greeter, t] {
      // Thread 7's call 42 sends "7:42". CheckLog expects that call to appear as the message
      // "hello  7:42".
      const std::string prefix = std::to_string(t) + ":";
      for (int n = 0; n < kCallsPerThread; ++n) {
        // ADD_FAILURE records the failure and lets the thread keep calling, so the log still gets
        // its full count of lines.
        if (greeter.CallMe(prefix + std::to_string(n)) != "I am plugin") ADD_FAILURE() << "wrong answer";
      }
    });
  }
  // The main thread writes while the workers run, so host lines interleave with theirs. CheckLog
  // expects them as "host N" with N rising from 0.
  for (int n = 0; n < kHostLines; ++n) stdlog::PrintLine("host", n);
  // Every thread is joined before returning, so the caller switches the sink only after all lines
  // are written.
  for (std::thread& thread : threads) thread.join();
}

// Returns -1 unless the whole text is a decimal int. For example, "42" gives 42, while "42x" and
// "" give -1. Expected counters are never negative, so -1 never matches one.
int ParseNumber(std::string_view text) {
  int value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : -1;
}

// Checks every line of the log and each writer's count and order.
void CheckLog(std::string_view log) {
  // next[t] is the call number expected next from thread t.
  std::vector<int> next(kThreads, 0);
  int next_host = 0;
  std::size_t bad = 0;
  while (!log.empty()) {
    const std::size_t end = log.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "the log ends in a partial line";
    const std::string_view line = log.substr(0, end);
    log.remove_prefix(end + 1);
    if (!HasDateTimeHeader(line)) {
      if (++bad < 5) ADD_FAILURE() << "no header: " << line.substr(0, 60);
      continue;
    }
    const std::string_view message = line.substr(kHeaderSize);
    if (message.starts_with("host ")) {
      // next_host advances on every host line, matching or not, so at the end it equals the number
      // of host lines seen.
      if (ParseNumber(message.substr(5)) != next_host++ && ++bad < 5) ADD_FAILURE() << "host line out of order";
      continue;
    }
    const std::size_t colon = message.find(':');
    // "hello  " is 7 characters and holds no colon, so the colon comes at or after index 7. For
    // example, "hello  12:345" gives thread 12 and call 345.
    const int thread = message.starts_with("hello  ") && colon != std::string_view::npos
                           ? ParseNumber(message.substr(7, colon - 7))
                           : -1;
    const int call = colon != std::string_view::npos ? ParseNumber(message.substr(colon + 1)) : -1;
    // When two writes merge into one line, the text after the colon is no longer a clean number
    // and parses to -1.
    if (thread < 0 || thread >= kThreads || call != next[thread]) {
      if (++bad < 5) ADD_FAILURE() << "split, merged or out of order: " << message.substr(0, 60);
      continue;
    }
    // Advancing only on a good line means a lost line makes every later line of that thread
    // mismatch.
    ++next[thread];
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(next_host, kHostLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kCallsPerThread) << "thread " << t;
}

std::string ReadAll(int fd) {
  // The size comes from the end of the file and the read starts at offset 0, so the current offset
  // does not matter.
  std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

int OpenScratchFile(int flags) {
  char path[] = "/tmp/sayhello-stress-XXXXXX";
  // The descriptor is close-on-exec, but a dup2 file action still gives the child a copy it keeps.
  const int fd = mkostemp(path, O_CLOEXEC | flags);
  // Unlinking at once means the file disappears when its last descriptor closes.
  unlink(path);
  return fd;
}

TEST(StressTest, RegularFileOpenedForAppending) {
  // Loading first keeps anything logged during the load out of the scratch file that CheckLog
  // reads.
  Greeter();
  const LoggerConfigRestorer restore;
  const int file = OpenScratchFile(O_APPEND);
  ASSERT_GE(file, 0);
  stdlog::SetSink(stdlog::Sink::Descriptor(file));
  LogFromEveryone();
  // The sink is switched away before reading, so no more lines land in the file. The restorer
  // brings back the original sink at the end of scope.
  stdlog::SetSink(stdlog::Sink::Discard());
  CheckLog(ReadAll(file));
  close(file);
}

TEST(StressTest, PipeReadByAnotherProcess) {
  Greeter();
  const LoggerConfigRestorer restore;
  int ends[2];
  // Close-on-exec keeps the write end out of cat. Otherwise cat would hold that end itself and
  // never see end of file.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int file = OpenScratchFile(0);
  ASSERT_GE(file, 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The read end becomes cat's stdin, and the scratch file becomes its stdout.
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawn_file_actions_adddup2(&actions, file, 1);
  char cat[] = "/bin/cat";
  char* argv[] = {cat, nullptr};
  pid_t reader = -1;
  ASSERT_EQ(posix_spawn(&reader, cat, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[0]);

  stdlog::SetSink(stdlog::Sink::Descriptor(ends[1]));
  LogFromEveryone();
  stdlog::SetSink(stdlog::Sink::Discard());
  // This close gives cat end of file. It comes after the sink has moved to Discard, so the logger
  // no longer writes to the descriptor.
  close(ends[1]);
  int status = 0;
  // Waiting for cat to exit ensures every byte is in the file before it is read.
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  CheckLog(ReadAll(file));
  close(file);
}

}  // namespace
}  // namespace sayhello::testing
