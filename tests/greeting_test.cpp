// What CallMe writes and answers, read from the descriptor the logger writes to.
#include <gtest/gtest.h>

#include <sayhello/stdlog.h>

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <string>

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/system_call_filter.h"

namespace sayhello::testing {
namespace {

using namespace std::string_literals;

// The wall clock as the logger reads it. time() reads a coarser clock that
// can lag behind by a tick, which would make a stamp look like the future.
std::time_t WallClockSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// Calls CallMe once and returns what reached the log, checking that the
// header is the local time of the call and the answer is always the same.
std::string GreetingLogged(std::string_view name) {
  const SayHello& greeter = Greeter();
  const LogCapture capture;
  const std::time_t before = WallClockSeconds();
  const std::string answer = greeter.CallMe(name);
  const std::time_t after = WallClockSeconds();

  EXPECT_EQ(answer, "I am plugin");
  EXPECT_EQ(answer.size(), 11u);
  const std::string logged = capture.Bytes();
  const std::string header = logged.substr(0, kHeaderSize);
  EXPECT_TRUE(header == ExpectedHeader(before) || header == ExpectedHeader(after))
      << "header '" << header << "' is not the local time of the call";
  return logged.substr(header.size());
}

struct NameCase {
  const char* label;
  std::string name;
  std::string message;  // what follows the header
  friend void PrintTo(const NameCase& name, std::ostream* out) { *out << name.label; }
};

class GreetingTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(GreetingTest, LogsHelloTwoBlanksAndTheNameUnchanged) {
  EXPECT_EQ(GreetingLogged(GetParam().name), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Names, GreetingTest,
    ::testing::Values(NameCase{"Plain", "World", "hello  World\n"}, NameCase{"Empty", "", "hello  \n"},
                      // The name's own newline is kept and one more follows: an empty line.
                      NameCase{"EndsInNewline", "World\n", "hello  World\n\n"},
                      // Only the first physical line carries the header.
                      NameCase{"NewlinesInside", "a\nb\nc", "hello  a\nb\nc\n"},
                      NameCase{"InvalidUtf8", "\xff\xfe\xc3(\x80", "hello  \xff\xfe\xc3(\x80\n"},
                      NameCase{"NulBytes", "a\0b\0"s, "hello  a\0b\0\n"s},
                      NameCase{"TrailingBlank", "x ", "hello  x \n"},
                      NameCase{"VeryLong", std::string(1 << 20, 'n'), "hello  " + std::string(1 << 20, 'n') + "\n"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(GreetingHeaderTest, FollowsTheProcessTimeZone) {
  const char* saved = std::getenv("TZ");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  const std::string message = GreetingLogged("zone");  // checks the header against local time
  saved != nullptr ? setenv("TZ", previous.c_str(), 1) : unsetenv("TZ");
  tzset();
  EXPECT_EQ(message, "hello  zone\n");
}

struct ConfigCase {
  const char* label;
  std::string prefix;
  unsigned flags;
  std::string header_shape;  // 'd' stands for a digit
  friend void PrintTo(const ConfigCase& config, std::ostream* out) { *out << config.label; }
};

class ReconfiguredLoggerTest : public ::testing::TestWithParam<ConfigCase> {};

// The module shares the host's logger, so the host's prefix and flags shape
// the module's lines too.
TEST_P(ReconfiguredLoggerTest, ModuleLinesCarryTheHostsHeader) {
  const ConfigCase& config = GetParam();
  const LoggerConfigRestorer restore;
  const SayHello& greeter = Greeter();
  const LogCapture capture;
  stdlog::SetPrefix(config.prefix);
  stdlog::SetFlags(config.flags);

  EXPECT_EQ(greeter.CallMe("host"), "I am plugin");

  const std::string line = capture.Bytes();
  EXPECT_TRUE(MatchesShape(line, config.prefix + config.header_shape + "hello  host\n")) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, ReconfiguredLoggerTest,
    ::testing::Values(ConfigCase{"NoHeader", "", 0, ""}, ConfigCase{"DateOnly", "", stdlog::kDate, "dddd/dd/dd "},
                      ConfigCase{"TimeOnly", "", stdlog::kTime, "dd:dd:dd "},
                      ConfigCase{"PrefixBeforeHeader", "[host] ", stdlog::kStandardFlags, "dddd/dd/dd dd:dd:dd "},
                      ConfigCase{"PrefixWithoutHeader", "pfx:", 0, ""},
                      // Bits other than date and time change nothing.
                      ConfigCase{"UnknownBitsIgnored", "", 0xfc | stdlog::kTime, "dd:dd:dd "}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.label); });

TEST(DiscardSinkTest, WritesNothingAndAnswersTheSame) {
  const SayHello& greeter = Greeter();
  const LogCapture capture;
  stdlog::SetSink(stdlog::Sink::Discard());
  EXPECT_TRUE(stdlog::internal::Discarding());
  EXPECT_EQ(greeter.CallMe("nobody"), "I am plugin");

  stdlog::SetSink(stdlog::Sink::Descriptor(capture.fd()));
  EXPECT_FALSE(stdlog::internal::Discarding());
  greeter.CallMe("somebody");
  const std::string logged = capture.Bytes();
  EXPECT_EQ(logged.substr(kHeaderSize), "hello  somebody\n") << "only the line after the discard";
}

// A child process that may make no system call but exit calls CallMe with
// the discard sink: any other system call kills it with SIGSYS.
TEST(DiscardSinkTest, MakesNoSystemCall) {
#if SAYHELLO_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime makes system calls of its own";
#endif
  const SayHello& greeter = Greeter();
  const LoggerConfigRestorer restore;
  stdlog::SetSink(stdlog::Sink::Discard());
  EXPECT_EQ(greeter.CallMe("warm"), "I am plugin");

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter only_exit[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    if (!FilterSystemCalls(only_exit)) _exit(2);
    bool answered = true;
    for (int i = 0; i < 1000; ++i) answered = answered && greeter.CallMe("quiet") == "I am plugin";
    _exit(answered ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << " (SIGSYS: a system call was made)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no seccomp here; 3: a wrong answer";
}

}  // namespace
}  // namespace sayhello::testing
