// The demo host and a host that never linked the logger, run as processes:
// the module's lines arrive on their real standard error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loaded_plugin.h"
#include "support/log_capture.h"
#include "support/process_run.h"

namespace sayhello::testing {
namespace {

// The messages of the lines on standard error, each checked for its header.
std::vector<std::string> LoggedMessages(const std::string& err) {
  std::vector<std::string> messages;
  for (const std::string& line : SplitLines(err)) {
    EXPECT_TRUE(HasDateTimeHeader(line)) << line;
    messages.push_back(line.substr(kHeaderSize));
  }
  return messages;
}

TEST(DemoHostTest, AnnouncesThenGreetsEachNameAndPrintsEachAnswer) {
  const ProcessResult run = RunProcess({kDemoHostPath, kPluginPath, "World", "", "-dash"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "I am plugin\nI am plugin\nI am plugin\n");
  EXPECT_EQ(LoggedMessages(run.err),
            (std::vector<std::string>{"plugin init\n", "hello  World\n", "hello  \n", "hello  -dash\n"}));
}

TEST(DemoHostTest, WithoutNamesGreetsEachLineOfStandardInput) {
  const ProcessResult run = RunProcess({kDemoHostPath, kPluginPath}, "x\n\nlast without newline");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "I am plugin\nI am plugin\nI am plugin\n");
  EXPECT_EQ(LoggedMessages(run.err),
            (std::vector<std::string>{"plugin init\n", "hello  x\n", "hello  \n", "hello  last without newline\n"}));
}

// Started with standard input closed, the demo host reads no names: none of
// the loader's descriptors takes standard input's place.
TEST(DemoHostTest, WithStandardInputClosedGreetsNobody) {
  const ProcessResult run =
      RunProcess({"/bin/sh", "-c", "exec \"$0\" --flags=0 \"$1\" <&-", kDemoHostPath, kPluginPath});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "plugin init\n");
}

TEST(DemoHostTest, OptionsConfigureTheSharedLoggerBeforeLoading) {
  const ProcessResult plain = RunProcess({kDemoHostPath, "--prefix", "[demo] ", "--flags=0", kPluginPath, "N"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "[demo] plugin init\n[demo] hello  N\n");

  const ProcessResult discarded = RunProcess({kDemoHostPath, "--discard", kPluginPath, "N"});
  EXPECT_EQ(discarded.exit_code, 0);
  EXPECT_EQ(discarded.err, "");
  EXPECT_EQ(discarded.out, "I am plugin\n");
}

TEST(DemoHostTest, LoadFailureNamesTheModuleAndExitsOne) {
  const ProcessResult run = RunProcess({kDemoHostPath, "no-such-module.so", "N"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "sayhello-host: cannot load module 'no-such-module.so': No such file or directory\n");
}

TEST(DemoHostTest, UsageErrorsExitTwoNamingTheProblem) {
  const std::string usage =
      "usage: sayhello-host [OPTION]... MODULE [NAME...]\n"
      "Try 'sayhello-host --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  for (const Case& bad : std::vector<Case>{
           {{}, "MODULE is missing"},
           {{"--bogus", kPluginPath}, "unknown option '--bogus'"},
           {{"-x", kPluginPath}, "unknown option '-x'"},
           {{"--flags", "x1", kPluginPath}, "--flags wants a non-negative number, got 'x1'"},
           {{"--flags=-1", kPluginPath}, "--flags wants a non-negative number, got '-1'"},
           {{"--flags", "99999999999", kPluginPath}, "--flags: '99999999999' is out of range (0 to 4294967295)"},
           {{"--discard=yes", kPluginPath}, "--discard takes no value"},
           {{"--prefix"}, "--prefix wants a value"},
           {{"-p"}, "--prefix wants a value"},
       }) {
    std::vector<std::string> args{kDemoHostPath};
    args.insert(args.end(), bad.args.begin(), bad.args.end());
    const ProcessResult run = RunProcess(args);
    EXPECT_EQ(run.exit_code, 2) << bad.problem;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "sayhello-host: " + bad.problem + "\n" + usage);
  }
}

TEST(DemoHostTest, ShortOptionsMatchTheLongOnes) {
  const ProcessResult run = RunProcess({kDemoHostPath, "-p", "[a] ", "-f0", kPluginPath, "N"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "[a] plugin init\n[a] hello  N\n");
  const ProcessResult discarded = RunProcess({kDemoHostPath, "-d", kPluginPath, "N"});
  EXPECT_EQ(discarded.err, "");
  EXPECT_EQ(discarded.out, "I am plugin\n");
}

TEST(DemoHostTest, HelpAndVersionGoToStandardOutput) {
  for (const char* help : {"--help", "-h"}) {
    const ProcessResult run = RunProcess({kDemoHostPath, help, "ignored"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("usage: sayhello-host [OPTION]... MODULE [NAME...]\n")) << run.out;
    for (const char* option : {"--prefix=TEXT", "--flags=N", "--discard", "--isolate", "--help", "--version"}) {
      EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
  }
  const ProcessResult version = RunProcess({kDemoHostPath, "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("sayhello-host (SayHello) ")) << version.out;
  EXPECT_NE(version.out.find("License: MIT"), std::string::npos) << version.out;
}

// A help text or version that cannot be written is an error, not a success.
TEST(DemoHostTest, FailedWritesOfHelpAndVersionAreReported) {
  for (const char* option : {"--help", "--version"}) {
    const ProcessResult run = RunProcess({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", kDemoHostPath, option});
    EXPECT_EQ(run.exit_code, 1) << option;
    EXPECT_TRUE(run.err.starts_with("sayhello-host: cannot write the ")) << run.err;
    EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  }
}

// This host links only the loader: the module brings the logger with it.
TEST(BareHostTest, HostWithoutTheLoggerStillGetsOneWorkingLogger) {
  const ProcessResult run = RunProcess({kBareHostPath, kPluginPath, "bare"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "logger loaded before the module: no\nI am plugin\n");
  EXPECT_EQ(LoggedMessages(run.err), (std::vector<std::string>{"plugin init\n", "hello  bare\n"}));
}

}  // namespace
}  // namespace sayhello::testing
